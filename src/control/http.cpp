// The HTTP transport: an accepting thread and a thread per connection. The
// head of each request is read line by line under one byte budget, so that
// every rule (the token, the host, the body's length) is judged before a
// single body byte is read; anything malformed closes the connection
// without a response.
#include "control/http.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "base/text.h"

namespace control::http {

namespace {

using namespace std::chrono_literals;

constexpr auto kLineTime = 30s;
// Connections that have not yet sent an authorised request, at once; a
// newcomer beyond these pushes out the one that has waited longest.
constexpr std::size_t kMaxWaiting = 64;

// An unsigned decimal number with an optional leading plus sign.
std::optional<std::uint64_t> parse_length(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (value > (UINT64_MAX - 9) / 10) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// 127.0.0.1 or localhost, with or without a port: the names a client on
// this computer (or at the far end of the tunnel) uses. Any other name is a
// page that had its own name resolved to this computer.
bool is_loopback_host(std::string_view value) {
  std::string host = base::text::lower_ascii(value);
  if (auto colon = host.rfind(':'); colon != std::string::npos) {
    std::string_view port = std::string_view(host).substr(colon + 1);
    if (port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    host.resize(colon);
  }
  return host == "127.0.0.1" || host == "localhost";
}

struct Request {
  std::string method;
  std::string body;
  bool authorised = false;
  bool forbidden = false;  // an Origin header, or a Host that is not this computer
};

enum class LineWait { none, bounded };

// One request, or nothing when the connection is to close without a
// response. `first_line` bounds the wait for the request line.
std::optional<Request> read_request(net::Stream& stream, std::string_view token,
                                    LineWait first_line) {
  std::size_t budget = kMaxHead;
  std::string line;
  auto next_line = [&](std::optional<net::Clock::time_point> deadline) {
    line.clear();
    auto end = stream.read_line(line, budget, deadline);
    budget -= std::min(budget, line.size());
    return end == net::ReadEnd::complete && base::text::is_valid_utf8(line);
  };

  Request request;
  if (!next_line(first_line == LineWait::bounded ? std::optional(net::Clock::now() + kLineTime)
                                                 : std::nullopt))
    return std::nullopt;
  std::string_view request_line = base::text::trim_ascii(line);
  request.method = request_line.substr(0, request_line.find_first_of(" \t"));
  if (request.method.empty()) return std::nullopt;

  std::uint64_t length = 0;
  bool has_host = false;
  for (;;) {
    if (!next_line(net::Clock::now() + kLineTime)) return std::nullopt;
    std::string_view header = base::text::trim_ascii_end(line);
    if (header.empty()) break;
    auto colon = header.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string name = base::text::lower_ascii(header.substr(0, colon));
    std::string_view value = base::text::trim_http(header.substr(colon + 1));
    if (name == "authorization") {
      request.authorised =
          value.starts_with("Bearer ") &&
          net::same_secret(token, value.substr(std::string_view("Bearer ").size()));
    } else if (name == "content-length") {
      auto parsed = parse_length(value);
      if (!parsed) return std::nullopt;
      length = *parsed;
    } else if (name == "transfer-encoding") {
      return std::nullopt;
    } else if (name == "origin") {
      request.forbidden = true;
    } else if (name == "host") {
      has_host = true;
      if (!is_loopback_host(value)) request.forbidden = true;
    }
  }
  if (!has_host) request.forbidden = true;
  if (request.forbidden || !request.authorised) return request;

  if (length > kMaxBody) return std::nullopt;
  request.body.reserve(static_cast<std::size_t>(length));
  if (stream.read_exact(request.body, static_cast<std::size_t>(length),
                        net::Clock::now() + kLineTime) != net::ReadEnd::complete)
    return std::nullopt;
  return request;
}

std::string response(std::string_view status, std::string_view body, bool keep_alive) {
  std::string out = "HTTP/1.1 ";
  out.append(status).append("\r\n");
  if (!body.empty()) out.append("content-type: application/json\r\n");
  out.append("content-length: ").append(std::to_string(body.size())).append("\r\n");
  out.append("connection: ").append(keep_alive ? "keep-alive" : "close").append("\r\n\r\n");
  out.append(body);
  return out;
}

// The handler runs for one caller at a time, in the order the callers
// asked; a caller still waiting when the server ends gives up.
class CallQueue {
 public:
  bool enter(std::uint64_t caller, const net::Crew& crew) {
    std::unique_lock lock(mutex_);
    waiting_.push_back(caller);
    for (;;) {
      if (waiting_.front() == caller) return true;
      if (crew.ended()) {
        std::erase(waiting_, caller);
        turn_.notify_all();
        return false;
      }
      turn_.wait_for(lock, 200ms);
    }
  }
  void leave() {
    std::lock_guard lock(mutex_);
    waiting_.pop_front();
    turn_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable turn_;
  std::deque<std::uint64_t> waiting_;
};

}  // namespace

struct Server::Shared {
  Shared(std::unique_ptr<net::Listener> listener_in, std::string token_in, mcp::Handler handler_in)
      : listener(std::move(listener_in)),
        token(std::move(token_in)),
        handler(std::move(handler_in)) {}

  std::unique_ptr<net::Listener> listener;
  const std::string token;
  const mcp::Handler handler;
  net::Crew crew{kMaxWaiting};
  CallQueue calls;
  std::mutex mutex;
  std::size_t counted = 0;        // connections that sent an authorised request
  std::uint64_t next_caller = 0;  // under `mutex`
};

namespace {

using Shared = Server::Shared;

// Answers the response to an authorised request.
std::string serve_request(Shared& shared, const Request& request, std::uint64_t caller) {
  if (request.method != "POST") return response("405 Method Not Allowed", {}, true);
  auto message = base::json::parse_strict(request.body);
  if (!message) return response("400 Bad Request", {}, true);
  if (!shared.calls.enter(caller, shared.crew)) return {};
  std::optional<mcp::Json> reply;
  {
    struct Leave {
      CallQueue& calls;
      ~Leave() { calls.leave(); }
    } leave{shared.calls};
    reply = shared.handler(*message);
  }
  if (!reply) return response("202 Accepted", {}, true);
  return response("200 OK", mcp::reply_text(*reply, request.body), true);
}

void run_connection(const std::shared_ptr<Shared>& shared,
                    const std::shared_ptr<net::Stream>& stream) {
  bool counted = false;
  std::uint64_t caller = 0;
  for (;;) {
    auto request =
        read_request(*stream, shared->token, counted ? LineWait::none : LineWait::bounded);
    if (!request) break;
    if (request->forbidden) {
      stream->write_all(response("403 Forbidden", {}, false));
      break;
    }
    if (!request->authorised) {
      stream->write_all(response("401 Unauthorized", {}, false));
      break;
    }
    if (!counted) {
      std::lock_guard lock(shared->mutex);
      if (shared->counted >= kMaxConnections) break;
      ++shared->counted;
      counted = true;
      caller = shared->next_caller++;
      shared->crew.settle(stream);
    }
    std::string out = serve_request(*shared, *request, caller);
    if (out.empty() || !stream->write_all(out)) break;
  }
  stream->shut_down();
  shared->crew.release(stream);
  if (counted) {
    std::lock_guard lock(shared->mutex);
    --shared->counted;
  }
}

void accept_connections(const std::shared_ptr<Shared>& shared) {
  while (auto accepted = shared->listener->accept()) {
    std::shared_ptr<net::Stream> stream(std::move(accepted));
    if (!shared->crew.admit(stream)) break;
    if (!shared->crew.spawn([shared, stream] { run_connection(shared, stream); })) {
      stream->shut_down();
      shared->crew.release(stream);
    }
  }
}

}  // namespace

Server::Server(std::unique_ptr<net::Listener> listener, std::string token, mcp::Handler handler)
    : shared_(std::make_shared<Shared>(std::move(listener), std::move(token), std::move(handler))) {
  shared_->crew.spawn([shared = shared_] { accept_connections(shared); });
}

Server::~Server() { end(); }

void Server::end() {
  shared_->crew.end();
  shared_->listener->shut_down();
  shared_->crew.wait_idle(std::chrono::seconds(2));
}

}  // namespace control::http
