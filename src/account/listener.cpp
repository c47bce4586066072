// Plain POSIX sockets: a non-blocking listening socket polled together with
// an eventfd that wakes the wait when a visit has a result or the sign-in is
// cancelled. Visits run on the worker pool, each with its own deadline.
#include "account/listener.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <stop_token>

#include "account/oauth.h"
#include "base/pool.h"

namespace account::oauth {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kRequestLimit = 16384;
constexpr std::size_t kReadPiece = 2048;
// Visits served at once; a flood of idle connections beyond this is closed
// unanswered instead of tying up a thread each.
constexpr int kVisitLimit = 64;

std::string port_sentence(std::uint16_t port) {
  return fmt::format(
      "Port {} on this computer is in use. Close the program using it, then try again.", port);
}

// An eventfd that any thread may poke to wake the waiting loop.
class Wakeup {
 public:
  Wakeup() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Wakeup() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  void poke() const {
    std::uint64_t one = 1;
    (void)!::write(fd_, &one, sizeof one);
  }
  void drain() const {
    std::uint64_t count = 0;
    (void)!::read(fd_, &count, sizeof count);
  }

 private:
  int fd_;
};

// What the waiting loop and its visits share; visits may outlive the loop.
struct Shared {
  base::Channel<Visit> results{1};
  Wakeup wakeup;
  std::atomic<int> visits{0};
};

int milliseconds_until(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(std::min<long long>(left.count(), 1 << 30));
}

// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto byte = static_cast<unsigned char>(bytes[i]);
    std::size_t length = byte < 0x80           ? 1
                         : (byte >> 5) == 0x6  ? 2
                         : (byte >> 4) == 0xE  ? 3
                         : (byte >> 3) == 0x1E ? 4
                                               : 0;
    bool valid = length > 0 && i + length <= bytes.size();
    for (std::size_t k = 1; valid && k < length; ++k)
      valid = (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
    if (valid && length > 1) {
      std::uint32_t code = byte & (0xFF >> (length + 1));
      for (std::size_t k = 1; k < length; ++k)
        code = (code << 6) | (static_cast<unsigned char>(bytes[i + k]) & 0x3F);
      valid = !((length == 2 && code < 0x80) || (length == 3 && code < 0x800) ||
                (length == 4 && (code < 0x10000 || code > 0x10FFFF)) ||
                (code >= 0xD800 && code <= 0xDFFF));
    }
    if (!valid) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(bytes.substr(i, length));
    i += length;
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding: "+" is a space, "%XX" a byte; a lone "%" stays as it is.
std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The first query pair named `name`, form-decoded.
std::optional<std::string> query_value(std::string_view query, std::string_view name) {
  while (true) {
    std::size_t end = query.find('&');
    std::string_view pair = query.substr(0, end);
    if (!pair.empty()) {
      std::size_t equals = pair.find('=');
      std::string key = form_decode(pair.substr(0, equals));
      if (key == name)
        return equals == std::string_view::npos ? std::string()
                                                : form_decode(pair.substr(equals + 1));
    }
    if (end == std::string_view::npos) return std::nullopt;
    query.remove_prefix(end + 1);
  }
}

// One visit: read the request within the limit, answer it, hand the result on.
void answer(int connection, std::shared_ptr<Shared> shared, std::string state,
            std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  std::string received;
  bool in_time = true;
  for (;;) {
    if (received.find("\r\n\r\n") != std::string::npos || received.size() >= kRequestLimit) break;
    pollfd ready{.fd = connection, .events = POLLIN, .revents = 0};
    int waited = ::poll(&ready, 1, milliseconds_until(deadline));
    if (waited < 0 && errno == EINTR) continue;
    if (waited == 0) {
      in_time = false;
      break;
    }
    if (waited < 0) break;
    char piece[kReadPiece];
    ssize_t count = ::recv(connection, piece, sizeof piece, 0);
    if (count < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (count <= 0) break;
    received.append(piece, static_cast<std::size_t>(count));
  }
  if (!in_time) {
    ::close(connection);
    --shared->visits;
    return;
  }
  Visit visit = read_visit(lossy_utf8(received), state);
  std::string reply = reply_for(visit);
  std::size_t sent = 0;
  while (sent < reply.size() && Clock::now() < deadline + std::chrono::seconds(5)) {
    ssize_t count = ::send(connection, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0 && errno == EAGAIN) {
      pollfd ready{.fd = connection, .events = POLLOUT, .revents = 0};
      ::poll(&ready, 1, 1000);
      continue;
    }
    if (count <= 0) break;
    sent += static_cast<std::size_t>(count);
  }
  ::shutdown(connection, SHUT_WR);
  ::close(connection);
  if (visit.kind != Visit::Kind::kNothing && shared->results.send(std::move(visit)))
    shared->wakeup.poke();
  --shared->visits;
}

}  // namespace

Result<std::unique_ptr<Listener>> Listener::bind(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(port_sentence(port));
  // Lets a new sign-in bind while connections of an earlier one linger in
  // TIME_WAIT; a port another program listens on still refuses the bind.
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 16) != 0) {
    ::close(fd);
    return fail(port_sentence(port));
  }
  return std::unique_ptr<Listener>(new Listener(fd));
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::uint16_t> Listener::local_port() const {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return fail(std::string(std::strerror(errno)));
  return ntohs(address.sin_port);
}

Result<std::string> returned(Listener& listener, const std::string& state,
                             std::chrono::steady_clock::time_point deadline,
                             const base::CancelToken& cancel,
                             std::chrono::milliseconds visit_limit) {
  auto shared = std::make_shared<Shared>();
  // Visits that finish after the wait has ended find the channel closed and
  // drop what they send.
  struct CloseAtEnd {
    std::shared_ptr<Shared> shared;
    ~CloseAtEnd() { shared->results.close(); }
  } close_at_end{shared};
  std::stop_callback wake_on_cancel(cancel.token(), [shared] { shared->wakeup.poke(); });

  for (;;) {
    if (cancel.cancelled()) return fail("Sign-in was cancelled.");
    if (auto visit = shared->results.receive(std::chrono::milliseconds(0))) {
      if (visit->kind == Visit::Kind::kCode) return visit->text;
      return fail(visit->text);
    }
    if (Clock::now() >= deadline) return fail("Sign-in took too long. Try again.");

    pollfd ready[2] = {{.fd = listener.fd(), .events = POLLIN, .revents = 0},
                       {.fd = shared->wakeup.fd(), .events = POLLIN, .revents = 0}};
    int waited = ::poll(ready, 2, milliseconds_until(deadline));
    if (waited < 0 && errno != EINTR) return fail(std::string(std::strerror(errno)));
    if (waited <= 0) continue;
    if (ready[1].revents) shared->wakeup.drain();
    if (!(ready[0].revents & POLLIN)) continue;

    int connection = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) {
      if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
      return fail(std::string(std::strerror(errno)));
    }
    if (shared->visits.load() >= kVisitLimit) {
      ::close(connection);
      continue;
    }
    ++shared->visits;
    base::spawn([connection, shared, state, visit_limit] {
      answer(connection, shared, state, visit_limit);
    });
  }
}

