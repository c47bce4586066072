#include "platform/x11/permissions.h"

#include "platform/x11/services.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>
#include <mutex>

namespace platform::x11 {
namespace {

// Xlib's error handler is process-wide and its default ends the process. While
// the probe runs, errors on the probe's own connection are recorded instead;
// errors on any other connection (the toolkit's) go to the handler that was
// installed before.
std::mutex probe_mutex;
Display* probe_display = nullptr;
bool probe_failed = false;
XErrorHandler previous_handler = nullptr;

int record_probe_error(Display* display, XErrorEvent* event) {
  if (display == probe_display) {
    probe_failed = true;
    return 0;
  }
  return previous_handler != nullptr ? previous_handler(display, event) : 0;
}

}  // namespace

DesktopAccess probe_desktop_access() {
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') return {};
  std::lock_guard lock(probe_mutex);
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return {};

  DesktopAccess access;
  int opcode = 0, first_event = 0, first_error = 0;
  access.synthetic_input =
      XQueryExtension(display, "XTEST", &opcode, &first_event, &first_error) == True;

  probe_display = display;
  probe_failed = false;
  previous_handler = XSetErrorHandler(record_probe_error);
  XImage* image = XGetImage(display, DefaultRootWindow(display), 0, 0, 1, 1, AllPlanes, ZPixmap);
  XSync(display, False);
  XSetErrorHandler(previous_handler);
  probe_display = nullptr;
  access.screen_capture = image != nullptr && !probe_failed;
  if (image != nullptr) XDestroyImage(image);

  XCloseDisplay(display);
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
