// An own connection to the X display named by DISPLAY, for one service of
// the desktop layer. Errors the X server reports on our connections (a window
// that went away between two requests, shared memory refused) are recorded on
// the connection instead of ending the process. A connection is used by one
// thread at a time: its owner holds `mutex` around every use from shared
// code.
#pragma once

#include <memory>
#include <mutex>

#include "base/result.h"

struct _XDisplay;

namespace platform::x11 {

// The process that made a window: the X server's own record when it offers
// X-Resource, else the window's _NET_WM_PID when the window says it runs on
// this machine (WM_CLIENT_MACHINE); 0 when unknown. A client of another
// machine reaches the server through a process of this one (ssh's X
// forwarding, a relay of the socket): the record names that process.
long client_process(_XDisplay* display, unsigned long window);

// Whether the window's client says it runs on another machine
// (WM_CLIENT_MACHINE names another host than this one).
bool of_another_machine(_XDisplay* display, unsigned long window);

// Installs the process's one X error handler, which records errors on our
// connections and passes any other to the handler that was there before.
// Done once; further calls do nothing. The toolkit sets and restores the
// handler around its error traps on its own thread, so this is called there
// (by `make_desktop`) before other threads open connections.
void install_error_handler();

class Connection {
 public:
  // Fails with a sentence when DISPLAY is unset or the server refuses us.
  static Result<std::unique_ptr<Connection>> open();
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  _XDisplay* display() const { return display_; }
  // Whether the server reported an error since the last call; clears it.
  bool take_error();

  std::mutex mutex;

 private:
  explicit Connection(_XDisplay* display) : display_(display) {}
  _XDisplay* display_;
};

}  // namespace platform::x11
