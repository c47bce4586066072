// The display claim: check and take the selection under a server grab, so
// two starts at the same moment cannot both see it free.
#include "platform/x11/instance.h"

#include <fcntl.h>

// Xlib last: its macros (Status, Bool, None) clash with other headers.
#include <X11/Xlib.h>

namespace platform::x11 {

DisplayClaim claim_display(const std::string& prefix) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return DisplayClaim::kNoDisplay;
  // Children must not inherit the connection: the claim would outlive us.
  ::fcntl(ConnectionNumber(display), F_SETFD, FD_CLOEXEC);
  const int screen = DefaultScreen(display);
  const std::string name = prefix + std::to_string(screen);
  const Atom selection = XInternAtom(display, name.c_str(), False);
  const ::Window own =
      XCreateSimpleWindow(display, RootWindow(display, screen), -10, -10, 1, 1, 0, 0, 0);
  XGrabServer(display);
  const bool free = XGetSelectionOwner(display, selection) == None;
  if (free) XSetSelectionOwner(display, selection, own, CurrentTime);
  XUngrabServer(display);
  XSync(display, False);
  if (!free || XGetSelectionOwner(display, selection) != own) {
    XCloseDisplay(display);
    return DisplayClaim::kAlreadyRunning;
  }
  // Kept open on purpose until the process ends: the claim lives with it.
  [[maybe_unused]] static Display* kept = nullptr;
  kept = display;
  return DisplayClaim::kFirst;
}

}  // namespace platform::x11
