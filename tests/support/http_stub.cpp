#include "support/http_stub.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace support {

namespace {

constexpr std::size_t kMaxHead = 64 * 1024;
constexpr std::size_t kMaxBody = 64u << 20;
// A connection that sends nothing for this long is dropped.
constexpr auto kIdleConnection = 30s;
constexpr auto kSlice = 20ms;

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// Reads from a socket in slices so a stopping stub is noticed.
class Reader {
 public:
  Reader(int fd, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {}

  // Reads more bytes into the buffer; false on close, error, stop or idle.
  bool more() {
    auto deadline = std::chrono::steady_clock::now() + kIdleConnection;
    while (!stopping_) {
      pollfd p{fd_, POLLIN, 0};
      int ready = ::poll(&p, 1, static_cast<int>(kSlice.count()));
      if (ready < 0 && errno != EINTR) return false;
      if (ready > 0) {
        char chunk[16384];
        ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
        if (got <= 0) return false;
        buffer_.append(chunk, static_cast<std::size_t>(got));
        return true;
      }
      if (std::chrono::steady_clock::now() > deadline) return false;
    }
    return false;
  }
  // The bytes up to (without) `delimiter`, consumed with it.
  std::optional<std::string> until(std::string_view delimiter, std::size_t limit) {
    for (;;) {
      auto at = buffer_.find(delimiter);
      if (at != std::string::npos) {
        std::string out = buffer_.substr(0, at);
        buffer_.erase(0, at + delimiter.size());
        return out;
      }
      if (buffer_.size() > limit || !more()) return std::nullopt;
    }
  }
  std::optional<std::string> exactly(std::size_t count) {
    while (buffer_.size() < count)
      if (!more()) return std::nullopt;
    std::string out = buffer_.substr(0, count);
    buffer_.erase(0, count);
    return out;
  }
  bool empty() const { return buffer_.empty(); }

 private:
  int fd_;
  const std::atomic<bool>& stopping_;
  std::string buffer_;
};

std::optional<StubRequest> read_request(Reader& in) {
  auto head = in.until("\r\n\r\n", kMaxHead);
  if (!head) return std::nullopt;
  StubRequest request;
  std::string_view rest(*head);
  auto line_end = rest.find("\r\n");
  std::string_view first = rest.substr(0, line_end);
  rest = line_end == std::string_view::npos ? std::string_view() : rest.substr(line_end + 2);
  auto s1 = first.find(' ');
  auto s2 = first.rfind(' ');
  if (s1 == std::string_view::npos || s2 == s1) return std::nullopt;
  request.method = std::string(first.substr(0, s1));
  request.target = std::string(first.substr(s1 + 1, s2 - s1 - 1));
  while (!rest.empty()) {
    auto end = rest.find("\r\n");
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    request.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                 std::string(trim(line.substr(colon + 1))));
  }
  auto encoding = request.header("Transfer-Encoding");
  if (encoding && iequals(*encoding, "chunked")) {
    for (;;) {
      auto size_line = in.until("\r\n", 1024);
      if (!size_line) return std::nullopt;
      std::size_t size = std::strtoul(size_line->c_str(), nullptr, 16);
      if (request.body.size() + size > kMaxBody) return std::nullopt;
      if (size == 0) {
        // Trailers, up to the empty line.
        for (;;) {
          auto trailer = in.until("\r\n", kMaxHead);
          if (!trailer) return std::nullopt;
          if (trailer->empty()) break;
        }
        break;
      }
      auto data = in.exactly(size + 2);
      if (!data) return std::nullopt;
      request.body.append(*data, 0, size);
    }
  } else if (auto length = request.header("Content-Length")) {
    std::size_t size = std::strtoul(length->c_str(), nullptr, 10);
    if (size > kMaxBody) return std::nullopt;
    auto data = in.exactly(size);
    if (!data) return std::nullopt;
    request.body = std::move(*data);
  }
  return request;
}

}  // namespace

std::optional<std::string> StubRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (iequals(key, name)) return value;
  return std::nullopt;
}

std::string StubRequest::path() const { return target.substr(0, target.find('?')); }

std::string StubRequest::query() const {
  auto at = target.find('?');
  return at == std::string::npos ? std::string() : target.substr(at + 1);
}

// ---- StubWriter

bool StubWriter::send_all(std::string_view bytes) {
  if (closed_) return false;
  wrote_ = true;
  while (!bytes.empty()) {
    ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) {
      closed_ = true;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

std::string StubWriter::head(int status, const StubHeaders& headers, std::string_view framing) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status, reason(status));
  bool typed = false;
  for (const auto& [name, value] : headers) {
    typed = typed || iequals(name, "Content-Type");
    out += fmt::format("{}: {}\r\n", name, value);
  }
  if (!typed) out += "Content-Type: text/plain; charset=utf-8\r\n";
  out += framing;
  out += "\r\n";
  return out;
}

void StubWriter::reply(int status, std::string_view body, StubHeaders headers) {
  std::string out = head(status, headers, fmt::format("Content-Length: {}\r\n", body.size()));
  out += body;
  send_all(out);
}

