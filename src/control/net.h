// Loopback sockets for the screen-tools servers: a listener bound to
// 127.0.0.1 and a connected stream read through an 8192-byte buffer with a
// deadline on every read. Both can be shut down from another thread, which
// wakes a thread blocked in them at once; that is how a server that belongs
// to an ended task lets go of its threads. Any thread may use them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/result.h"

namespace control::net {

using Clock = std::chrono::steady_clock;

// How a read ended.
enum class ReadEnd {
  complete,  // the line (through its line feed) or the asked number of bytes
  limit,     // the byte limit was reached first
  end,       // the peer ended its stream (or the stream was shut down)
  timeout,   // the deadline passed
  failed,    // a socket error
};

// One connected TCP stream with a read buffer that is kept across reads, so
// bytes that arrive together with a line are not lost for the next read.
class Stream {
 public:
  // Takes ownership of a connected socket descriptor.
  explicit Stream(int descriptor);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Appends bytes to `line` through the next line feed. Stops after `limit`
  // bytes in all (the line feed included) or at the deadline; no deadline
  // waits as long as the stream lives.
  ReadEnd read_line(std::string& line, std::size_t limit,
                    std::optional<Clock::time_point> deadline);
  // Appends exactly `count` bytes to `out`, before the deadline.
  ReadEnd read_exact(std::string& out, std::size_t count,
                     std::optional<Clock::time_point> deadline);
  // Writes all of `bytes`; false when the stream failed or was shut down.
  bool write_all(std::string_view bytes);
  // Ends both directions; a thread blocked in a read or write wakes at once.
  // Safe from any thread, any number of times.
  void shut_down();

 private:
  ReadEnd fill(std::optional<Clock::time_point> deadline);

  int descriptor_;
  std::atomic<bool> shut_{false};
  std::string buffer_;
  std::size_t start_ = 0;
};

// A listening TCP socket on 127.0.0.1.
class Listener {
 public:
  // Binds 127.0.0.1 on `port` (0: the system picks a free one) and listens.
  static Result<std::unique_ptr<Listener>> bind_loopback(std::uint16_t port = 0);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  std::uint16_t port() const { return port_; }
  // Waits for the next connection; nothing once the listener was shut down
  // or accepting failed.
  std::unique_ptr<Stream> accept();
  // Stops listening: later connection attempts are refused by the system and
  // a thread blocked in `accept` wakes with nothing. Safe from any thread.
  void shut_down();

 private:
  Listener(int descriptor, std::uint16_t port) : descriptor_(descriptor), port_(port) {}
  int descriptor_;
  std::uint16_t port_;
  std::atomic<bool> shut_{false};
};

// The threads and open streams of one server, so that ending the server
// reaches every one of them. Streams that have not yet proven themselves are
// "waiting"; at most `max_waiting` wait at once, and a newcomer beyond that
// pushes out the one that has waited longest, so that a crowd of silent
// clients can delay a real one but never lock it out.
class Crew {
 public:
  explicit Crew(std::size_t max_waiting) : max_waiting_(max_waiting) {}

  // Runs `work` on a new thread counted here; false when the crew has ended
  // or no thread could be started.
  bool spawn(std::function<void()> work);
  // Tracks an open stream as waiting; false when the crew has ended (the
  // stream is then shut down).
  bool admit(const std::shared_ptr<Stream>& stream);
  // The stream proved itself (or is about to go): no longer waiting.
  void settle(const std::shared_ptr<Stream>& stream);
  // The stream is closing: no longer tracked at all.
  void release(const std::shared_ptr<Stream>& stream);
  // Ends the crew: every tracked stream is shut down, no thread is started.
  void end();
  bool ended() const;
  // Waits until every thread spawned here has returned, at most `timeout`.
  bool wait_idle(std::chrono::milliseconds timeout);

 private:
  const std::size_t max_waiting_;
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t threads_ = 0;
  bool ended_ = false;
  std::set<std::shared_ptr<Stream>> open_;
  std::deque<std::weak_ptr<Stream>> waiting_;
};

// Compares a secret with what a client sent in time that does not depend on
// where they differ.
bool same_secret(std::string_view expected, std::string_view given);

}  // namespace control::net
