// Whose a selection is: its owner (XGetSelectionOwner) compared with a
// window, the window's children and, through the X-Resource extension, the
// process that made the window. Toolkits such as GTK own every selection
// through a hidden window of their own, so a terminal's selection is often
// owned by a window that is not the terminal's.
#include "platform/x11/connection.h"
#include "platform/x11/services.h"

// Xlib after our headers: its macros (Status, None, Bool) clash with them.
// clang-format off
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#undef Status
// clang-format on

#include <unistd.h>

#include <string>
#include <string_view>

namespace platform::x11 {

bool of_another_machine(Display* display, ::Window window) {
  XTextProperty machine{};
  if (!XGetWMClientMachine(display, window, &machine) || !machine.value) return false;
  const std::string named(reinterpret_cast<const char*>(machine.value), machine.nitems);
  XFree(machine.value);
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) return true;
  // One side may give the domain too ("desk" and "desk.example.org").
  const std::string_view here(host);
  auto same_at_dot = [](std::string_view longer, std::string_view shorter) {
    return longer.size() > shorter.size() && longer.starts_with(shorter) &&
           longer[shorter.size()] == '.';
  };
  return !(named == here || same_at_dot(named, here) || same_at_dot(here, named));
}

long client_process(Display* display, ::Window window) {
  int event_base = 0, error_base = 0;
  if (XResQueryExtension(display, &event_base, &error_base)) {
    XResClientIdSpec spec{.client = window, .mask = XRES_CLIENT_ID_PID_MASK};
    long count = 0;
    XResClientIdValue* values = nullptr;
    long pid = 0;
    if (XResQueryClientIds(display, 1, &spec, &count, &values) == Success) {
      for (long i = 0; i < count && pid <= 0; ++i) pid = XResGetClientPid(&values[i]);
      XResClientIdsDestroy(count, values);
    }
    if (pid > 0) return pid;
  }
  // A process number another machine gave names nothing here.
  if (of_another_machine(display, window)) return 0;
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  long pid = 0;
  if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), 0, 1, False,
                         XA_CARDINAL, &type, &format, &items, &after, &data) == Success &&
      data && format == 32 && items == 1)
    pid = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
  if (data) XFree(data);
  return pid > 0 && pid <= 0x7fffffff ? pid : 0;
}

bool selection_owned_by(Selection selection, std::int64_t window) {
  if (window <= 0) return false;
  auto connection = Connection::open();
  if (!connection) return false;
  Display* display = (*connection)->display();
  const Atom name =
      selection == Selection::kPrimary ? XA_PRIMARY : XInternAtom(display, "CLIPBOARD", False);
  const ::Window owner = XGetSelectionOwner(display, name);
  if (owner == 0) return false;
  const ::Window target = static_cast<::Window>(window);
  const ::Window root = DefaultRootWindow(display);
  ::Window at = owner;
  for (int depth = 0; depth < 64 && at != 0 && at != root; ++depth) {
    if (at == target) return true;
    ::Window root_out = 0, parent = 0;
    ::Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, at, &root_out, &parent, &children, &count)) break;
    if (children) XFree(children);
    at = parent;
  }
  const long owner_process = client_process(display, owner);
  const bool same = owner_process > 0 && owner_process == client_process(display, target);
  (*connection)->take_error();
  return same;
}

}  // namespace platform::x11
