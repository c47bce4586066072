// Act mode's state. Process-wide: the slot of the current task session and
// the two atomics that the pointer listener and the shake action share with
// it. Per task: `state::Control`, the task's status (phase, epoch, caption,
// note, budgets, the pending question, the allow-all switch) with every
// change made in one locked step and waiters woken only when something
// changed, and `View`, the status as the control windows see it. Any thread
// may use these; the waits block the calling worker thread, never the main
// thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "control/clock.h"

namespace control {

// One Act-mode task; defined with the task records.
class Session;

// True while an Act-mode task runs; the pointer listener starts no shake
// action while it is set.
extern std::atomic<bool> ACTIVE;
// The overlay's target, where putting it away gives the keyboard back: the
// front target at the last shake, or the window an Act task left in front
// when the overlay came back after it. A window number, or the negated
// process id of the front application when none of its windows is on
// screen; 0 until the first shake.
extern std::atomic<std::int64_t> TARGET;

class ControlState {
 public:
  // The current session, or nullptr when there is none.
  std::shared_ptr<Session> current();

  // Puts a newly started session in the slot, releasing any left there.
  void replace(std::shared_ptr<Session> session);
  // Empties the slot (the task has released everything it held).
  void clear();

  // Ends a running task as stopped and shuts down the agent manager it holds;
  // waits for that, then a little for the task to finish its clean-up, so no
  // window, server or agent of it outlives the program. Used once, at exit.
  void shutdown();

 private:
  std::mutex mutex_;
  std::condition_variable emptied_;
  std::shared_ptr<Session> current_session_;
};

namespace state {

// The order matters: everything before Done is "not finished".
enum class Phase { Countdown, Running, Paused, Asking, Done, Failed, Stopped };

// "countdown", "running", ...
std::string_view phase_name(Phase phase);
inline bool finished(Phase phase) { return phase >= Phase::Done; }

// The yes/no question on the control bar.
struct Question {
  std::uint64_t id = 0;  // 1 for the task's first question, then 2, 3 ...
  std::string title;
  std::string detail;  // already passed through `shown`
  bool operator==(const Question&) const = default;
};

enum class Answer { None, Yes, No };

struct Status {
  // Shown to the windows, in this order.
  Phase phase = Phase::Countdown;
  std::uint64_t epoch = 0;  // + 1 on every pause and on the end, never otherwise
  std::uint32_t countdown = 0;
  std::string caption;  // at most 140 characters
  std::string note;     // why the task paused or ended
  std::uint32_t actions = 0;
  std::uint32_t limit = 60;  // raised by check-ins, up to 240
  std::optional<Question> question;
  bool automatic = false;  // "auto": risky steps run without asking

  // Kept to the task itself.
  Answer last_answer = Answer::None;
  Clock::Duration running_time{};               // finished running spans
  std::optional<Clock::Instant> running_since;  // present exactly while running
  Clock::Duration time_limit = std::chrono::seconds(600);
  Clock::Instant grace_until{};  // actions wait until then
  std::uint64_t asked = 0;       // questions posted so far

  // Running time so far, the current span included.
  Clock::Duration running_total(Clock::Instant now) const;
};

// The public members, in order, "question" null when none.
nlohmann::ordered_json to_json(const Status& status);

// At most 6000 characters of a question's detail, with a notice of what was
// cut.
std::string shown(std::string_view text);

class Control {
 public:
  explicit Control(std::uint32_t countdown, std::shared_ptr<Clock> clock = system_clock());
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  Status status() const;
  Phase phase() const;
  // The status with its version; the version grows with each applied edit.
  std::pair<Status, std::uint64_t> watch() const;
  // Waits up to `timeout` for a version newer than `seen`; nothing on
  // time-out. Answers at once once the channel is closed.
  std::optional<std::pair<Status, std::uint64_t>> wait_change(std::uint64_t seen,
                                                              std::chrono::milliseconds timeout);

  // ---- Edits: one locked step each; they answer whether they applied. ----
  // Countdown only: enter running.
  bool start();
  // Countdown only: risky steps will run without asking (`automatic`).
  bool allow_all();
  // Countdown: start; running: pause "Paused"; paused: resume.
  void toggle();
  // Running only: paused, epoch + 1, the note.
  bool pause(std::string note);
  // Not finished only: the given final phase, epoch + 1, no question, the
  // note. The first end wins.
  bool end(Phase phase, std::string note);
  // The first 140 characters.
  void caption(std::string_view text);
  // Asking with question `id` only: record the answer (allow and rest both
  // true switch on `automatic`) and run again.
  bool answer_for(std::uint64_t id, bool allow, bool rest);

  // ---- Waits (they block the calling thread). ----
  // One question at a time: waits until the task may act, posts it, waits
  // up to 120 s for the answer (no answer counts as no). True for yes.
  bool ask(std::string title, std::string detail);
  // Waits until the task may act (running and past its grace window);
  // answers the epoch, or nothing once the task has ended.
  std::optional<std::uint64_t> ready();

  // ---- Budgets. ----
  bool needs_check_in() const;
  // Asks whether to go on once a budget is spent; false when the task ended.
  bool check_in();
  // Counts one action; or ends the task when a budget is spent and answers
  // the stop sentence.
  std::optional<std::string> count_action();
  // Ends the task two minutes past its time budget.
  void expire();

  // Closes the channel: every waiter answers as for a stopped task.
  void close();
  // Whether `close` was called.
  bool closed() const;

  const std::shared_ptr<Clock>& clock() const { return clock_; }

 private:
  template <class F>
  bool edit(F&& change);
  void enter(Status& status, Phase phase);
  bool post_question(std::string title, std::string detail, std::uint64_t& id);

  std::shared_ptr<Clock> clock_;
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  Status status_;
  std::uint64_t version_ = 0;
  bool closed_ = false;
  // Questions take tickets and are served in arrival order; one holds
  // its turn for the whole of `ask`.
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
};

}  // namespace state

// The shortcut labels shown on the control bar; null when not registered.
struct Keys {
  std::optional<std::string> play, stop, allow, deny;
};

// A rectangle in points.
struct Area {
  double x = 0, y = 0, width = 0, height = 0;
};

// The status as the windows see it.
struct View {
  state::Status status;
  std::string instruction;  // the task as the user gave it
  std::string agent;        // what drives it: the outside agent's name, or "Tarvik"
  Keys keys;
  Area origin;  // the overlay's rectangle relative to its monitor
};

// The status's public members, then instruction, agent, keys, origin.
nlohmann::ordered_json to_json(const View& view);

}  // namespace control
