#include "agent_loop/tool_results.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <span>

#include "providers/text.h"
#include "tools/result_keys.h"

namespace agent_loop {
namespace {

using base::json::Json;
namespace keys = tools::result_keys;

constexpr std::array<std::string_view, 11> kActionTools = {
    "scroll",     "open_url",   "click_at",    "press_key",        "type_text",        "drag_mouse",
    "write_file", "create_dir", "run_command", "insert_at_cursor", "copy_to_clipboard"};
// Why a call that was blocked or not approved did not succeed.
constexpr std::string_view kBlockedReason = "it was blocked or rejected";

constexpr std::array<std::string_view, 4> kSetupTools = {"get_active_window", "get_selected_text",
                                                         "take_screenshot", "focus_window"};

const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

const std::string* text_member(const Json& object, const char* key) {
  const Json* value = member(object, key);
  return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// A non-negative whole number, else 0.
std::uint64_t count_member(const Json& object, const char* key) {
  const Json* value = member(object, key);
  if (!value) return 0;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer()) return std::max<std::int64_t>(value->get<std::int64_t>(), 0);
  return 0;
}

// A whole number of the signed 64-bit range, else 0.
std::int64_t signed_member(const Json& object, const char* key) {
  const Json* value = member(object, key);
  if (!value) return 0;
  if (value->is_number_unsigned()) {
    auto number = value->get<std::uint64_t>();
    return number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? 0
               : static_cast<std::int64_t>(number);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  return 0;
}

std::string entry_lines(const Json& result) {
  const Json* entries = member(result, keys::kEntries);
  if (!entries || !entries->is_array()) return {};
  std::string out;
  bool first = true;
  for (const Json& entry : *entries) {
    if (!first) out += '\n';
    first = false;
    const std::string* name = text_member(entry, keys::kName);
    const Json* is_dir = member(entry, keys::kIsDir);
    bool folder = is_dir && is_dir->is_boolean() && is_dir->get<bool>();
    out += folder ? "  [DIR]  " : "         ";
    out += name ? *name : "?";
  }
  return out;
}

Json native_call_record(const ToolCallParsed& call) {
  return Json{
      {"role", "assistant"},
      {"content", nullptr},
      {"tool_calls",
       Json::array(
           {Json{{"id", call.call_id.value_or("")},
                 {"type", "function"},
                 {"function", {{"name", call.tool}, {"arguments", arguments_text(call.args)}}}}})}};
}

Json native_result(const ToolCallParsed& call, std::string text) {
  return Json{
      {"role", "tool"}, {"tool_call_id", call.call_id.value_or("")}, {"content", std::move(text)}};
}

Json text_message(const char* role, std::string text) {
  return Json{{"role", role}, {"content", std::move(text)}};
}

bool contains(std::span<const std::string_view> list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

bool is_action_tool(std::string_view tool) { return contains(kActionTools, tool); }

std::string arguments_text(const Json& args) {
  // nlohmann's default object keeps its keys sorted, so the compact form is
  // already in ascending key order.
  try {
    return args.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (...) {
    return {};
  }
}

std::string format_tool_result(std::string_view tool, const Json& result) {
  if (const std::string* error = text_member(result, keys::kError)) return "Error: " + *error;
  if (tool == "list_dir") {
    const std::uint64_t count = count_member(result, keys::kCount);
    if (count == 0) return "Directory is empty.";
    std::string text = fmt::format("{} items:\n{}", count, entry_lines(result));
    const Json* entries = member(result, keys::kEntries);
    const std::uint64_t listed = entries && entries->is_array() ? entries->size() : 0;
    if (listed < count) text += fmt::format("\n(and {} more, not listed)", count - listed);
    return text;
  }
  if (tool == "open_url") {
    const std::string* url = text_member(result, keys::kOpened);
    return fmt::format("Opened URL: {}", url ? *url : "?");
  }
  if (tool == "read_file") {
    const std::string* content = text_member(result, keys::kContent);
    return content ? *content : "(empty file)";
  }
  if (tool == "type_text")
    return fmt::format("Inserted {} characters.", count_member(result, keys::kTyped));
  if (tool == "insert_at_cursor")
    return fmt::format("Inserted {} characters.", count_member(result, keys::kInserted));
  if (tool == "copy_to_clipboard")
    return fmt::format("Copied {} characters to clipboard.", count_member(result, keys::kCopied));
  if (tool == "write_file") {
    const std::string* path = text_member(result, keys::kPath);
    return fmt::format("Written {} bytes to {}", count_member(result, keys::kWritten),
                       path ? *path : "?");
  }
  if (tool == "run_command") {
    std::string out = fmt::format("Exit code: {}", signed_member(result, keys::kExitCode));
    const std::string* out_text = text_member(result, keys::kStdout);
    const std::string* err_text = text_member(result, keys::kStderr);
    std::string_view stdout_trimmed = out_text ? providers::text::trim(*out_text) : "";
    std::string_view stderr_trimmed = err_text ? providers::text::trim(*err_text) : "";
    if (!stdout_trimmed.empty()) out += fmt::format("\n{}", stdout_trimmed);
    if (!stderr_trimmed.empty()) out += fmt::format("\nstderr: {}", stderr_trimmed);
    return out;
  }
  if (tool == "read_clipboard" || tool == "get_selected_text") {
    const std::string* text = text_member(result, keys::kText);
    if (!text) return "(empty)";
    return text->empty() ? "(clipboard is empty)" : *text;
  }
  if (tool == "take_screenshot") {
    const Json* width = member(result, keys::kWidth);
    bool positive = width && ((width->is_number_unsigned() && width->get<std::uint64_t>() > 0) ||
                              (width->is_number_integer() && width->get<std::int64_t>() > 0));
    if (positive)
      return fmt::format(
          "Screenshot captured: {}\u00d7{} pixels. Image attached \u2014 examine it and call "
          "click_at with the element's coordinates.",
          count_member(result, keys::kWidth), count_member(result, keys::kHeight));
    return "Screenshot captured. Image attached \u2014 examine it and call click_at with the "
           "element's coordinates.";
  }
  return base::json::compact(result);
}

std::string bounded_result(std::string text) {
  if (text.size() <= kResultBytes) return text;
  const std::size_t total = text.size();
  std::size_t end = kResultBytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  text +=
      fmt::format("\n[The result was cut here: it held {} bytes, and only the first {} are shown.]",
                  total, end);
  return text;
}

void record_call(const ToolCallParsed& call, std::vector<Json>& messages) {
  if (call.call_id) {
    messages.push_back(native_call_record(call));
    return;
  }
  std::string args = arguments_text(call.args);
  messages.push_back(text_message(
      "assistant",
      call.preamble.empty()
          ? fmt::format("[Called tool: {} with args: {}]", call.tool, args)
          : fmt::format("{}\n[Called tool: {} with args: {}]", call.preamble, call.tool, args)));
}

std::optional<std::string> result_failure(const Json& result) {
  if (const Json* error = member(result, keys::kError); error && !error->is_null())
    return error->is_string() ? error->get<std::string>() : base::json::compact(*error);
  if (const Json* code = member(result, keys::kExitCode)) {
    const bool whole = code->is_number_integer() || code->is_number_unsigned();
    if (!whole) return std::string("the command did not exit normally");
    if (*code != 0) return fmt::format("the command exited with status {}", code->dump());
  }
  if (const Json* success = member(result, keys::kSuccess);
      success && !(success->is_boolean() && success->get<bool>()))
    return std::string("the tool reported that it did not succeed");
  return std::nullopt;
}

std::optional<std::string> failure_reason(const std::optional<std::string>& raw_result) {
  if (!raw_result) return std::string(kBlockedReason);
  auto parsed = base::json::parse_strict(*raw_result);
  if (!parsed) return std::nullopt;
  auto failure = result_failure(*parsed);
  if (failure) failure = bounded_result(std::move(*failure));
  return failure;
}

void record_unreadable(const ToolCallParsed& call, std::vector<Json>& messages) {
  std::string told = fmt::format(
      "{} was not run: its arguments could not be read: {}. Send the call again with its "
      "arguments as one valid JSON object, or answer the user with what you already know.",
      call.tool.empty() ? std::string("Your tool call") : fmt::format("Your call of '{}'", call.tool),
      call.unreadable.value_or("the text is not valid JSON"));
  if (call.call_id) {
    messages.push_back(native_call_record(call));
    messages.push_back(native_result(call, std::move(told)));
    return;
  }
  std::string record =
      fmt::format("[Called tool: {} with arguments that could not be read]", call.tool);
  messages.push_back(text_message(
      "assistant", call.preamble.empty() ? record : fmt::format("{}\n{}", call.preamble, record)));
  messages.push_back(text_message("user", std::move(told)));
}

void record_duplicate(const ToolCallParsed& call, const std::optional<std::string>& failure,
                      std::vector<Json>& messages) {
  if (call.call_id) {
    messages.push_back(native_call_record(call));
    messages.push_back(native_result(
        call, failure ? fmt::format("'{}' was already called and did not succeed ({}). Do not "
                                    "call it again. Tell the user it failed and why.",
                                    call.tool, *failure)
                      : fmt::format("'{}' was already called. Action is complete. Give the user a "
                                    "brief confirmation.",
                                    call.tool)));
    return;
  }
  messages.push_back(text_message(
      "assistant",
      fmt::format("[Attempted to call '{}' again \u2014 already executed this turn]", call.tool)));
  messages.push_back(text_message(
      "user", failure ? fmt::format("'{}' was already called with the same arguments this "
                                    "session and did not succeed ({}). Do NOT call it again. Give "
                                    "your final response to the user now, telling them it failed "
                                    "and why.",
                                    call.tool, *failure)
                      : fmt::format("'{}' was already called with the same arguments this "
                                    "session. The action is complete. Do NOT call it again. Give "
                                    "your final response to the user now.",
                                    call.tool)));
}

void record_outcome(const ToolCallParsed& call, const std::optional<std::string>& raw_result,
                    bool last_iteration, std::vector<Json>& messages) {
  const bool native = call.call_id.has_value();
  const std::string& tool = call.tool;
  if (!raw_result) {
    if (native)
      messages.push_back(native_result(
          call,
          fmt::format("Blocked: {}", fmt::format("Tool '{}' was blocked or rejected.", tool))));
    else
      messages.push_back(text_message(
          "user", fmt::format("Tool '{}' was blocked or rejected. Try a different approach or "
                              "answer the user with what you already know.",
                              tool)));
    return;
  }
  auto parsed = base::json::parse_strict(*raw_result);
  const std::string result_text =
      bounded_result(parsed ? format_tool_result(tool, *parsed) : *raw_result);

  // A failed action is never framed as done: the model is told it failed,
  // and why, and to say so. Whatever signal the tool gave counts; where it
  // was not an error sentence (a command's exit status), what the tool said
  // follows the reason.
  std::optional<std::string> failure =
      parsed ? result_failure(*parsed) : std::optional<std::string>();
  if (failure) failure = bounded_result(std::move(*failure));
  const bool said_error = parsed && text_member(*parsed, keys::kError) != nullptr;
  std::string message;
  if (is_action_tool(tool) && failure) {
    message = native ? fmt::format(
                           "{}\n\nThe action failed and was not done. Tell the user "
                           "briefly what went wrong.",
                           result_text)
                     : fmt::format(
                           "Action '{}' failed: {}\n\nIMPORTANT: The action was NOT "
                           "performed. Do NOT call '{}' again. Give your final response "
                           "to the user now, telling them it failed and why.",
                           tool,
                           said_error ? *failure : fmt::format("{}\n{}", *failure, result_text),
                           tool);
  } else if (is_action_tool(tool)) {
    message = native
                  ? fmt::format("{}\n\nDone. Give the user a brief confirmation now.", result_text)
                  : fmt::format(
                        "Action '{}' completed: {}\n\nIMPORTANT: The action has been "
                        "performed. Do NOT call '{}' or any other tool again. Give your "
                        "final response to the user now confirming what was done.",
                        tool, result_text, tool);
  } else if (contains(kSetupTools, tool)) {
    if (failure)
      message = native ? fmt::format("FAILED: {}. Window not found. Tell the user.", result_text)
                       : fmt::format(
                             "Setup '{}' FAILED: {}\n\nDo NOT call press_key, type_text, or "
                             "click_at \u2014 the target window was not found or could not "
                             "be focused. Tell the user what went wrong and ask them to "
                             "clarify the app name.",
                             tool, result_text);
    else
      message = native ? result_text
                       : fmt::format(
                             "Setup '{}' succeeded: {}\n\nNow immediately perform the "
                             "actual user action using the appropriate tool (press_key, "
                             "click_at, type_text, drag_mouse, etc.).",
                             tool, result_text);
  } else if (last_iteration) {
    message = native
                  ? fmt::format("{}\n\nThis was the last tool call. Now write your final answer.",
                                result_text)
                  : fmt::format(
                        "Tool result for {}:\n{}\n\n[STOP CALLING TOOLS. You have used "
                        "the maximum number of tool calls. You MUST now write your "
                        "final answer to the user using the information you have "
                        "gathered. Do not output a <tool_call> tag.]",
                        tool, result_text);
  } else {
    message = native ? result_text
                     : fmt::format(
                           "Tool result for {}:\n{}\n\nIf you now have enough information "
                           "to answer the user, respond directly. Only call another tool "
                           "if you genuinely need more data.",
                           tool, result_text);
  }
  messages.push_back(native ? native_result(call, std::move(message))
                            : text_message("user", std::move(message)));

  if (tool == "take_screenshot" && parsed && parsed->is_object()) {
    if (const std::string* image = text_member(*parsed, keys::kImage)) {
      messages.push_back(
          Json{{"role", "user"},
               {"content",
                fmt::format(
                    "The screenshot ({}\u00d7{} pixels) is attached. Examine the image carefully "
                    "and identify the exact pixel coordinates of the UI element the user wants "
                    "to interact with. Then call click_at with those x and y coordinates. Do not "
                    "describe what you see \u2014 call click_at immediately.",
                    count_member(*parsed, keys::kWidth), count_member(*parsed, keys::kHeight))},
               {"images", Json::array({*image})}});
    }
  }
}

}  // namespace agent_loop
