#include "providers/insert.h"

#include <chrono>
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
// Every blocking step is bounded (clipboard reads wait for their owner a
// bounded time themselves).
constexpr std::chrono::seconds kStepLimit{15};

constexpr const char* kNotWritten =
    "The answer could not be put on the clipboard, so nothing was pasted.";
constexpr const char* kStepTimedOut = "Inserting the answer took too long and was stopped.";

// Runs `work` on the blocking pool and waits for it.
template <class F>
auto blocking(F work) -> std::optional<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  auto done = std::make_shared<base::OneShot<R>>();
  base::spawn_blocking([done, work = std::move(work)]() mutable { done->send(work()); });
  return done->wait_for(kStepLimit);
}

// Whether the window in front at the shake belongs to a terminal emulator.
bool target_is_terminal(std::int64_t target) {
  if (target <= 0) return false;
  for (const auto& window : platform::current()->windows->on_screen())
    if (window.number == target) return context::is_terminal(window.app_instance, window.app_class);
  return false;
}

}  // namespace

Result<shell::Json> insert_text(shell::App& app, const std::string& text) {
  using platform::Selection;
  const std::int64_t target = control::TARGET.load();
  const bool terminal = target_is_terminal(target);

  struct Snapshot {
    clipboard_keep::Kept clipboard;
    clipboard_keep::Kept primary;
  };
  Snapshot kept = blocking([terminal] {
                    Snapshot snapshot;
                    snapshot.clipboard = clipboard_keep::keep(Selection::kClipboard);
                    if (terminal) snapshot.primary = clipboard_keep::keep(Selection::kPrimary);
                    return snapshot;
                  }).value_or(Snapshot{});

  auto written = blocking([&text, terminal]() -> Status {
    auto clipboard = platform::current()->clipboard;
    TRY_STATUS(clipboard->set_text(Selection::kClipboard, text));
    if (terminal) TRY_STATUS(clipboard->set_text(Selection::kPrimary, text));
    return {};
  });
  if (!written) return fail(kStepTimedOut);
  if (!*written) {
    // Pasting now would insert whatever the clipboard holds, which may be
    // the user's password; put back what may have been overwritten.
    blocking([&kept, terminal] {
      clipboard_keep::put_back(kept.clipboard, Selection::kClipboard);
      if (terminal) clipboard_keep::put_back(kept.primary, Selection::kPrimary);
      return true;
    });
    return fail(kNotWritten);
  }

  // The paste needs the shake's window in front even when another window of
  // ours stays open (hiding the overlay hands the keyboard back only when
  // none does).
  if (!app::window_manager::hide_overlay(app) && target > 0)
    (void)platform::current()->windows->activate(target);
  std::this_thread::sleep_for(kBeforePaste);

  auto pasted = blocking([&app, terminal] {
    return keys::paste(app,
                       terminal ? keys::PasteChord::kShiftInsert : keys::PasteChord::kControlV);
  });
  if (!pasted) return fail(kStepTimedOut);
  if (!*pasted) return fail(pasted->error());
  std::this_thread::sleep_for(kBeforePutBack);

  blocking([&kept, terminal] {
    clipboard_keep::put_back(kept.clipboard, Selection::kClipboard);
    if (terminal) clipboard_keep::put_back(kept.primary, Selection::kPrimary);
    return true;
  });
  return shell::Json(nullptr);
}

}  // namespace providers