void StubWriter::json(int status, std::string_view body, StubHeaders headers) {
  headers.emplace_back("Content-Type", "application/json");
  reply(status, body, std::move(headers));
}

bool StubWriter::start_chunked(int status, StubHeaders headers) {
  chunked_open_ = true;
  return send_all(head(status, headers, "Transfer-Encoding: chunked\r\n"));
}

bool StubWriter::chunk(std::string_view data) {
  if (data.empty()) return !closed_;  // an empty chunk would end the body
  return send_all(fmt::format("{:x}\r\n{}\r\n", data.size(), data));
}

bool StubWriter::end_chunked() {
  chunked_open_ = false;
  return send_all("0\r\n\r\n");
}

bool StubWriter::raw(std::string_view bytes) { return send_all(bytes); }

void StubWriter::pause(std::chrono::milliseconds time) { stub_.sleep(time); }

void StubWriter::hold(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!stub_.stopping_ && !closed_ && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd_, POLLIN | POLLRDHUP, 0};
    int ready = ::poll(&p, 1, static_cast<int>(kSlice.count()));
    if (ready > 0) {
      char scrap[4096];
      if ((p.revents & (POLLRDHUP | POLLHUP | POLLERR)) || ::recv(fd_, scrap, sizeof scrap, 0) <= 0)
        break;
    }
  }
  close();
}

void StubWriter::close() {
  if (closed_) return;
  closed_ = true;
  wrote_ = true;
  ::shutdown(fd_, SHUT_RDWR);
}

// ---- HttpStub

HttpStub::HttpStub(int port) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw std::runtime_error("stub: no socket");
  int yes = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 128) != 0) {
    ::close(listener_);
    throw std::runtime_error("stub: cannot listen on 127.0.0.1:" + std::to_string(port));
  }
  socklen_t length = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

HttpStub::~HttpStub() {
  stop();
  ::close(listener_);
}

void HttpStub::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (auto& c : connections_)
      if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
  }
  changed_.notify_all();
  if (acceptor_.joinable()) acceptor_.join();
  reap(true);
}

std::string HttpStub::base_url() const { return fmt::format("http://127.0.0.1:{}", port_); }

void HttpStub::on(std::string method, std::string path, StubHandler handler) {
  std::lock_guard lock(mutex_);
  auto key = std::make_pair(std::move(method), std::move(path));
  for (auto& route : routes_)
    if (route.first == key) {
      route.second = std::move(handler);
      return;
    }
  routes_.emplace_back(std::move(key), std::move(handler));
}

void HttpStub::otherwise(StubHandler handler) {
  std::lock_guard lock(mutex_);
  fallback_ = std::move(handler);
}

std::vector<StubRequest> HttpStub::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool HttpStub::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

bool HttpStub::sleep(std::chrono::milliseconds time) {
  std::unique_lock lock(mutex_);
  return !changed_.wait_for(lock, time, [&] { return stopping_.load(); });
}

StubHandler HttpStub::handler_for(const StubRequest& request) {
  std::lock_guard lock(mutex_);
  std::string path = request.path();
  for (const auto& [key, handler] : routes_)
    if (key.first == request.method && key.second == path) return handler;
  if (fallback_) return fallback_;
  return [](const StubRequest& r, StubWriter& w) {
    w.reply(404, "No handler for " + r.method + " " + r.path());
  };
}

void HttpStub::reap(bool all) {
  std::list<Connection> done;
  {
    std::lock_guard lock(mutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      auto next = std::next(it);
      if (all || it->finished) done.splice(done.end(), connections_, it);
      it = next;
    }
  }
  for (auto& c : done) c.thread.join();
}

void HttpStub::accept_loop() {
  while (!stopping_) {
    reap(false);
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(kSlice.count())) <= 0) continue;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++accepted_;
    std::lock_guard lock(mutex_);
    if (stopping_) {
      ::close(fd);
      break;
    }
    Connection& c = connections_.emplace_back();
    c.fd = fd;
    c.thread = std::thread([this, &c] { serve(c); });
  }
}

void HttpStub::serve(Connection& connection) {
  int fd = connection.fd;
  Reader in(fd, stopping_);
  while (!stopping_) {
    auto request = read_request(in);
    if (!request) break;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(*request);
    }
    changed_.notify_all();
    StubWriter writer(*this, fd);
    try {
      handler_for (*request)(*request, writer);
    } catch (const std::exception& e) {
      if (!writer.replied()) writer.reply(500, std::string("stub handler threw: ") + e.what());
    }
    if (writer.closed()) break;
    if (!writer.replied()) writer.reply(500, "stub handler wrote nothing");
    if (writer.chunked_open_) writer.end_chunked();
    auto connection_header = request->header("Connection");
    if (connection_header && iequals(*connection_header, "close")) break;
  }
  {
    std::lock_guard lock(mutex_);
    connection.fd = -1;
  }
  ::close(fd);
  connection.finished = true;
}

}  // namespace support
