// The Act-mode event sink of both drivers: commentary held until the turn
// ends, tool names without the screen-tools server's prefix, approvals as
// control-bar questions; and the outside agent's turn raced against the
// task's stop.
#include "control/control_ui.h"

#include <fmt/format.h>

#include <condition_variable>
#include <stop_token>
#include <thread>

#include "agents/manager.h"
#include "base/json.h"
#include "base/log.h"
#include "base/pool.h"
#include "base/text.h"
#include "control/session.h"
#include "control/state.h"
#include "shell/app.h"

namespace control {

namespace {

using namespace std::chrono_literals;
using agents::manager::Json;

void erase_all(std::string& text, std::string_view what) {
  if (what.empty()) return;
  for (std::size_t at; (at = text.find(what)) != std::string::npos;) text.erase(at, what.size());
}

}  // namespace

ControlUi::ControlUi(shell::App& app, std::string server_name, std::shared_ptr<Session> session)
    : app_(app), server_name_(std::move(server_name)), session_(std::move(session)) {}

void ControlUi::emit(std::string_view event, const Json& payload) {
  if (event == "ai-error") failed_.store(true);

  Json shown = payload;
  if (!server_name_.empty() && shown.is_object()) {
    auto name = shown.find("name");
    if (name != shown.end() && name->is_string()) {
      std::string bare = name->get<std::string>();
      erase_all(bare, fmt::format("mcp__{}__", server_name_));
      erase_all(bare, server_name_ + ": ");
      *name = std::move(bare);
    }
  }

  // Held for the whole call, so events leave in the order they came and
  // the closing text always goes before its end event.
  std::lock_guard held(held_mutex_);
  if (event == "ai-chunk") {
    if (shown.is_string()) held_text_ += shown.get<std::string>();
    return;
  }
  if (event == "tool-calling") {
    held_text_.clear();
  } else if (event == "ai-done" || event == "ai-error") {
    std::string closing;
    {
      std::lock_guard lock(summary_mutex_);
      closing = summary_ ? *summary_ : std::move(held_text_);
    }
    held_text_.clear();
    std::string_view text = base::text::trim_ascii(closing);
    if (!text.empty()) app_.emit("ai-chunk", Json(std::string(text)));
  }
  app_.emit(event, shown);
}

agents::manager::PendingAnswer ControlUi::ask(const agents::manager::Approval& approval) {
  auto pending = std::make_shared<base::OneShot<bool>>();
  std::shared_ptr<state::Control> control = session_ ? session_->control : nullptr;
  if (!control) {
    pending->send(false);
    return pending;
  }
  // The question waits for its turn and for the user (bounded by the
  // control state); the turn goes on reading the agent meanwhile.
  Status started = base::spawn([control, pending, title = approval.description,
                                detail = approval_detail(approval.args)]() mutable {
    pending->send(control->ask(std::move(title), std::move(detail)));
  });
  if (!started) {
    base::log::line("[control]", "an approval could not be asked: {}", started.error());
    pending->send(false);
  }
  return pending;
}

void ControlUi::set_summary(std::string text) {
  std::lock_guard lock(summary_mutex_);
  summary_ = std::move(text);
}

std::string approval_detail(const Json& args) {
  if (!args.is_object()) return {};
  // The members in byte order of their keys (nlohmann's objects keep it).
  std::string out;
  for (auto it = args.begin(); it != args.end(); ++it) {
    if (!out.empty()) out += '\n';
    out += it.key();
    out += ": ";
    if (it->is_string())
      out += it->get<std::string>();
    else
      out += it->dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  return out;
}

std::optional<agents::manager::Outcome> run_agent(agents::manager::AgentManager& manager,
                                                  ControlUi& ui, const agents::LaunchSpec& spec,
                                                  agents::manager::TurnRequest request,
                                                  state::Control& control,
                                                  agents::manager::AgentManager::End end) {
  // The stop watcher looks at the status until the turn is over; the first
  // stop it sees winds the turn down with the stop's note as closing text.
  std::atomic<bool> turn_over{false};
  std::jthread watcher([&](std::stop_token finished) {
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    bool stopping = false;
    while (!finished.stop_requested()) {
      if (!stopping) {
        state::Status status = control.status();
        if (status.phase == state::Phase::Stopped || control.closed()) {
          // The turn is looked at first: a turn already over keeps its words.
          if (turn_over.load()) return;
          ui.set_summary(status.note.empty() ? std::string("Stopped.") : status.note);
          stopping = true;
        }
      }
      // Repeated until the turn is over: a stop that came before the turn
      // was registered with the manager would otherwise be lost. Stopping a
      // stopped turn changes nothing.
      if (stopping) manager.stop(false);
      woken.wait_for(lock, finished, 20ms, [] { return false; });
    }
  });
  std::optional<agents::manager::Outcome> outcome = manager.run_turn(ui, spec, std::move(request), std::move(end));
  turn_over.store(true);
  watcher.request_stop();
  watcher.join();
  return outcome;
}

}  // namespace control
