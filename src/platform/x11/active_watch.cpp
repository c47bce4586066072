// The watch on the active window: a thread with a display connection of its
// own, told by the X server (PropertyNotify) when the window manager names
// another active window on the root window, or when the active window
// changes its title. A burst of changes (a page that retitles itself while
// it loads) is told in the measure of `Settling`, so the one told never
// runs without pause.
#include "platform/x11/connection.h"
#include "platform/x11/services.h"
#include "platform/x11/settling.h"

// Xlib after our headers: its macros (Status, None, Bool) clash with them.
// clang-format off
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#undef Status
// clang-format on

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

namespace platform::x11 {
namespace {

using Clock = Settling::Clock;

class ActiveWatch final : public Watch {
 public:
  ActiveWatch(std::unique_ptr<Connection> connection, int wake, std::function<void()> changed)
      : connection_(std::move(connection)), wake_(wake), changed_(std::move(changed)) {
    thread_ = std::thread([this] { run(); });
  }

  ~ActiveWatch() override {
    const std::uint64_t one = 1;
    // An eventfd takes a write unless its counter is full; one write never
    // fills it.
    [[maybe_unused]] const auto written = ::write(wake_, &one, sizeof one);
    thread_.join();
    ::close(wake_);
  }

 private:
  // Follows the window the window manager names active now; true when it is
  // another window than the one followed so far.
  bool follow_active() {
    Display* display = connection_->display();
    ::Window now = 0;
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, DefaultRootWindow(display), active_atom_, 0, 1, False,
                           XA_WINDOW, &type, &format, &items, &after, &data) == Success &&
        data && format == 32 && items == 1)
      now = static_cast<::Window>(*reinterpret_cast<unsigned long*>(data));
    if (data) XFree(data);
    if (now == followed_) return false;
    // Only the window in front is listened to; a window that went away in
    // between leaves an error on our connection, nothing more.
    if (followed_ != 0) XSelectInput(display, followed_, NoEventMask);
    followed_ = now;
    if (followed_ != 0) XSelectInput(display, followed_, PropertyChangeMask);
    connection_->take_error();
    return followed_ != 0;
  }

  void run() {
    Display* display = connection_->display();
    active_atom_ = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    const Atom title_atom = XInternAtom(display, "_NET_WM_NAME", False);
    XSelectInput(display, DefaultRootWindow(display), PropertyChangeMask);
    // The window in front when the watch starts is told too.
    Settling changes;
    if (follow_active()) changes.changed(Clock::now());
    for (;;) {
      while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type != PropertyNotify) continue;
        const XPropertyEvent& property = event.xproperty;
        bool told = false;
        if (property.window == DefaultRootWindow(display) && property.atom == active_atom_)
          told = follow_active();
        else if (property.window == followed_ &&
                 (property.atom == title_atom || property.atom == XA_WM_NAME))
          told = true;
        if (told) changes.changed(Clock::now());
      }
      int timeout = -1;
      if (const auto due = changes.due()) {
        const auto now = Clock::now();
        if (changes.take_if_due(now)) {
          changed_();
          continue;
        }
        timeout =
            static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*due - now).count());
      }
      pollfd watched[] = {{.fd = ConnectionNumber(display), .events = POLLIN, .revents = 0},
                          {.fd = wake_, .events = POLLIN, .revents = 0}};
      if (::poll(watched, 2, timeout) < 0 && errno != EINTR) return;
      if (watched[1].revents != 0) return;
      // The server closed the connection: nothing more will be told.
      if ((watched[0].revents & (POLLHUP | POLLERR)) != 0) return;
    }
  }

  std::unique_ptr<Connection> connection_;
  int wake_;
  std::function<void()> changed_;
  Atom active_atom_ = 0;
  ::Window followed_ = 0;
  std::thread thread_;
};

class NoWatch final : public Watch {};

}  // namespace

std::unique_ptr<Watch> watch_active_window(std::function<void()> changed) {
  auto connection = Connection::open();
  const int wake = ::eventfd(0, EFD_CLOEXEC);
  if (!connection || wake < 0) {
    if (wake >= 0) ::close(wake);
    return std::make_unique<NoWatch>();
  }
  return std::make_unique<ActiveWatch>(std::move(*connection), wake, std::move(changed));
}

}  // namespace platform::x11
