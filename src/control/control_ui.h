// Where an Act-mode task's driver reports: the events of an outside agent's
// turn (or of the hosted-model loop) adapted to the Act-mode windows. The
// agent's running commentary is held back so the page gets one closing text
// when the turn ends, tool names lose the screen-tools server's prefix, and
// approvals become yes/no questions on the control bar. Also the outside
// agent's turn raced against the task's stop.
//
// `emit` and `ask` may be called from any thread, concurrently; `run_agent`
// blocks the calling worker thread (never the main thread).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agents/launch.h"
#include "agents/manager.h"
#include "agents/turn.h"

namespace shell {
class App;
}

namespace control {

class Session;
namespace state {
class Control;
}

class ControlUi : public agents::manager::Ui {
 public:
  // `server_name` is the task's screen-tools server name when an outside
  // agent drives, empty for the hosted model.
  ControlUi(shell::App& app, std::string server_name, std::shared_ptr<Session> session);

  void emit(std::string_view event, const agents::manager::Json& payload) override;
  // Puts the approval to the user as a control-bar question; answers at once
  // with the pending answer (no once the task has ended).
  agents::manager::PendingAnswer ask(const agents::manager::Approval& approval) override;

  // Whether an "ai-error" passed through.
  bool failed() const { return failed_.load(); }
  // The closing text that replaces the held commentary (set by a stop).
  void set_summary(std::string text);

 private:
  shell::App& app_;
  std::string server_name_;
  std::shared_ptr<Session> session_;
  std::mutex held_mutex_;
  std::string held_text_;
  std::mutex summary_mutex_;
  std::optional<std::string> summary_;
  std::atomic<bool> failed_{false};
};

// The control-bar question's detail for an approval's arguments: one
// "key: value" line per member of an object, in key order; empty otherwise.
std::string approval_detail(const agents::manager::Json& args);

// Runs the outside agent's turn and races it against the task reaching the
// phase stopped: on a stop the closing text becomes the stop's note (or
// "Stopped.") and the turn is stopped with its closing report kept, then
// awaited to its end. Answers the turn's outcome, or nothing when it
// produced none; `end` closes a turn that has one (AgentManager::run_turn).
std::optional<agents::manager::Outcome> run_agent(agents::manager::AgentManager& manager,
                                                  ControlUi& ui, const agents::LaunchSpec& spec,
                                                  agents::manager::TurnRequest request,
                                                  state::Control& control,
                                                  agents::manager::AgentManager::End end = {});

}  // namespace control
