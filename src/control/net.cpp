// Loopback sockets with bounded reads. The listener is set up through Asio
// and then held by its descriptor; streams wait with poll(2), which is what
// lets every read carry its own deadline, and shutdown(2) from another thread
// wakes any waiter.
#include "control/net.h"

#include <errno.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <climits>
#include <system_error>
#include <thread>

namespace control::net {

namespace {

constexpr std::size_t kBufferSize = 8192;

}  // namespace

Stream::Stream(int descriptor) : descriptor_(descriptor) {}

Stream::~Stream() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

void Stream::shut_down() {
  if (!shut_.exchange(true)) ::shutdown(descriptor_, SHUT_RDWR);
}

ReadEnd Stream::fill(std::optional<Clock::time_point> deadline) {
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
  for (;;) {
    if (shut_) return ReadEnd::end;
    int wait_ms = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return ReadEnd::timeout;
      wait_ms = static_cast<int>(std::min<long long>(left, INT_MAX));
    }
    pollfd entry{.fd = descriptor_, .events = POLLIN, .revents = 0};
    int ready = ::poll(&entry, 1, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return ReadEnd::failed;
    }
    if (ready == 0) continue;  // the deadline check above ends the wait
    char chunk[kBufferSize];
    ssize_t count = ::recv(descriptor_, chunk, sizeof chunk, 0);
    if (count < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return ReadEnd::failed;
    }
    if (count == 0) return ReadEnd::end;
    buffer_.append(chunk, static_cast<std::size_t>(count));
    return ReadEnd::complete;
  }
}

ReadEnd Stream::read_line(std::string& line, std::size_t limit,
                          std::optional<Clock::time_point> deadline) {
  std::size_t taken = 0;
  for (;;) {
    std::string_view ready(buffer_.data() + start_, buffer_.size() - start_);
    std::size_t room = limit - taken;
    std::size_t feed = ready.substr(0, room).find('\n');
    if (feed != std::string_view::npos) {
      line.append(ready.substr(0, feed + 1));
      start_ += feed + 1;
      return ReadEnd::complete;
    }
    std::size_t part = std::min(ready.size(), room);
    line.append(ready.substr(0, part));
    start_ += part;
    taken += part;
    if (taken >= limit) return ReadEnd::limit;
    if (auto end = fill(deadline); end != ReadEnd::complete) return end;
  }
}

ReadEnd Stream::read_exact(std::string& out, std::size_t count,
                           std::optional<Clock::time_point> deadline) {
  for (;;) {
    std::size_t part = std::min(count, buffer_.size() - start_);
    out.append(buffer_, start_, part);
    start_ += part;
    count -= part;
    if (count == 0) return ReadEnd::complete;
    if (auto end = fill(deadline); end != ReadEnd::complete) return end;
  }
}

bool Stream::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    if (shut_) return false;
    ssize_t count = ::send(descriptor_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(count));
  }
  return true;
}

Result<std::unique_ptr<Listener>> Listener::bind_loopback(std::uint16_t port) {
  namespace asio = boost::asio;
  using asio::ip::tcp;
  asio::io_context context;
  tcp::acceptor acceptor(context);
  boost::system::error_code error;
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  acceptor.open(endpoint.protocol(), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  std::uint16_t bound = 0;
  if (!error) bound = acceptor.local_endpoint(error).port();
  if (error)
    return std::unexpected(
        "The screen tools could not listen on this computer: " + error.message() + ".");
  int descriptor = acceptor.release(error);
  if (error)
    return std::unexpected(
        "The screen tools could not listen on this computer: " + error.message() + ".");
  return std::unique_ptr<Listener>(new Listener(descriptor, bound));
}

Listener::~Listener() { ::close(descriptor_); }

std::unique_ptr<Stream> Listener::accept() {
  for (;;) {
    if (shut_) return nullptr;
    int connection = ::accept4(descriptor_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection >= 0) {
      // A connection that raced with the shut-down is not served.
      if (shut_) {
        ::close(connection);
        return nullptr;
      }
      return std::make_unique<Stream>(connection);
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    // Out of descriptors for a moment: a short pause rather than a spin.
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      ::poll(nullptr, 0, 50);
      continue;
    }
    return nullptr;
  }
}

void Listener::shut_down() {
  // Shutting a listening socket down takes it out of the listening state on
  // Linux (new attempts are refused) and wakes a blocked accept with an
  // error. The descriptor itself is closed only when the listener goes, so a
  // new socket can never take its number while another thread still uses it.
  if (!shut_.exchange(true)) ::shutdown(descriptor_, SHUT_RDWR);
}

bool Crew::spawn(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    if (ended_) return false;
    ++threads_;
  }
  auto finish = [this] {
    std::lock_guard lock(mutex_);
    --threads_;
    idle_.notify_all();
  };
  try {
    // The work holds whatever keeps the crew alive; it is destroyed only
    // after the count went down, together with this thread's function.
    std::thread([work = std::move(work), finish]() mutable {
      work();
      finish();
    }).detach();
  } catch (const std::system_error&) {
    finish();
    return false;
  }
  return true;
}

bool Crew::admit(const std::shared_ptr<Stream>& stream) {
  std::shared_ptr<Stream> pushed_out;
  {
    std::lock_guard lock(mutex_);
    if (ended_) {
      stream->shut_down();
      return false;
    }
    open_.insert(stream);
    std::erase_if(waiting_, [](const auto& entry) { return entry.expired(); });
    if (waiting_.size() >= max_waiting_) {
      pushed_out = waiting_.front().lock();
      waiting_.pop_front();
    }
    waiting_.push_back(stream);
  }
  if (pushed_out) pushed_out->shut_down();
  return true;
}

void Crew::settle(const std::shared_ptr<Stream>& stream) {
  std::lock_guard lock(mutex_);
  std::erase_if(waiting_, [&](const auto& entry) {
    auto held = entry.lock();
    return !held || held == stream;
  });
}

void Crew::release(const std::shared_ptr<Stream>& stream) {
  settle(stream);
  std::lock_guard lock(mutex_);
  open_.erase(stream);
}

void Crew::end() {
  std::set<std::shared_ptr<Stream>> open;
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    open = open_;
  }
  for (const auto& stream : open) stream->shut_down();
}

bool Crew::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

bool Crew::wait_idle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, timeout, [&] { return threads_ == 0; });
}

bool same_secret(std::string_view expected, std::string_view given) {
  // The length of the token is no secret (it is always 64); its bytes are.
  if (expected.size() != given.size()) return false;
  return CRYPTO_memcmp(expected.data(), given.data(), expected.size()) == 0;
}

}  // namespace control::net
