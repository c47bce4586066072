// The Act-mode event sink of both drivers; see control_ui.h.
#include "control/control_ui.h"

#include "agents/manager.h"
#include "control/session.h"
#include "shell/app.h"

namespace control {

ControlUi::ControlUi(shell::App& app, std::string server_name, std::shared_ptr<Session> session)
    : app_(app), server_name_(std::move(server_name)), session_(std::move(session)) {}

void ControlUi::emit(std::string_view event, const agents::manager::Json& payload) {
  if (event == "ai-error") failed_.store(true);
  app_.emit(event, payload);
}

agents::manager::PendingAnswer ControlUi::ask(const agents::manager::Approval&) {
  auto pending = std::make_shared<base::OneShot<bool>>();
  pending->send(false);
  return pending;
}

void ControlUi::set_summary(std::string text) {
  std::lock_guard lock(summary_mutex_);
  summary_ = std::move(text);
}

std::string approval_detail(const agents::manager::Json&) { return {}; }

std::optional<agents::manager::Outcome> run_agent(agents::manager::AgentManager& manager,
                                                  ControlUi& ui, const agents::LaunchSpec& spec,
                                                  agents::manager::TurnRequest request,
                                                  state::Control&) {
  return manager.run_turn(ui, spec, std::move(request));
}

}  // namespace control
