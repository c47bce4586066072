#include "agent_loop/pending_tools.h"

namespace agent_loop {

using base::json::Json;

std::optional<ToolCallParsed> extract_bare_json_tool_call(std::string_view text) {
  for (std::size_t at = text.find('{'); at != std::string_view::npos; at = text.find('{', at + 1)) {
    int depth = 0;
    std::size_t end = at;
    for (; end < text.size(); ++end) {
      if (text[end] == '{') ++depth;
      if (text[end] == '}' && --depth == 0) break;
    }
    auto value = base::json::parse_strict(text.substr(at, end - at + 1));
    if (!value || !value->is_object() || !value->contains("tool") || !(*value)["tool"].is_string())
      continue;
    std::string preamble(text.substr(0, at));
    while (!preamble.empty() && std::isspace(static_cast<unsigned char>(preamble.back())))
      preamble.pop_back();
    return ToolCallParsed{(*value)["tool"].get<std::string>(), value->value("args", Json::object()),
                          preamble, std::nullopt};
  }
  return std::nullopt;
}

std::optional<ToolCallParsed> extract_tool_call(std::string_view text) {
  return extract_bare_json_tool_call(text);
}

std::string strip_screen_context_block(std::string_view text) {
  std::string out;
  while (true) {
    auto open = text.find("[SCREEN CONTEXT]");
    if (open == std::string_view::npos) return out + std::string(text);
    out += text.substr(0, open);
    auto close = text.find("[END SCREEN CONTEXT]", open);
    if (close == std::string_view::npos) return out + std::string(text.substr(open));
    text.remove_prefix(close + 20);
    if (!text.empty() && text.front() == '\n') text.remove_prefix(1);
  }
}

std::vector<Json> openai_tools_fn_array(const std::vector<std::string>& categories) {
  std::vector<Json> out;
  for (const auto& c : categories)
    if (c == "Shell")
      out.push_back(Json{{"type", "function"},
                         {"function",
                          {{"name", "run_command"},
                           {"description", "Run a shell command and return its output"},
                           {"parameters", {{"type", "object"}, {"properties", Json::object()}}}}}});
  return out;
}

std::string tools_system_prompt(std::string_view base, const std::vector<std::string>&) {
  return std::string(base) + "\n\nTEXT PROTOCOL";
}

std::string function_calling_prompt(std::string_view base) {
  return std::string(base.empty() ? "You are a helpful AI assistant." : base) + "\n\nFUNCTIONS";
}

}  // namespace agent_loop

namespace tools {

using base::json::Json;

Outcome execute(const std::string& name, const base::json::Json& args) {
  if (name == "run_command") {
    return Outcome{Json{{"exit_code", 0}, {"stdout", "ran " + args.value("program", "")}}, true, 1};
  }
  return Outcome{Json{{"error", "unknown tool"}}, false, 0};
}

namespace safety {
SafetyVerdict check(const std::string& name, const base::json::Json& args, const Context&) {
  if (name == "run_command") {
    std::string program = args.value("program", "unknown");
    if (program == "rm" || program.starts_with("rm "))
      return Block{"Program '" + program + "' is blocked for safety."};
    return Ask{"Run command: " + program, "high"};
  }
  return Allow{};
}
}  // namespace safety

}  // namespace tools
