#include "control/watch.h"

#include <chrono>
#include <optional>
#include <thread>

#include "base/json.h"
#include "base/log.h"
#include "base/pool.h"
#include "control/desktop.h"
#include "control/engine.h"
#include "control/session.h"
#include "control/windows.h"

namespace control {
namespace {

using namespace std::chrono_literals;

// The pointer is looked at this often; a resting pointer is still reported
// every this many looks, so a page that came late learns where it is.
constexpr auto kTick = 33ms;
constexpr std::uint64_t kRestingEvery = 15;
// How long one wait for a status change lasts before the channel is looked
// at again.
constexpr auto kStatusWait = 1000ms;

void show_status(shell::App& app, const Session& session, state::Phase phase) {
  if (session.stage) {
    bool tall = phase == state::Phase::Countdown || phase == state::Phase::Asking;
    if (session.stage->set_tall(tall)) session.stage->place_bar();
  }
  shell::Json view = base::json::to_sorted(to_json(session.view()));
  app.emit_to(kHudLabel, "control-state", view);
  app.emit_to(kBarLabel, "control-state", view);
}

void watch_status(shell::App& app, const std::shared_ptr<Session>& session) {
  state::Control& control = *session->control;
  auto [status, seen] = control.watch();
  for (;;) {
    show_status(app, *session, status.phase);
    if (state::finished(status.phase)) return;
    std::optional<std::pair<state::Status, std::uint64_t>> next;
    while (!(next = control.wait_change(seen, kStatusWait)))
      if (control.closed()) return;
    std::tie(status, seen) = std::move(*next);
  }
}

void watch_pointer(shell::App& app, const std::shared_ptr<Session>& session) {
  std::uint64_t ticks = 0;
  std::optional<platform::Point> sent;
  for (;;) {
    if (state::finished(session->control->phase())) return;
    if (session->engine) session->engine->watch_user();
    session->control->expire();
    platform::Point at = session->desk ? session->desk->cursor() : platform::Point{};
    ++ticks;
    if (!sent || ticks % kRestingEvery == 0 || *sent != at) {
      sent = at;
      double x = static_cast<double>(at.x), y = static_cast<double>(at.y), scale = 1.0;
      if (session->stage) {
        x -= session->stage->origin_x();
        y -= session->stage->origin_y();
        scale = session->stage->scale();
      }
      app.emit_to(kHudLabel, "control-pointer", shell::Json{{"x", x / scale}, {"y", y / scale}});
    }
    std::this_thread::sleep_for(kTick);
  }
}

}  // namespace

void Watchers::started() {
  std::lock_guard lock(mutex_);
  ++running_;
}

void Watchers::ended() {
  {
    std::lock_guard lock(mutex_);
    --running_;
  }
  changed_.notify_all();
}

bool Watchers::wait_ended(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [this] { return running_ <= 0; });
}

std::shared_ptr<Watchers> watch(shell::App& app, std::shared_ptr<Session> session) {
  auto watchers = std::make_shared<Watchers>();
  if (!session || !session->control) return watchers;
  auto start = [&](const char* name, void (*body)(shell::App&, const std::shared_ptr<Session>&)) {
    watchers->started();
    auto started = base::spawn([&app, session, watchers, body] {
      body(app, session);
      watchers->ended();
    });
    if (!started) {
      watchers->ended();
      base::log::line("[control]", "the {} watcher could not start: {}", name, started.error());
    }
  };
  start("status", watch_status);
  start("pointer", watch_pointer);
  return watchers;
}

}  // namespace control
