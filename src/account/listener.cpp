// Plain POSIX sockets: one poll loop watches the non-blocking listening
// socket, every open visit and an eventfd that wakes the wait when the
// sign-in is cancelled. Each visit has its own deadline.
#include "account/listener.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include "account/oauth.h"
#include "base/text.h"

namespace account::oauth {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kRequestLimit = 16384;
constexpr std::size_t kReadPiece = 2048;
// Visits held open at once in each of two groups: those that have sent
// nothing yet and those that have.
constexpr std::size_t kVisitLimit = 64;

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

int milliseconds_until(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(std::min<long long>(left.count(), 1 << 30));
}

// The first query pair named `name`, form-decoded.
std::optional<std::string> query_value(std::string_view query, std::string_view name) {
  while (true) {
    std::size_t end = query.find('&');
    std::string_view pair = query.substr(0, end);
    if (!pair.empty()) {
      std::size_t equals = pair.find('=');
      std::string key = base::text::form_decode(pair.substr(0, equals));
      if (key == name)
        return equals == std::string_view::npos ? std::string()
                                                : base::text::form_decode(pair.substr(equals + 1));
    }
    if (end == std::string_view::npos) return std::nullopt;
    query.remove_prefix(end + 1);
  }
}

// One visit, from its connection until its reply is sent. Visits are served
// by the waiting loop itself, so a visit costs a descriptor and a buffer, not
// a thread.
struct Open {
  int fd = -1;
  Clock::time_point deadline;  // for the request; the reply gets 5 s more
  std::string received;
  bool judged = false;  // the request is read and `reply` holds the answer
  std::string reply;
  std::size_t sent = 0;

