#include "control/state.h"

#include <fmt/format.h>

#include <algorithm>

#include "agents/manager.h"
#include "base/text.h"
#include "control/session.h"

namespace control {

std::atomic<bool> ACTIVE{false};
std::atomic<std::int64_t> TARGET{0};

std::shared_ptr<Session> ControlState::current() {
  std::lock_guard lock(mutex_);
  return current_session_;
}

void ControlState::replace(std::shared_ptr<Session> session) {
  std::shared_ptr<Session> released;
  {
    std::lock_guard lock(mutex_);
    released = std::exchange(current_session_, std::move(session));
  }
  // `released` goes here, outside the lock.
}

void ControlState::clear() {
  std::shared_ptr<Session> released;
  {
    std::lock_guard lock(mutex_);
    released = std::exchange(current_session_, nullptr);
  }
  emptied_.notify_all();
}

void ControlState::shutdown() {
  std::shared_ptr<Session> session = current();
  if (!session) return;
  session->control->end(state::Phase::Stopped, "");
  session->agent_manager->shutdown();
  // The run task now lingers briefly, takes its windows down and empties
  // the slot; waiting for that keeps its windows and server from outliving
  // the program. Bounded: a stuck task must not hold up the exit.
  std::unique_lock lock(mutex_);
  emptied_.wait_for(lock, std::chrono::seconds(5), [&] { return current_session_ != session; });
}

namespace state {
namespace {

using namespace std::chrono_literals;

constexpr auto kGrace = 700ms;
constexpr auto kAnswerWait = 120s;
constexpr auto kTimeGrant = 600s;
constexpr std::uint32_t kActionGrant = 60;
constexpr std::uint32_t kActionCeiling = 240;

long long whole_minutes(Clock::Duration duration) {
  return std::chrono::duration_cast<std::chrono::seconds>(duration).count() / 60;
}

}  // namespace

std::string_view phase_name(Phase phase) {
  switch (phase) {
    case Phase::Countdown:
      return "countdown";
    case Phase::Running:
      return "running";
    case Phase::Paused:
      return "paused";
    case Phase::Asking:
      return "asking";
    case Phase::Done:
      return "done";
    case Phase::Failed:
      return "failed";
    case Phase::Stopped:
      return "stopped";
  }
  return "stopped";
}

Clock::Duration Status::running_total(Clock::Instant now) const {
  Clock::Duration total = running_time;
  if (running_since && now > *running_since) total += now - *running_since;
  return total;
}

nlohmann::ordered_json to_json(const Status& status) {
  nlohmann::ordered_json out;
  out["phase"] = phase_name(status.phase);
  out["epoch"] = status.epoch;
  out["countdown"] = status.countdown;
  out["caption"] = status.caption;
  out["note"] = status.note;
  out["actions"] = status.actions;
  out["limit"] = status.limit;
  if (status.question) {
    nlohmann::ordered_json question;
    question["id"] = status.question->id;
    question["title"] = status.question->title;
    question["detail"] = status.question->detail;
    out["question"] = std::move(question);
  } else {
    out["question"] = nullptr;
  }
  out["auto"] = status.automatic;
  return out;
}

std::string shown(std::string_view text) {
  std::string kept(base::text::first_characters(text, 6000));
  const std::size_t rest = base::text::code_point_count(text.substr(kept.size()));
  if (rest == 0) return kept;
  return kept + fmt::format("\n\n[Cut here: {} more characters are not shown.]", rest);
}

Control::Control(std::uint32_t countdown, std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {
  status_.countdown = countdown;
  status_.grace_until = clock_->now();
}

Status Control::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

Phase Control::phase() const {
  std::lock_guard lock(mutex_);
  return status_.phase;
}

std::pair<Status, std::uint64_t> Control::watch() const {
  std::lock_guard lock(mutex_);
  return {status_, version_};
}

std::optional<std::pair<Status, std::uint64_t>> Control::wait_change(
    std::uint64_t seen, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  bool changed = clock_->wait_until(changed_, lock, clock_->now() + timeout,
                                    [&] { return version_ != seen || closed_; });
  if (!changed || version_ == seen) return std::nullopt;
  return std::pair{status_, version_};
}

template <class F>
bool Control::edit(F&& change) {
  bool applied;
  {
    std::lock_guard lock(mutex_);
    applied = change(status_);
    if (applied) ++version_;
  }
  if (applied) changed_.notify_all();
  return applied;
}

void Control::enter(Status& status, Phase phase) {
  Clock::Instant now = clock_->now();
  if (status.running_since) {
    if (now > *status.running_since) status.running_time += now - *status.running_since;
    status.running_since.reset();
  }
  if (phase == Phase::Running) {
    status.running_since = now;
    status.grace_until = now + kGrace;
  }
  status.phase = phase;
}

bool Control::start() {
  return edit([&](Status& status) {
    if (status.phase != Phase::Countdown) return false;
    enter(status, Phase::Running);
    return true;
  });
}

bool Control::allow_all() {
  return edit([&](Status& status) {
    if (status.phase != Phase::Countdown || status.automatic) return false;
    status.automatic = true;
    return true;
  });
}

void Control::toggle() {
  edit([&](Status& status) {
    switch (status.phase) {
      case Phase::Countdown:
        enter(status, Phase::Running);
        return true;
      case Phase::Running:
        enter(status, Phase::Paused);
        ++status.epoch;
        status.note = "Paused";
        return true;
      case Phase::Paused:
        enter(status, Phase::Running);
        status.note.clear();
        return true;
      default:
        return false;
    }
  });
}

bool Control::pause(std::string note) {
  return edit([&](Status& status) {
    if (status.phase != Phase::Running) return false;
    enter(status, Phase::Paused);
    ++status.epoch;
    status.note = std::move(note);
    return true;
  });
}

bool Control::end(Phase phase, std::string note) {
  return edit([&](Status& status) {
    if (finished(status.phase)) return false;
    enter(status, phase);
    ++status.epoch;
    status.question.reset();
    status.note = std::move(note);
    return true;
  });
}

void Control::caption(std::string_view text) {
  std::string kept(base::text::first_characters(text, 140));
  edit([&](Status& status) {
    status.caption = std::move(kept);
    return true;
  });
}

bool Control::answer_for(std::uint64_t id, bool allow, bool rest) {
  return edit([&](Status& status) {
    if (status.phase != Phase::Asking || !status.question || status.question->id != id)
      return false;
    status.last_answer = allow ? Answer::Yes : Answer::No;
    if (allow && rest) status.automatic = true;
    status.question.reset();
    enter(status, Phase::Running);
    return true;
  });
}

bool Control::post_question(std::string title, std::string detail, std::uint64_t& id) {
  std::string cut = shown(detail);
  return edit([&](Status& status) {
    if (status.phase != Phase::Running) return false;
    id = ++status.asked;
    enter(status, Phase::Asking);
    status.last_answer = Answer::None;
    status.question = Question{id, std::move(title), std::move(cut)};
    return true;
  });
}

std::optional<std::uint64_t> Control::ready() {
  std::unique_lock lock(mutex_);
  while (true) {
    if (closed_ || finished(status_.phase)) return std::nullopt;
    std::uint64_t seen = version_;
    if (status_.phase == Phase::Running) {
      Clock::Instant until = status_.grace_until;
      if (clock_->now() >= until) return status_.epoch;
      clock_->wait_until(changed_, lock, until, [&] { return version_ != seen || closed_; });
      continue;
    }
    clock_->wait_until(changed_, lock, Clock::Instant::max(),
                       [&] { return version_ != seen || closed_; });
  }
}

bool Control::ask(std::string title, std::string detail) {
  // Take a ticket and wait for this question's turn.
  {
    std::unique_lock lock(mutex_);
    std::uint64_t ticket = next_ticket_++;
    clock_->wait_until(changed_, lock, Clock::Instant::max(), [&] { return serving_ == ticket; });
  }
  struct Turn {
    Control& control;
    ~Turn() {
      {
        std::lock_guard lock(control.mutex_);
        ++control.serving_;
      }
      control.changed_.notify_all();
    }
  } turn{*this};

  if (!ready()) return false;
  std::uint64_t id = 0;
  if (!post_question(std::move(title), std::move(detail), id)) return false;
  bool answered;
  {
    std::unique_lock lock(mutex_);
    answered = clock_->wait_until(changed_, lock, clock_->now() + kAnswerWait,
                                  [&] { return status_.phase != Phase::Asking || closed_; });
  }
  if (!answered) answer_for(id, false, false);
  Status now = status();
  return !finished(now.phase) && now.last_answer == Answer::Yes;
}

bool Control::needs_check_in() const {
  std::lock_guard lock(mutex_);
  return status_.actions >= status_.limit ||
         status_.running_total(clock_->now()) >= status_.time_limit;
}

bool Control::check_in() {
  Status now = status();
  if (now.actions >= kActionCeiling) {
    end(Phase::Stopped, fmt::format("Stopped after {} actions.", kActionCeiling));
    return false;
  }
  long long minutes = std::max<long long>(1, whole_minutes(now.running_total(clock_->now())));
  std::uint32_t offer = std::min(kActionGrant, kActionCeiling - now.actions);
  bool yes =
      ask(fmt::format("It has taken {} actions over {} min. Keep going?", now.actions, minutes),
          fmt::format("Allow {} more actions. If it is not finished then, you will be asked again.",
                      offer));
  if (!yes || finished(phase())) {
    end(Phase::Stopped, fmt::format("Stopped after {} actions, as you chose.", status().actions));
    return false;
  }
  edit([&](Status& status) {
    status.limit = std::min(status.limit + kActionGrant, kActionCeiling);
    status.time_limit += kTimeGrant;
    return true;
  });
  return true;
}

std::optional<std::string> Control::count_action() {
  std::optional<std::string> stop;
  edit([&](Status& status) {
    if (finished(status.phase)) return false;
    if (status.actions >= status.limit) {
      stop = fmt::format("Stopped after {} actions.", status.limit);
    } else if (status.running_total(clock_->now()) >= status.time_limit) {
      stop = fmt::format("Stopped after {} minutes.", whole_minutes(status.time_limit));
    } else {
      ++status.actions;
      return true;
    }
    enter(status, Phase::Stopped);
    ++status.epoch;
    status.question.reset();
    status.note = *stop;
    return true;
  });
  return stop;
}

void Control::expire() {
  edit([&](Status& status) {
    if (finished(status.phase)) return false;
    Clock::Duration total = status.running_total(clock_->now());
    if (total < status.time_limit + std::chrono::seconds(120)) return false;
    enter(status, Phase::Stopped);
    ++status.epoch;
    status.question.reset();
    status.note = fmt::format("Stopped after {} minutes.", whole_minutes(total));
    return true;
  });
}

void Control::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    ++version_;
  }
  changed_.notify_all();
}

bool Control::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

}  // namespace state

nlohmann::ordered_json to_json(const View& view) {
  nlohmann::ordered_json out = state::to_json(view.status);
  out["instruction"] = view.instruction;
  out["agent"] = view.agent;
  auto label = [](const std::optional<std::string>& text) {
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json keys;
  keys["play"] = label(view.keys.play);
  keys["stop"] = label(view.keys.stop);
  keys["allow"] = label(view.keys.allow);
  keys["deny"] = label(view.keys.deny);
  out["keys"] = std::move(keys);
  nlohmann::ordered_json origin;
  origin["x"] = view.origin.x;
  origin["y"] = view.origin.y;
  origin["width"] = view.origin.width;
  origin["height"] = view.origin.height;
  out["origin"] = std::move(origin);
  return out;
}

}  // namespace control
