// Stand-ins for the tool catalogue, text protocol, safety policy and
// executor until they are merged in; removed then.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"

namespace agent_loop {

struct ToolCallParsed {
  std::string tool;
  base::json::Json args;
  std::string preamble;
  std::optional<std::string> call_id;
};

std::optional<ToolCallParsed> extract_tool_call(std::string_view text);
std::optional<ToolCallParsed> extract_bare_json_tool_call(std::string_view text);
std::string strip_screen_context_block(std::string_view text);
std::vector<base::json::Json> openai_tools_fn_array(const std::vector<std::string>& categories);
std::string tools_system_prompt(std::string_view base, const std::vector<std::string>& categories);
std::string function_calling_prompt(std::string_view base);

}  // namespace agent_loop

namespace tools {

struct Outcome {
  base::json::Json result;
  bool success = false;
  std::uint64_t duration_ms = 0;
};
Outcome execute(const std::string& name, const base::json::Json& args);

namespace safety {
struct Context {
  std::vector<std::string> allowed_tool_categories;
  std::vector<std::string> read_allowed_roots;
  std::string question;
  bool always_ask_before_ui_control = false;
};
struct Allow {};
struct Ask {
  std::string description;
  std::string risk_level;
};
struct Block {
  std::string reason;
};
using SafetyVerdict = std::variant<Allow, Ask, Block>;
SafetyVerdict check(const std::string& name, const base::json::Json& args, const Context& context);
}  // namespace safety

}  // namespace tools
