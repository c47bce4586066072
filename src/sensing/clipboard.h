// Learning what the user has selected in another application: a snapshot of
// the clipboard, the copy chord (Control+C) sent to the front application,
// the clipboard read back a moment later, the user's own contents put back,
// and the rules that decide whether the copied text counts as a selection.
// In a terminal emulator no key is sent (Control+C would interrupt its
// program): the selection is read from PRIMARY and the clipboard is left
// alone. Also the tracker of the last known clipboard text. Any thread but
// the main thread may call these (they wait for the clipboard's owner).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/safety.h"
#include "platform/types.h"
#include "shell/app.h"

namespace context {

// The snapshot taken before the copy.
struct ClipboardBefore {
  std::optional<std::string> text{};       // the clipboard's text, when it holds text
  std::optional<platform::Image> image{};  // its image; read only when there is no text
  std::vector<std::string> types{};        // the types on offer
  bool from_primary = false;               // a terminal is in front: read PRIMARY, send nothing
  std::int64_t window = 0;                 // the window in front (PRIMARY must be its own)
  bool nothing = false;                    // our own window is in front: nothing is read
  bool copied = false;                     // the copy chord was sent
};

// Sets the last known clipboard text to the clipboard's text now, trimmed
// ("" when there is none). Reads on a worker, so the caller never waits.
void init_clipboard_tracker();

// The last known clipboard text (trimmed).
std::string last_clipboard();

// Whether a window is, or may be, a terminal emulator, where Control+C and
// Control+Shift+C interrupt the running program: by its names, by what
// runs in it, and so for any window whose process cannot be read.
bool is_terminal(const control::safety::Window& window);
bool is_terminal(const platform::OnScreen& window);

// Whether the offered types say the clipboard holds files.
bool holds_files(const std::vector<std::string>& types);

// Whether the copy chord is left out: files on the clipboard, or contents
// of a kind the snapshot cannot hold.
bool skip_copy(const ClipboardBefore& before, const std::vector<std::string>& types);

// The window in front at the shake, as the capture needs it.
struct Front {
  std::int64_t window = 0;  // its X window id
  bool terminal = false;    // it is a terminal: PRIMARY, no chord
  bool own = false;         // it is one of this program's windows
};

// Takes the snapshot and, when it is safe, sends the copy chord on the main
// thread. A terminal in front chooses the PRIMARY path; our own window in
// front gets no chord and gives no selection.
ClipboardBefore trigger_copy(shell::App& app, const Front& front);

// The pure part of reading the selection back.
struct SelectionInputs {
  std::optional<std::string> before_text{};  // the snapshot's text
  std::optional<std::string> after_text{};   // the text read after the copy
  std::string last_clipboard{};              // the last known clipboard text
  bool from_primary = false;
};
struct SelectionOutcome {
  bool changed = false;  // the copy changed the clipboard: put it back
  std::optional<std::string> selection{};
  std::string last_clipboard{};  // the new last known clipboard text
};
SelectionOutcome decide_selection(const SelectionInputs& inputs);

// Whether a candidate counts as a selection: at least 4 bytes, not starting
// with "[" or "{", not a lone web address, not a long lone token without
// slashes.
bool accept_selection(std::string_view candidate);

// The selection step of a capture: reads the text after the copy, puts the
// user's clipboard back when the copy changed it, updates the last known
// clipboard text and answers the accepted selection.
std::optional<std::string> read_selection(const ClipboardBefore& before);

}  // namespace context
