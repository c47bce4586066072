// The real desktop on an X11 server: pointer by XQueryPointer, input through
// XTest, displays through XRandR, capture through XShm (else XGetImage),
// windows through EWMH, and the clipboard through GTK on the toolkit's
// thread. Any thread may call these.
#pragma once

#include <functional>
#include <memory>

#include "platform/desktop.h"

namespace platform::x11 {

// The thread that runs the toolkit (GTK): `run` does work there and waits
// for it; `is_current` tells whether the caller is that thread.
struct MainThread {
  std::function<void(std::function<void()>)> run;
  std::function<bool()> is_current;
};

std::shared_ptr<const Desktop> make_desktop(MainThread toolkit);

// GTK on a private thread of its own, for programs that run no GTK main
// loop themselves (tarvik-ipc). Started on first use; lives as long as the
// process. Answers nothing when GTK cannot open the display.
std::optional<MainThread> private_toolkit_thread();

}  // namespace platform::x11
