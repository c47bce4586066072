// The sign-in's loopback listener: a small HTTP listener on 127.0.0.1 that
// the identity service sends the browser back to. Every visit is served with a
// short page by one waiting loop, so an idle or stray connection (a
// speculative connection, a request for the site icon) never holds up the
// real return: a visit gets 10 s and 16 KiB to send its request line. A new
// visit is read as soon as it is taken; at most 64 visits that have sent
// nothing and 64 that have are held, and a newcomer only ever pushes out one
// of its own kind, so a flood of silent connections never pushes out a
// request. The first code or failure a visit yields ends the wait, and the
// visits still open are closed with it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/sync.h"

namespace account::oauth {

// What one request to the listener yields.
struct Visit {
  enum class Kind { kNothing, kCode, kFailure };
  Kind kind = Kind::kNothing;
  std::string text;  // the code, or the failure sentence
};

// A bound listening socket on 127.0.0.1. Closed when destroyed.
class Listener {
 public:
  // Binds 127.0.0.1:`port` (0 picks a free port) and listens. On any failure
  // the error is "Port {} on this computer is in use. Close the program
  // using it, then try again.".
  static Result<std::unique_ptr<Listener>> bind(std::uint16_t port);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The port of the bound address, or the operating system's error text.
  Result<std::uint16_t> local_port() const;
  int fd() const { return fd_; }

 private:
  explicit Listener(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Waits for the browser's return: answers the code, or a failure sentence
// (a visit's failure, the operating system's text when accepting fails,
// "Sign-in took too long. Try again." at `deadline`, "Sign-in was
// cancelled." when `cancel` fires).
Result<std::string> returned(Listener& listener, const std::string& state,
                             std::chrono::steady_clock::time_point deadline,
                             const base::CancelToken& cancel,
                             std::chrono::milliseconds visit_limit = std::chrono::seconds(10));

// The visit result of one request text.
Visit read_visit(std::string_view request, std::string_view expected_state);

// The listener's whole reply (status line, headers, page) for a result.
std::string reply_for(const Visit& visit);

}  // namespace account::oauth
