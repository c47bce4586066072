// The screen-tools relay on two threads and no event loop: the main thread
// carries the server's bytes to standard output, a copying thread carries
// standard input to the server. The token line is sent before the copying
// thread starts, so it always reaches the server before any byte of the
// agent's.
#include "control/mcp_relay.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/text.h"

namespace control::mcp {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr std::string_view kTokenVariable = "TARVIK_SCREEN_TOKEN";
constexpr std::size_t kToServerChunk = 8192;
constexpr std::size_t kFromServerChunk = 16384;
// The longest first line the line transport reads, its line feed included.
constexpr std::size_t kTokenLineLimit = 200;

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// The token goes to the server as the first line, which the server reads
// through a 200-byte limit, line feed included. A token that holds a control
// character (a line feed would end the line early and hand the rest to the
// server as the agent's first message) or does not fit the line is refused
// here, where the agent can still be told, rather than dropped unseen there.
bool is_sendable_token(std::string_view token) {
  if (token.size() + 1 > kTokenLineLimit) return false;
  while (!token.empty()) {
    auto c = base::text::next_code_point(token);
    if (!c || base::text::is_control(*c)) return false;
  }
  return true;
}

void say(std::string_view line) {
  std::string whole(line);
  whole.push_back('\n');
  [[maybe_unused]] auto written = ::write(STDERR_FILENO, whole.data(), whole.size());
}

// Writes all of `data` to standard output; a write that fails ends the relay.
bool write_out(const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t written = ::write(STDOUT_FILENO, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// The agent-to-server direction. It owns its own handle on the connection
// and ends by itself; nobody waits for it, since the process ends when the
// server's side is done.
void copy_input_to(int connection) {
  asio::io_context context;
  tcp::socket socket(context);
  boost::system::error_code error;
  socket.assign(tcp::v4(), connection, error);
  if (error) {
    ::close(connection);
    return;
  }
  std::array<char, kToServerChunk> buffer;
  for (;;) {
    ssize_t count = ::read(STDIN_FILENO, buffer.data(), buffer.size());
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    asio::write(socket, asio::buffer(buffer.data(), static_cast<std::size_t>(count)), error);
    if (error) break;
  }
  // Half-close: the server sees the end of the agent's stream and ends the
  // conversation, which in turn ends the main direction.
  socket.shutdown(tcp::socket::shutdown_send, error);
  socket.close(error);
}

}  // namespace

int relay(std::string_view port_text) {
  // A write to an agent that has gone away must fail, not end the process
  // with a signal.
  ::signal(SIGPIPE, SIG_IGN);

  auto port = parse_port(port_text);
  const char* token = std::getenv(kTokenVariable.data());
  if (!port || token == nullptr || !is_sendable_token(token)) {
    say("screen tools: only Tarvik can start these");
    return 2;
  }

  asio::io_context context;
  tcp::socket socket(context);
  boost::system::error_code error;
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), *port), error);
  if (error) {
    say("screen tools: no task is running");
    return 1;
  }

  std::string token_line(token);
  token_line.push_back('\n');
  asio::write(socket, asio::buffer(token_line), error);
  if (error) return 1;

  int second = ::fcntl(socket.native_handle(), F_DUPFD_CLOEXEC, 0);
  if (second < 0) return 1;
  try {
    std::thread(copy_input_to, second).detach();
  } catch (const std::system_error&) {
    // Without the copying direction the agent could never be heard.
    ::close(second);
    return 1;
  }

  std::array<char, kFromServerChunk> buffer;
  for (;;) {
    std::size_t count = socket.read_some(asio::buffer(buffer), error);
    if (error || count == 0) break;
    if (!write_out(buffer.data(), count)) break;
  }
  return 0;
}

}  // namespace control::mcp
