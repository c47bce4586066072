// The records one outside-agent turn is made of, and the interface through
// which a turn reports to the user. A caller (the overlay, or Act mode) hands
// the agent manager a `TurnRequest`; the manager gives the turn a stop handle
// `Turn`; the prompt loop and its update and permission handling share one
// `Run`; a finished turn hands back an `Outcome`.
//
// `Turn` is shared between threads (its flags are safe to touch from any);
// a `Run`, its `Outcome` and the `TurnRequest` belong to the turn's own
// thread.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agents/launch.h"
#include "base/json.h"
#include "base/sync.h"
#include "history/history.h"

namespace agents::manager {

using base::json::Json;

// One permission question put to the user.
struct Approval {
  // A fresh random UUID (lower case, hyphenated) naming this question; the
  // answer comes back under it. Not the agent's tool-call id.
  std::string call_id;
  // The tool call's "kind" when that is text, else "other".
  std::string tool;
  // The call's readable arguments (a JSON object).
  Json args = Json::object();
  // "AGENT wants to: TOOL".
  std::string description;
  // "high" for the kinds "delete" and "execute", else "medium".
  std::string risk_level;

  // The "approval-required" payload: "call_id", "tool", "args",
  // "description", "risk_level", in that order.
  base::json::OrderedJson to_json() const;
};

// The user's answer on its way: yields true (allow) or false (deny) once.
// It owns everything it needs, so it may be kept while the turn goes on
// reading the agent, and dropped unanswered.
using PendingAnswer = std::shared_ptr<base::OneShot<bool>>;

// Where a turn reports: the overlay's windows, or Act mode's.
class Ui {
 public:
  virtual ~Ui() = default;
  // Sends one named event to the windows that show this turn; delivery
  // failures are ignored.
  virtual void emit(std::string_view event, const Json& payload) = 0;
  // Asks the user about one tool call and answers at once with the pending
  // answer.
  virtual PendingAnswer ask(const Approval& approval) = 0;
};

// The stop handle of one turn, shared by the manager and the running turn.
struct Turn {
  // Set to stop the turn; only ever set. Waits of the turn take its token.
  base::CancelToken cancel;
  // When set, nothing more of the turn reaches the page and nothing is
  // recorded. Only ever set, and always before `cancel`.
  std::atomic<bool> discarded{false};

  // Stops the turn, discarding its output first when `discard` is set.
  void stop(bool discard) {
    if (discard) discarded.store(true);
    cancel.cancel();
  }
  bool is_discarded() const { return discarded.load(); }
};

// The program's own screen-tools server that Act mode attaches to a turn.
struct ScreenTools {
  // "tarvik_" and the first 8 hexadecimal digits of a fresh UUID.
  std::string server;
  // Its entry in the "mcpServers" list of "session/new" (its "name" is
  // `server`); passed on unchanged.
  Json entry = Json::object();
  // The tools it offers, in the order of `kScreenToolNames`.
  std::vector<std::string> tools;
};

// The screen tools of the server, in order.
inline constexpr std::string_view kScreenToolNames[] = {
    "screenshot", "click", "move", "drag", "scroll", "type", "key", "wait", "ask_user"};

// What a caller asks of one turn.
struct TurnRequest {
  // The agent's working folder (the cwd of "session/new" for local agents).
  std::filesystem::path folder;
  // The text of "session/prompt".
  std::string message;
  // The context text sent with the prompt when the session is new or
  // `new_context` is set.
  std::optional<std::string> context;
  // Base64 JPEG of the screen, sent with the context when the agent takes
  // images.
  std::optional<std::string> screenshot;
  // Act mode's screen-tools server; none for the overlay.
  std::optional<ScreenTools> screen_tools;
  // Open a new session even when the live agent still has one.
  bool new_session = false;
  // Send `context` even when the session continues.
  bool new_context = false;
};

// What a finished turn produced.
struct Outcome {
  // Everything the turn said to the user, closing line included.
  std::string reply;
  // One record per tool call of the turn.
  std::vector<history::AuditEntry> audit;
};

// The working state of one turn, owned by the turn's thread.
struct Run {
  Run(std::shared_ptr<Turn> turn, Ui& ui, const LaunchSpec& spec)
      : turn(std::move(turn)), ui(ui), spec(spec) {}

  // What the turn has produced so far.
  Outcome outcome;
  // The turn's stop handle.
  std::shared_ptr<Turn> turn;
  // Where events and questions go.
  Ui& ui;
  // The launch spec the agent was started from (its name, its asking modes).
  const LaunchSpec& spec;
  // Every tool call the agent mentioned in this turn, its reports merged.
  std::map<std::string, Json> open_tools;
  // When each tool call was announced.
  std::map<std::string, std::chrono::steady_clock::time_point> started;
  // Tool calls whose result was already reported.
  std::set<std::string> finished;
  // Tool calls whose permission request was answered yes.
  std::set<std::string> approved;
  // The next reply text starts a new paragraph.
  bool new_paragraph = false;
  // The reply reached its size limit: nothing more is taken, and the turn
  // ends with what arrived until then.
  bool reply_full = false;
  // Bytes of tool-call reports the turn keeps (counted with the reply).
  std::size_t tool_bytes = 0;
};

}  // namespace agents::manager
