#include "agent_loop/text_protocol.h"

namespace agent_loop {

std::optional<ToolCallParsed> extract_tool_call(std::string_view) { return std::nullopt; }
std::optional<ToolCallParsed> extract_bare_json_tool_call(std::string_view) { return std::nullopt; }
std::string_view strip_code_fence(std::string_view text) { return text; }
std::optional<base::json::Json> parse_json_lenient(std::string_view) { return std::nullopt; }
std::string strip_screen_context_block(std::string_view text) { return std::string(text); }

}  // namespace agent_loop
