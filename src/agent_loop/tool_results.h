// How a tool call and its outcome are written into an agent turn's
// conversation: provider tool-call messages for native calls, plain
// assistant and user text for calls read from the reply text; the short
// text a tool's JSON result becomes for the model; and the instructions that
// frame it by the kind of tool and the iterations left. Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_loop/text_protocol.h"
#include "base/json.h"

namespace agent_loop {

// The tools that change something; after one the model is told to stop.
bool is_action_tool(std::string_view tool);

// The model's short text for a tool's JSON result.
std::string format_tool_result(std::string_view tool, const base::json::Json& result);

// The most of one tool's result text that enters the conversation, in bytes.
// Every result is held to it where it enters (both protocols), so a turn's
// requests stay within their stated bound: what the system, the history and
// the question hold, plus the turn's model text, plus one such result a
// round.
inline constexpr std::size_t kResultBytes = 16 * 1024;

// `text` as it enters the conversation: whole when it fits in
// `kResultBytes`, else its first `kResultBytes` (cut before a character
// that would straddle the bound) followed by a line saying what was cut.
std::string bounded_result(std::string text);

// The arguments as compact JSON with keys in ascending order.
std::string arguments_text(const base::json::Json& args);

// Why a tool's JSON result says it failed, by any signal a tool gives: an
// "error" member that is not null (its text), a "success" that is not true,
// an "exit_code" that is not 0. Nothing when it gives none. Every place that
// tells a failure from a success (the model's framing, a repeated call, the
// page's "tool-result" event, the audit log) asks this.
std::optional<std::string> result_failure(const base::json::Json& result);

// Appends the record of a call that is about to run.
void record_call(const ToolCallParsed& call, std::vector<base::json::Json>& messages);
// Why a call did not succeed, from what `execute_tool` answered: the
// error of a failed tool, or that it was blocked or rejected (no result).
// Nothing when it succeeded.
std::optional<std::string> failure_reason(const std::optional<std::string>& raw_result);

// Appends the record of a call whose arguments could not be read (see
// `ToolCallParsed::unreadable`) and the notice that it did not run and why.
void record_unreadable(const ToolCallParsed& call, std::vector<base::json::Json>& messages);

// Appends the record of a repeated call and the notice that it already ran,
// or that it already failed when `failure` says why.
void record_duplicate(const ToolCallParsed& call, const std::optional<std::string>& failure,
                      std::vector<base::json::Json>& messages);
// Appends the outcome: `raw_result` is the tool's JSON text, or nothing when
// the call was blocked or not approved.
void record_outcome(const ToolCallParsed& call, const std::optional<std::string>& raw_result,
                    bool last_iteration, std::vector<base::json::Json>& messages);

}  // namespace agent_loop
