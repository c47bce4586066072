// What the built-in assistant is told about its tools: the function-calling
// tool list for providers that take tools natively, the text-protocol system
// prompt that teaches the others to write <tool_call> blocks, and the short
// agent rules used with function calling. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace agent_loop {

// The arguments the catalogue tells the model a tool needs ("path" and
// "content" for write_file); none for a tool that needs none or is unknown.
std::vector<std::string_view> required_arguments(std::string_view tool);

// The advertised tools of the allowed categories (exact names), as
// {"type": "function", "function": {...}} objects in catalogue order.
std::vector<base::json::Json> openai_tools_fn_array(
    const std::vector<std::string>& allowed_categories);

// The text-protocol prompt: `base` unchanged when no category is allowed,
// else `base` followed by the tool-use instructions, examples, the reference
// lines of the allowed tools, path format, shortcuts and rules.
std::string tools_system_prompt(std::string_view base,
                                const std::vector<std::string>& allowed_categories);

// The prompt used with the function-calling tool list: `base` (or "You are a
// helpful AI assistant." when empty) followed by the agent rules.
std::string function_calling_prompt(std::string_view base);

}  // namespace agent_loop
