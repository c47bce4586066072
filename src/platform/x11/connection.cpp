#include "platform/x11/connection.h"

#include <X11/Xlib.h>
#undef Status

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace platform::x11 {
namespace {

// Xlib's error handler is process-wide and its default ends the process.
// Ours records errors on our own connections and hands every other one to
// the handler that was there before (the toolkit's).
std::mutex registry_mutex;
// Never destroyed: a connection held by a static object (the installed
// desktop) closes after the other statics are gone and still needs it.
std::vector<std::pair<Display*, bool>>& registry() {
  static auto* connections = new std::vector<std::pair<Display*, bool>>;
  return *connections;
}
XErrorHandler previous_handler = nullptr;

int record_error(Display* display, XErrorEvent* event) {
  {
    std::lock_guard lock(registry_mutex);
    for (auto& [known, failed] : registry()) {
      if (known == display) {
        failed = true;
        return 0;
      }
    }
  }
  return previous_handler != nullptr ? previous_handler(display, event) : 0;
}

}  // namespace

void install_error_handler() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    XErrorHandler before = XSetErrorHandler(record_error);
    if (before != record_error) previous_handler = before;
  });
}

Result<std::unique_ptr<Connection>> Connection::open() {
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') return fail("There is no X display (DISPLAY is not set).");
  install_error_handler();
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return fail("The X display could not be opened.");
  {
    std::lock_guard lock(registry_mutex);
    registry().emplace_back(display, false);
  }
  return std::unique_ptr<Connection>(new Connection(display));
}

Connection::~Connection() {
  {
    std::lock_guard lock(registry_mutex);
    std::erase_if(registry(), [&](const auto& entry) { return entry.first == display_; });
  }
  XCloseDisplay(display_);
}

bool Connection::take_error() {
  XSync(display_, False);
  std::lock_guard lock(registry_mutex);
  for (auto& [known, failed] : registry()) {
    if (known == display_) {
      bool was = failed;
      failed = false;
      return was;
    }
  }
  return false;
}

}  // namespace platform::x11