Visit read_visit(std::string_view request, std::string_view expected_state) {
  Visit nothing;
  std::string_view line = request.substr(0, request.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);

  std::size_t first_space = line.find(' ');
  if (first_space == std::string_view::npos || line.substr(0, first_space) != "GET") return nothing;
  std::string_view rest = line.substr(first_space + 1);
  std::string_view target = rest.substr(0, rest.find(' '));

  // The target as the browser sends it for our own origin: an absolute path,
  // an optional query, an optional fragment (which browsers do not send).
  if (!target.starts_with('/')) return nothing;
  target = target.substr(0, target.find('#'));
  std::size_t question = target.find('?');
  if (target.substr(0, question) != "/callback") return nothing;
  std::string_view query =
      question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
  auto state = query_value(query, "state");
  if (!state || !equal_in_constant_time(*state, expected_state)) return nothing;
  if (auto error = query_value(query, "error")) {
    if (*error == "access_denied")
      return Visit{Visit::Kind::kFailure, "Sign-in was cancelled in the browser."};
    return Visit{Visit::Kind::kFailure, "Clerk could not sign you in. Try again."};
  }
  if (auto code = query_value(query, "code")) return Visit{Visit::Kind::kCode, *code};
  return nothing;
}

std::string reply_for(const Visit& visit) {
  std::string_view status = "200 OK", heading, sentence;
  switch (visit.kind) {
    case Visit::Kind::kCode:
      heading = "You're signed in";
      sentence = "Close this tab and go back to Tarvik.";
      break;
    case Visit::Kind::kFailure:
      heading = "Not signed in";
      sentence = "Close this tab and try again from Tarvik.";
      break;
    case Visit::Kind::kNothing:
      status = "404 Not Found";
      heading = "Nothing here";
      sentence = "";
      break;
  }
  std::string page = fmt::format(
      "<!doctype html><html lang=\"en\"><meta charset=\"utf-8\"><title>Tarvik</title>"
      "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">"
      "<body style=\"font:16px system-ui;display:grid;place-items:center;min-height:90vh;"
      "margin:0;background:#0d1b26;color:#fff;text-align:center\"><div><h1>{}</h1><p>{}</p>"
      "</div>",
      heading, sentence);
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\n"
      "Cache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\n\r\n{}",
      status, page.size(), page);
}

}  // namespace account::oauth
