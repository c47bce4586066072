// Top-level windows as the window manager knows them (EWMH): the windows on
// screen front first, the active window, which application a window or a
// process belongs to, bringing a window forward, and a watch on the active
// window. Any thread may call these; none of them fails towards the caller
// except activate.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/types.h"

namespace platform {

// Who has the keyboard besides the window manager's active window: another
// client's override-redirect window with the input focus (a launcher's
// panel, a menu), or a client's keyboard grab. Grabs are looked for only
// while another client shows an override-redirect window that names its
// application and could take the keyboard (not a notification, a tooltip,
// a bar or a desktop widget, nor a menu of the active window's own client),
// since trying one makes the focused window blink its focus; a probe that
// found the keyboard free then stands until such windows are mapped,
// unmapped or restacked. The grabbing window is told only when it is the
// one such window and no popup of the active window's client is shown.
struct KeyboardHolder {
  bool other = false;              // a client other than the active window holds it
  std::optional<OnScreen> window;  // the window that holds it, when it can be told
};

// Whether keyboard_holder may try a grab of its own to find one that another
// client holds, or only looks at the input focus.
enum class GrabProbe { kTry, kLookOnly };

// A watch on the desktop; it lasts as long as this handle.
class Watch {
 public:
  virtual ~Watch() = default;
};

class WindowList {
 public:
  virtual ~WindowList() = default;
  // Mapped top-level windows, front first; empty when none can be read.
  virtual std::vector<OnScreen> on_screen() = 0;
  // The window that has the keyboard (_NET_ACTIVE_WINDOW), if any.
  virtual std::optional<OnScreen> active_window() = 0;
  // The application name of a process: the WM_CLASS class of one of its
  // windows, else its executable's base name; "" when neither is known.
  virtual std::string application_of(std::int32_t pid) = 0;
  // What runs in a window: its client's process (the X server's record,
  // else the window's _NET_WM_PID; the window's `pid` for a windowless
  // application), unless the client says it runs on another machine, and
  // the processes under it. Bounded: a few dozen processes and a few
  // thousand open files are looked at.
  virtual WindowProcesses processes_in(const OnScreen& window) = 0;
  // Whether another client holds the keyboard, and its window.
  virtual KeyboardHolder keyboard_holder(GrabProbe probe) = 0;
  // The window that has the input focus now (the client window that holds
  // it, or an override-redirect panel); nothing when the focus is on no
  // window on screen.
  virtual std::optional<OnScreen> keyboard_focus() = 0;
  // Asks the window manager to raise and focus the window.
  virtual Status activate(std::int64_t window) = 0;
  // Calls `changed` on a thread of the watch's own soon after another window
  // becomes the active one or the active window changes its title, until
  // the handle is dropped. Changes in quick succession are told once they
  // settle (or once a second while they go on). Nothing is told without a
  // display.
  virtual std::unique_ptr<Watch> watch_active(std::function<void()> changed) = 0;
};

}  // namespace platform
