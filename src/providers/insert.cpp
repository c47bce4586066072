#include "providers/insert.h"

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <thread>

#include "app/window_manager.h"
#include "base/pool.h"
#include "base/sync.h"
#include "control/state.h"
#include "platform/desktop.h"
#include "sensing/clipboard.h"
#include "sensing/clipboard_keep.h"
#include "sensing/keys.h"

namespace providers {
namespace {

// Time for the previous application to take the focus back before the
// paste, and for it to read the clipboard before the user's is put back.
constexpr std::chrono::milliseconds kBeforePaste{500};
constexpr std::chrono::milliseconds kBeforePutBack{300};
constexpr const char* kNotWritten =
    "The answer could not be put on the clipboard, so nothing was pasted.";
constexpr const char* kStepTimedOut = "Inserting the answer took too long and was stopped.";

// Runs `work` on the blocking pool and waits for it, at most `limit`. A step
// that outlives the wait finishes on its own later: `work` must therefore
// own (or share) everything it touches, never refer to the caller's locals.
template <class F>
auto blocking(std::chrono::milliseconds limit, F work) -> std::optional<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  auto done = std::make_shared<base::OneShot<R>>();
  base::spawn_blocking([done, work = std::move(work)]() mutable { done->send(work()); });
  return done->wait_for(limit);
}

// A step the caller may stop waiting for. The step and the caller each move
// it once and the second learns what the first did, so exactly one of them
// cleans up after a step that ran out of time: a step called off before it
// began never acts (a paste pressed whenever the main thread got to it
// would land in whatever window is in front by then); one that was under
// way cleans up itself when it ends.
class Step {
 public:
  enum class GaveUp { kBeforeItBegan, kWhileItRan, kAfterItEnded };
  // The step, right before it acts: false when it was called off.
  bool begin() { return move(kWaiting, kRunning); }
  // The step, once it has acted: true when the caller gave up meanwhile.
  bool ended_late() { return !move(kRunning, kEnded) && state_.load() == kLate; }
  // The caller, when its wait ran out.
  GaveUp give_up() {
    if (move(kWaiting, kCalledOff)) return GaveUp::kBeforeItBegan;
    if (move(kRunning, kLate)) return GaveUp::kWhileItRan;
    return GaveUp::kAfterItEnded;
  }

 private:
  enum State { kWaiting, kRunning, kEnded, kCalledOff, kLate };
  bool move(State from, State to) { return state_.compare_exchange_strong(from, to); }
  std::atomic<State> state_{kWaiting};
};

// Runs `work` on the blocking pool as a step the caller waits for at most
// `limit`. `work` gets the step and calls `begin` right before it acts,
// doing nothing when that fails; a step still under way when the wait runs
// out calls `late` itself once it has ended. Answers the step's result, or
// how the caller gave up on it. Like `blocking`, `work` and `late` must own
// what they touch.
template <class F, class Late>
auto guarded(std::chrono::milliseconds limit, F work, Late late)
    -> std::expected<std::invoke_result_t<F, Step&>, Step::GaveUp> {
  using R = std::invoke_result_t<F, Step&>;
  auto step = std::make_shared<Step>();
  auto done = std::make_shared<base::OneShot<R>>();
  base::spawn_blocking([step, done, work = std::move(work), late = std::move(late)]() mutable {
    R result = work(*step);
    if (step->ended_late()) late();
    done->send(std::move(result));
  });
  if (auto result = done->wait_for(limit)) return std::move(*result);
  Step::GaveUp gave_up = step->give_up();
  // Ended just now: its answer is on its way.
  if (gave_up == Step::GaveUp::kAfterItEnded)
    if (auto result = done->wait_for(limit)) return std::move(*result);
  return std::unexpected(gave_up);
}

// Whether the window in front at the shake belongs to a terminal emulator.
bool target_is_terminal(std::int64_t target) {
  if (target <= 0) return false;
  for (const auto& window : platform::current()->windows->on_screen())
    if (window.number == target) return context::is_terminal(window);
  return false;
}

}  // namespace

Result<shell::Json> insert_text(shell::App& app, const std::string& text,
                                std::chrono::milliseconds step_limit) {
  using platform::Selection;
  const std::int64_t target = control::TARGET.load();
  const bool terminal = target_is_terminal(target);

  struct Snapshot {
    clipboard_keep::Kept clipboard;
    clipboard_keep::Kept primary;
  };
  // Shared with the pool steps, which may outlive this call when one is
  // too slow: a late step then still finds the text and the snapshot.
  const auto answer = std::make_shared<const std::string>(text);
  const auto kept = std::make_shared<const Snapshot>(
      blocking(step_limit, [terminal] {
        Snapshot snapshot;
        snapshot.clipboard = clipboard_keep::keep(Selection::kClipboard);
        if (terminal) snapshot.primary = clipboard_keep::keep(Selection::kPrimary);
        return snapshot;
      }).value_or(Snapshot{}));
  auto put_back = [kept, terminal] {
    clipboard_keep::put_back(kept->clipboard, Selection::kClipboard);
    if (terminal) clipboard_keep::put_back(kept->primary, Selection::kPrimary);
    return true;
  };

  // A write that ends after its time puts the user's clipboard back itself;
  // one called off in time never touches it.
  auto written = guarded(
      step_limit,
      [answer, terminal](Step& step) -> Status {
        if (!step.begin()) return {};
        auto clipboard = platform::current()->clipboard;
        TRY_STATUS(clipboard->set_text(Selection::kClipboard, *answer));
        if (terminal) TRY_STATUS(clipboard->set_text(Selection::kPrimary, *answer));
        return {};
      },
      put_back);
  if (!written) return fail(kStepTimedOut);
  if (!*written) {
    // Pasting now would insert whatever the clipboard holds, which may be
    // the user's password; put back what may have been overwritten.
    blocking(step_limit, put_back);
    return fail(kNotWritten);
  }

  // The paste needs the shake's window in front even when another window of
  // ours stays open (hiding the overlay hands the keyboard back only when
  // none does).
  if (!app::window_manager::hide_overlay(app) && target > 0)
    (void)platform::current()->windows->activate(target);
  std::this_thread::sleep_for(kBeforePaste);

  // The chord is pressed only if the caller still waits when the main thread
  // gets to it. A paste that ends late gives the window its time to read the
  // clipboard before the user's goes back; one that never happens leaves the
  // answer on the clipboard for the caller to replace at once. The
  // application object lives as long as the program.
  const auto chord = terminal ? keys::PasteChord::kShiftInsert : keys::PasteChord::kControlV;
  auto pasted = guarded(
      step_limit,
      [&app, chord](Step& step) {
        return keys::on_main_thread(app, [&step, chord]() -> Status {
          if (!step.begin()) return {};
          return keys::press_paste(chord);
        });
      },
      [put_back] {
        std::this_thread::sleep_for(kBeforePutBack);
        put_back();
      });
  if (!pasted) {
    if (pasted.error() != Step::GaveUp::kWhileItRan) blocking(step_limit, put_back);
    return fail(kStepTimedOut);
  }
  if (!*pasted) return fail(pasted->error());
  std::this_thread::sleep_for(kBeforePutBack);

  blocking(step_limit, put_back);
  return shell::Json(nullptr);
}

}  // namespace providers
