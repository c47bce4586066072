#include "platform/x11/permissions.h"

#include "platform/x11/connection.h"
#include "platform/x11/services.h"

// Xlib after our headers: its macros (Status, None, Bool) clash with them.
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// clang-format on

namespace platform::x11 {

// The probe reads through a connection of the desktop layer, whose errors
// are recorded on it by the process's one X error handler. Swapping the
// handler here instead raced with the toolkit's error traps on its own
// thread and could leave a handler that passed errors on to itself: the
// next error on any connection then never returned.
DesktopAccess probe_desktop_access() {
  auto connection = Connection::open();
  if (!connection) return {};
  Display* display = (*connection)->display();

  DesktopAccess access;
  int opcode = 0, first_event = 0, first_error = 0;
  access.synthetic_input =
      XQueryExtension(display, "XTEST", &opcode, &first_event, &first_error) == True;
  XImage* image = XGetImage(display, DefaultRootWindow(display), 0, 0, 1, 1, AllPlanes, ZPixmap);
  const bool failed = (*connection)->take_error();
  access.screen_capture = image != nullptr && !failed;
  if (image != nullptr) XDestroyImage(image);
  return access;
}

namespace {

class XAccess final : public Access {
 public:
  DesktopAccess probe() override { return probe_desktop_access(); }
};

}  // namespace

std::shared_ptr<Access> make_access() { return std::make_shared<XAccess>(); }

}  // namespace platform::x11
