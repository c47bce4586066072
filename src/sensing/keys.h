// Synthetic keyboard input, always on the main thread: key chords pressed
// through the desktop layer with a 12 ms pause after each event, the copy
// and paste chords, and the small input jobs other subsystems hand over
// (the agent's key press, typing, scrolling). `on_main_thread` and the
// chord helpers may be called from any thread; `shortcut` and the job bodies
// must run on the main thread (wrap them in `on_main_thread`).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/input.h"
#include "platform/types.h"
#include "shell/app.h"

namespace keys {

// Runs `job` on the main thread and waits for its result; inline when the
// caller is on the main thread already.
template <class F>
auto on_main_thread(shell::App& app, F&& job) {
  return shell::on_main(app, std::forward<F>(job));
}

// Presses the modifiers in order, clicks `key` (when given), then releases
// the modifiers in reverse order, 12 ms after each event. The modifiers must
// be Control, Alt, Shift or Super ("That is not a modifier key."), and every
// key must be on the keyboard ("That key is not on this keyboard."); nothing
// is pressed when either check fails. Main thread only.
inline constexpr std::chrono::milliseconds kEventPause{12};
Status shortcut(const std::vector<platform::Key>& modifiers, std::optional<platform::Key> key,
                std::chrono::milliseconds pause = kEventPause);

// Whether every key of a chord can be pressed as the chord will press it
// (its key as a chord's key when a command modifier is among `modifiers`,
// else typed): "That key is not on this keyboard." when one cannot, so
// nothing goes down. The thread that opened `input`.
Status check_keys(platform::InputSession& input, const std::vector<platform::Key>& modifiers,
                  const std::optional<platform::Key>& key);

// Presses the modifiers in order on `input`, clicks `key` when every
// modifier went down, then lets go of every key that went down, in reverse
// order, pausing after each event. Checks no key; the first failure is the
// result. The thread that opened `input`.
Status press_chord(platform::InputSession& input, const std::vector<platform::Key>& modifiers,
                   const std::optional<platform::Key>& key, std::chrono::milliseconds pause);

// How a paste is pressed: Control+V, or Shift+Insert (terminals, which paste
// PRIMARY with it).
enum class PasteChord { kControlV, kShiftInsert };

// Control+C on the main thread, with no pause between its events: each
// event reaches the X server (which routes it to the focused window) before
// the next is sent, and the overlay waits for the chord before it appears.
Status copy(shell::App& app);
// The paste chord on the main thread.
Status paste(shell::App& app, PasteChord chord = PasteChord::kControlV);
// The paste chord itself. Main thread only.
Status press_paste(PasteChord chord);

// The agent's key press: modifier names as `modifier_named` reads them and
// a key name as `chord_key_named` reads it, a lone modifier included; with
// Control, Alt or Super held the key is a chord's key (its own key code,
// exactly the modifiers named), otherwise a character is typed as that
// character, with the level (Shift, AltGr) its symbol needs. A modifier
// name that is no modifier, a key name that is no key (the empty one
// included) or a key the keyboard lacks gives "That key is not on this
// keyboard." and nothing is pressed. Main thread only.
Status press_key(const std::vector<std::string>& modifiers, std::string_view key);

// Types a text, or turns the wheel (vertical first), through an input
// session of the calling thread's own; any thread (callers bound the
// amounts by desk_limits).
Status type_text(std::string_view text);
Status scroll(int vertical, int horizontal);

}  // namespace keys
