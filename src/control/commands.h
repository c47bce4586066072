// The control bar's page commands: `control_begin`, `control_answer`,
// `control_stop`, `control_toggle` and `control_state`. Their argument
// records are read here; the router only binds the names. Each acts on the
// task that is current when it runs and answers null when there is none.
// Quick status edits only: they may run on the main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/args.h"
#include "base/result.h"
#include "shell/reply.h"

namespace control {
class Session;
}

namespace control::commands {

using shell::Answer;

struct BeginArgs {
  bool all = false;
};
Result<BeginArgs> read_begin(const app::ArgReader& in);

struct AnswerArgs {
  std::uint64_t id = 0;
  bool allow = false;
  std::optional<bool> rest;  // absent means false
};
Result<AnswerArgs> read_answer(const app::ArgReader& in);

// `current` is the running task (`ControlState::current`), null when none.
// From the bar only: starts the counting-down task; with `all`, every risky
// step is allowed in advance.
Result<Answer> control_begin(const std::shared_ptr<Session>& current, const std::string& window,
                             BeginArgs args);
// From the bar only: answers the pending question `id`.
Result<Answer> control_answer(const std::shared_ptr<Session>& current, const std::string& window,
                              AnswerArgs args);
Result<Answer> control_stop(const std::shared_ptr<Session>& current);
Result<Answer> control_toggle(const std::shared_ptr<Session>& current);
// The current task's view, or null.
Result<Answer> control_state(const std::shared_ptr<Session>& current);

}  // namespace control::commands
