// Reading a tool call back out of a model's reply text, for providers that
// carry no tools natively: the <tool_call> block the prompt asks for, a bare
// JSON object naming a tool as fall-back, a Markdown fence around the JSON,
// and a forgiving reader for the JSON faults models commonly make. Also the
// removal of screen-context blocks from user messages. Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace agent_loop {

// One recognised tool call.
struct ToolCallParsed {
  std::string tool{};                                  // the tool's name
  base::json::Json args = base::json::Json::object();  // whatever "args" held; {} when absent
  std::string preamble{};                              // the reply text before the call, trimmed
  std::optional<std::string> call_id{};                // the provider's id (native calls only)
  // The keys of "args" in the order the call gave them (`args` itself keeps
  // them sorted); empty when the order could not be read.
  std::vector<std::string> arg_order{};
  // Why the call's arguments could not be read (`args` is then empty and
  // `tool` the name, when it could be told): such a call runs in no form,
  // is put to no one, and the model is told why.
  std::optional<std::string> unreadable{};
};

// Why a call's "args" are refused when they are not an object.
inline constexpr std::string_view kArgumentsNotAnObject = "the arguments are not a JSON object";

// The arguments of a call of `tool` as given: an object is itself, null (or
// none: no "args", an empty or blank text) is no arguments, anything else
// is refused. No arguments at all, or an empty object, are refused too when
// the tool needs some (`required_arguments`), with the reason ("the
// arguments are empty, and write_file needs `path` and `content`"): such a
// call would only put a question about nothing to the user. One rule for
// both protocols; their JSON is read by `base::json::parse_call_from_model`.
Result<base::json::Json> call_arguments(std::string_view tool, const base::json::Json& args);

// A native function call: its name, its arguments' text (read by
// `base::json::parse_from_model`, as every call the model writes is; no
// text is no arguments) and the provider's id. `unreadable` says why when
// the arguments cannot be read.
ToolCallParsed native_call(std::string name, std::string_view arguments, std::string call_id);

// The keys of the object `text` holds, in their order, or of its member
// `member` when one is named; empty when it is no such object in strict JSON.
std::vector<std::string> object_key_order(std::string_view text, std::string_view member = {});

// The tagged call, else the first bare object that names a tool. Tags
// around an object that cannot be read give a call that is `unreadable`
// (why it could not be read), never a search for another call.
std::optional<ToolCallParsed> extract_tool_call(std::string_view reply);
// The first JSON object in the reply whose "tool" is a non-empty string; an
// object whose first key is "tool" and that cannot be read ends the search
// with an `unreadable` call.
std::optional<ToolCallParsed> extract_bare_json_tool_call(std::string_view reply);
// The text trimmed and without an enclosing ``` fence (and its language word).
std::string_view strip_code_fence(std::string_view text);
// Strict JSON, else JSON with stray backslashes escaped and missing closing
// brackets and braces appended, read once and bounded as all the model's
// JSON is (`base::json::parse_from_model`); nothing when it does not read.
std::optional<base::json::Json> parse_json_lenient(std::string_view text);
// The text without its "[SCREEN CONTEXT]" ... "[END SCREEN CONTEXT]" blocks.
std::string strip_screen_context_block(std::string_view text);

}  // namespace agent_loop
