// The page commands of outside-agent turns: `external_query` (a question from
// the overlay answered by the chosen outside agent, as events) and
// `cancel_agent` (stop the running turn). Their argument records are read
// here; the router only binds the names. `AgentUi` is how an overlay turn
// reaches the windows and asks the user about a tool call.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "agents/turn.h"
#include "app/args.h"
#include "base/json.h"
#include "base/result.h"
#include "shell/app.h"
#include "shell/reply.h"

namespace app {
struct Approvals;
class Turns;
}

namespace agents::manager {
class AgentManager;
}

namespace agents::commands {

using base::json::Json;
using shell::Answer;

// The answer-format instruction added to every overlay context.
extern const char* const kInstruction;

// How long an overlay approval waits for the user before it counts as no.
inline constexpr std::chrono::seconds kApprovalWait{35};

// The overlay's side of a turn: events go to every window, and a question
// waits in the shared approval map for `approve_tool_call` or
// `reject_tool_call`. Any thread.
class AgentUi : public manager::Ui {
 public:
  AgentUi(shell::App& app, std::shared_ptr<app::Approvals> approvals);
  void emit(std::string_view event, const Json& payload) override;
  // Registers the question under its call id (an earlier question of the
  // same id ends with no), emits "approval-required", and answers at once
  // with the pending answer: the user's yes or no, or no after
  // `kApprovalWait`, after which the map no longer holds the id. A turn
  // that drops the pending answer while the question still waits withdraws
  // it: the map lets the id go and "approval-lapsed" {"call_id"} tells the
  // page to take its card down.
  manager::PendingAnswer ask(const manager::Approval& approval) override;

 private:
  shell::App& app_;
  std::shared_ptr<app::Approvals> approvals_;
};

struct ExternalQueryArgs {
  std::string prompt;
  bool new_session = false;
  bool new_context = false;
  std::optional<std::string> selected_text;
  std::optional<std::string> screenshot_b64;
  std::optional<std::string> window_title;
  std::optional<Json> app_context;
  std::optional<std::string> content_type;
};
Result<ExternalQueryArgs> read_external_query(const app::ArgReader& in);

// Checks the sign-in and the chosen agent, starts the turn as a task of its
// own (counted in `turns` until it ends) and answers null; everything after
// that reaches the page as events.
Result<Answer> external_query(shell::App& app, std::shared_ptr<app::Approvals> approvals,
                              std::shared_ptr<manager::AgentManager> manager, app::Turns& turns,
                              ExternalQueryArgs args);

struct DiscardArgs {
  bool discard = false;
};
Result<DiscardArgs> read_discard(const app::ArgReader& in);

// Stops the running overlay turn (dropping its remaining output when
// `discard` is set); answers null at once.
Result<Answer> cancel_agent(manager::AgentManager& manager, DiscardArgs args);

// The first `count` characters (not bytes) of `text`.
std::string first_characters(const std::string& text, std::size_t count);

}  // namespace agents::commands
