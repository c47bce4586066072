// The life of an Act-mode task after its preparation: `control_start` checks
// the two desktop permissions, claims the one task slot and starts the task;
// `run` waits for Begin, hands the task to its driver (the hosted model's
// loop, or the outside agent's turn with the screen-tools server), records
// the outcome, lets the windows show it, takes them down and frees the slot;
// `run_watchdog` cleans up when the run task itself fails. The run and the
// watchdog live on worker threads of their own, never the main thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/args.h"
#include "base/json.h"
#include "base/result.h"
#include "control/session.h"
#include "history/history.h"
#include "shell/app.h"
#include "shell/reply.h"

namespace control {

// The argument record of `control_start`.
struct StartArgs {
  Task task;
};
Result<StartArgs> read_start(const app::ArgReader& in);

// How long a task waits in its countdown for Begin.
inline constexpr std::chrono::seconds kBeginWait{120};

// What a run may be told besides its session (tests shorten the wait).
struct RunOptions {
  std::chrono::milliseconds begin_wait = kBeginWait;
  // Called once an outside agent's screen-tools server listens, before the
  // agent's turn (tests bring a fault in here).
  std::function<void()> server_started;
};

// Checks the permissions and the slot, prepares the task, puts it in the
// slot of `state` and starts it; answers null, or the sentence.
Result<shell::Answer> control_start(shell::App& app, std::shared_ptr<ControlState> state, Task task,
                                    RunOptions options = {});

// Carries a started task to its end and frees the slot. Never fails.
void run(shell::App& app, std::shared_ptr<ControlState> state, std::shared_ptr<Session> session,
         Pending pending, RunOptions options = {});

// The text an outside agent gets for the task.
std::string agent_task_text(const Task& task, const std::string& server, int kind);

// The history record of a driven task.
history::SessionEntry history_entry(const Task& task, std::string response,
                                    std::vector<history::AuditEntry> audit);

// How long the windows show the final status.
std::chrono::milliseconds linger(state::Phase phase);

}  // namespace control
