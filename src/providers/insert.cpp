#include "providers/insert.h"

#include <chrono>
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

// Whether the window in front at the shake belongs to a terminal emulator.
bool target_is_terminal(std::int64_t target) {
  if (target <= 0) return false;
  for (const auto& window : platform::current()->windows->on_screen())
    if (window.number == target) return context::is_terminal(window.app_instance, window.app_class);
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

  auto written = blocking(step_limit, [answer, terminal]() -> Status {
    auto clipboard = platform::current()->clipboard;
    TRY_STATUS(clipboard->set_text(Selection::kClipboard, *answer));
    if (terminal) TRY_STATUS(clipboard->set_text(Selection::kPrimary, *answer));
    return {};
  });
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

  // The application object lives as long as the program.
  auto pasted = blocking(step_limit, [&app, terminal] {
    return keys::paste(app,
                       terminal ? keys::PasteChord::kShiftInsert : keys::PasteChord::kControlV);
  });
  if (!pasted) return fail(kStepTimedOut);
  if (!*pasted) return fail(pasted->error());
  std::this_thread::sleep_for(kBeforePutBack);

  blocking(step_limit, put_back);
  return shell::Json(nullptr);
}

}  // namespace providers
