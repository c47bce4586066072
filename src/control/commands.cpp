#include "control/commands.h"

#include "control/session.h"
#include "control/windows.h"

namespace control::commands {

Result<BeginArgs> read_begin(const app::ArgReader& in) {
  BeginArgs args;
  args.all = TRY(in.boolean("all"));
  return args;
}

Result<AnswerArgs> read_answer(const app::ArgReader& in) {
  AnswerArgs args;
  args.id = TRY(in.u64("id"));
  args.allow = TRY(in.boolean("allow"));
  args.rest = TRY(in.optional_boolean("rest"));
  return args;
}

Result<Answer> control_begin(const std::shared_ptr<Session>& current, const std::string& window,
                             BeginArgs args) {
  if (window != kBarLabel || !current) return nullptr;
  // A Begin after the countdown changes nothing, "all" included.
  if (args.all) current->control->allow_all();
  current->control->start();
  return nullptr;
}

Result<Answer> control_answer(const std::shared_ptr<Session>& current, const std::string& window,
                              AnswerArgs args) {
  if (window != kBarLabel || !current) return nullptr;
  current->control->answer_for(args.id, args.allow, args.rest.value_or(false));
  return nullptr;
}

Result<Answer> control_stop(const std::shared_ptr<Session>& current) {
  if (current) apply(*current->control, ControlCommand::stop());
  return nullptr;
}

Result<Answer> control_toggle(const std::shared_ptr<Session>& current) {
  if (current) apply(*current->control, ControlCommand::toggle());
  return nullptr;
}

Result<Answer> control_state(const std::shared_ptr<Session>& current) {
  if (!current) return nullptr;
  return Answer(to_json(current->view()));
}

}  // namespace control::commands
