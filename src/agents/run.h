// One prompt turn with a live outside agent, and what its messages become:
// the prompt exchange itself (`prompt`), the agent's session updates turned
// into reply text, tool activity events, audit entries and closing lines,
// and its permission requests turned into readable questions whose answers
// pick one of the options the agent offered.
//
// Every function here works on the turn's `Run` and runs on the turn's own
// thread, one at a time. Events go out through the Run's Ui and are left out
// once the turn is discarded; the reply and the audit list still grow then.
#pragma once

#include <string>
#include <string_view>

#include "agents/acp.h"
#include "agents/session.h"
#include "agents/turn.h"

namespace agents::manager {

// How long an agent gets to end its turn after "session/cancel" (a write
// that it no longer takes gets the same, `kWriteGrace`).
inline constexpr std::chrono::seconds kStopDeadline = kWriteGrace;

// The most one turn keeps of what the agent sent, its reply text and its
// tool-call reports (the merged records, the audited arguments, the
// permission requests waiting for the user) together, as for the built-in
// assistant's replies: enough for any real answer, and a history entry that
// still saves.
inline constexpr std::size_t kLongestReply = 16u << 20;
// What one tool call's record counts for beyond its members (its entries in
// the turn's tables), so that many tiny reports add up too.
inline constexpr std::size_t kToolRecordCost = 256;
// The clause of a turn whose reply reached `kLongestReply`.
inline constexpr std::string_view kReplyTooLong =
    "its reply grew too long, so it was stopped. What it said until then was kept";

// Sends the prompt (message; then, when the session is `fresh` or the request
// asks for it, the context and the screenshot when the agent takes images)
// and serves the agent until the prompt's answer: updates, permission
// requests one question at a time, refusals of anything else. A cancel of
// the turn sends "session/cancel" and gives the agent `kStopDeadline` to
// answer. A question still waiting for the user when the turn ends is let
// go (its pending answer dropped, unanswered towards the agent) and the
// reply says it lapsed. Never closes the connection.
acp::Expected<void> prompt(Run& run, Live& live, const TurnRequest& request, bool fresh);

// Shows one piece of reply text ("ai-chunk"), after a paragraph break when
// one is pending and the reply already has text. A piece that would take the
// reply (with the tool reports kept) past `kLongestReply` is dropped and sets
// the Run's `reply_full`; the prompt then ends the turn with `kReplyTooLong`.
void say(Run& run, std::string_view text);

// Handles the "update" of one "session/update" of the turn's session. Fails
// only when the agent switches to a mode that does not ask first. A tool
// call's reported end writes its line in the audit log at once (once per
// call), whatever becomes of the turn afterwards.
acp::Expected<void> update(Run& run, const Json& update);

// Counts `bytes` more that the turn keeps of its tool reports, and marks the
// reply full once the turn keeps more than `kLongestReply`.
void note_kept(Run& run, std::size_t bytes);
// Counts `bytes` of tool reports that the turn no longer keeps.
void note_released(Run& run, std::size_t bytes);

// Merges a tool call's non-null top-level fields into the Run's record of
// it; answers the merged record (valid until the Run changes), or nothing
// without an id. What the record gains counts with what the turn keeps
// (`note_kept`).
const Json* merge_tool(Run& run, const Json& tool_call);

// Reports every announced call that never ended as failed (no audit entry).
void close_open_tools(Run& run);

// The closing line for the prompt's stop reason, in a paragraph of its own.
void finish(Run& run, std::string_view stop_reason);

// The question to put to the user for a permission request's tool call.
Approval approval(Run& run, const Json& tool_call);

// The reply to a permission request for the user's answer: the first offered
// "allow_once" (or "reject_once") option, else the cancelled result. An
// allowed call is remembered so its audit entry says "user".
Json decide(Run& run, const Json& params, bool allow);

// {"outcome":{"outcome":"cancelled"}}
Json cancelled();

// Whether a tool call belongs to the program's own screen-tools server.
bool owns(const ScreenTools& tools, const Json& tool_call);

}  // namespace agents::manager