  explicit Open(int connection, Clock::time_point until) : fd(connection), deadline(until) {}
  Open(Open&& other) noexcept
      : fd(std::exchange(other.fd, -1)),
        deadline(other.deadline),
        received(std::move(other.received)),
        judged(other.judged),
        reply(std::move(other.reply)),
        sent(other.sent) {}
  Open& operator=(Open&& other) noexcept {
    std::swap(fd, other.fd);
    deadline = other.deadline;
    received = std::move(other.received);
    judged = other.judged;
    reply = std::move(other.reply);
    sent = other.sent;
    return *this;
  }
  ~Open() {
    if (fd >= 0) ::close(fd);
  }
  Clock::time_point ends() const { return judged ? deadline + std::chrono::seconds(5) : deadline; }
  // Whether the visit has sent anything yet.
  bool spoke() const { return judged || !received.empty(); }
};

// Reads what the connection has without waiting. True once the request is
// complete for our purpose: its head has ended, it reached the size limit,
// or the client stopped sending.
bool read_more(Open& open) {
  for (;;) {
    if (open.received.find("\r\n\r\n") != std::string::npos ||
        open.received.size() >= kRequestLimit)
      return true;
    char piece[kReadPiece];
    ssize_t count = ::recv(open.fd, piece, sizeof piece, 0);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    if (count <= 0) return true;
    open.received.append(piece, static_cast<std::size_t>(count));
  }
}

// Sends what the socket takes now. True once the whole reply is out or the
// connection failed.
bool send_more(Open& open) {
  while (open.sent < open.reply.size()) {
    ssize_t count =
        ::send(open.fd, open.reply.data() + open.sent, open.reply.size() - open.sent, MSG_NOSIGNAL);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    if (count <= 0) return true;
    open.sent += static_cast<std::size_t>(count);
  }
  return true;
}

// Sends the rest of a reply, waiting at most until its time runs out.
void finish_reply(Open& open) {
  while (!send_more(open)) {
    int left = milliseconds_until(open.ends());
    if (left == 0) return;
    pollfd ready{.fd = open.fd, .events = POLLOUT, .revents = 0};
    if (::poll(&ready, 1, left) < 0 && errno != EINTR) return;
  }
  ::shutdown(open.fd, SHUT_WR);
}

// Reads what a visit has sent, or sends what it can of its reply. True once
// the visit is over; the first code or failure ends the wait through
// `ended`.
bool serve(Open& visit, const std::string& state, std::optional<Result<std::string>>& ended) {
  if (!visit.judged) {
    if (!read_more(visit)) return false;
    Visit result = read_visit(base::text::valid_utf8(visit.received), state);
    visit.judged = true;
    visit.received.clear();
    visit.reply = reply_for(result);
    if (result.kind != Visit::Kind::kNothing) {
      finish_reply(visit);
      ended = result.kind == Visit::Kind::kCode ? Result<std::string>(result.text)
                                                : Result<std::string>(fail(result.text));
      return true;
    }
  }
  if (!send_more(visit)) return false;
  ::shutdown(visit.fd, SHUT_WR);
  return true;
}

// Keeps at most kVisitLimit visits that have sent something: the one that
// has had its place longest goes, one already answered before one still
// sending its request. Only a visit that has spoken makes another go.
void limit_speakers(std::deque<Open>& open) {
  auto speaking = static_cast<std::size_t>(
      std::count_if(open.begin(), open.end(), [](const Open& visit) { return visit.spoke(); }));
  for (; speaking > kVisitLimit; --speaking) {
    auto answered =
        std::find_if(open.begin(), open.end(), [](const Open& visit) { return visit.judged; });
    open.erase(answered != open.end()
                   ? answered
                   : std::find_if(open.begin(), open.end(),
                                  [](const Open& visit) { return visit.spoke(); }));
  }
}

// Gives a new visit, already read once, its place. One that has sent
// nothing takes the place of the visit that has waited longest without
// sending anything, which is read once more first: its request may have
// come meanwhile, and then it stays and the next such visit goes. So a
// flood of connections that say nothing only ever pushes out its own kind,
// and the browser's return, however it is timed among them, is read before
// it could be pushed out.
void admit(std::deque<Open>& open, Open newcomer, const std::string& state,
           std::optional<Result<std::string>>& ended) {
  if (!newcomer.spoke()) {
    auto silent = static_cast<std::size_t>(
        std::count_if(open.begin(), open.end(), [](const Open& visit) { return !visit.spoke(); }));
    for (auto visit = open.begin(); silent >= kVisitLimit && visit != open.end();) {
      if (visit->spoke()) {
        ++visit;
        continue;
      }
      bool over = serve(*visit, state, ended);
      if (ended) return;
      if (over || !visit->spoke()) {
        open.erase(visit);
        break;
      }
      --silent;
      ++visit;
    }
  }
  open.push_back(std::move(newcomer));
  limit_speakers(open);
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
      ::listen(fd, SOMAXCONN) != 0) {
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
  Wakeup wakeup;
  std::stop_callback wake_on_cancel(cancel.token(), [&wakeup] { wakeup.poke(); });
  std::deque<Open> open;  // in the order they came
  std::vector<pollfd> ready;

  for (;;) {
    if (cancel.cancelled()) return fail("Sign-in was cancelled.");
    auto now = Clock::now();
    if (now >= deadline) return fail("Sign-in took too long. Try again.");

    // Visits whose time is up: unanswered, or with their reply half sent.
    std::erase_if(open, [now](const Open& visit) { return visit.ends() <= now; });

    Clock::time_point wake_at = deadline;
    ready.assign({{.fd = listener.fd(), .events = POLLIN, .revents = 0},
                  {.fd = wakeup.fd(), .events = POLLIN, .revents = 0}});
    for (const Open& visit : open) {
      ready.push_back({.fd = visit.fd,
                       .events = static_cast<short>(visit.judged ? POLLOUT : POLLIN),
                       .revents = 0});
      wake_at = std::min(wake_at, visit.ends());
    }
    int waited = ::poll(ready.data(), ready.size(), milliseconds_until(wake_at));
    if (waited < 0 && errno != EINTR) return fail(std::string(std::strerror(errno)));
    if (waited <= 0) continue;
    if (ready[1].revents) wakeup.drain();

    // Serve the visits that are ready; the first code or failure ends the wait.
    std::optional<Result<std::string>> ended;
    std::size_t index = 2;
    for (auto visit = open.begin(); visit != open.end(); ++index) {
      if (ready[index].revents != 0 && serve(*visit, state, ended)) {
        if (ended) return *ended;
        visit = open.erase(visit);
      } else {
        ++visit;
      }
    }
    limit_speakers(open);

    if (!(ready[0].revents & POLLIN)) continue;
    // A bounded number each round, so a flood of connections never keeps the
    // cancel, the deadline or the visits already open waiting.
    for (std::size_t accepted = 0; accepted < kVisitLimit; ++accepted) {
      int connection = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (connection < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        return fail(std::string(std::strerror(errno)));
      }
      // Read before anything else: a browser sends its request with the
      // connection, and once read it is never pushed out by a silent one.
      Open newcomer(connection, Clock::now() + visit_limit);
      if (serve(newcomer, state, ended)) {
        if (ended) return *ended;
        continue;
      }
      admit(open, std::move(newcomer), state, ended);
      if (ended) return *ended;
    }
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
