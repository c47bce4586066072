// Request ids over both screen-tools transports, on real loopback sockets:
// each reply carries its request's id exactly as the client wrote it, even
// where reading the id as JSON would change it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "control/http.h"
#include "control/mcp.h"
#include "control/mcp_line.h"

namespace {

using namespace std::chrono_literals;
using control::mcp::Json;

const std::string kToken(64, 'b');

// Ids and how a client may write them; each must come back byte for byte.
const char* const kIds[] = {
    "18446744073709551616",  // 2^64
    "-9223372036854775809",  // one below the least 64-bit integer
    "123456789012345678901234567890",
    R"("\ud800")",  // a lone surrogate
    R"("tail \udfff")",
    R"("\ud83d\ude00")",  // a whole pair, still as escapes
    "1e2",
    "1.50",
    "-0",
    "7",
    R"("plain")",
};

control::mcp::Handler ping_handler() {
  return [](const Json& message) {
    return control::mcp::handle([](const std::string&, const Json&) { return Json::object(); },
                                message);
  };
}

int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until `done` says the text is whole, the peer closes or 8 s pass.
template <class Done>
std::string read_until(int fd, Done done) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + 8s;
  while (!done(out) && std::chrono::steady_clock::now() < deadline) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 200) != 1) continue;
    char buffer[4096];
    ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
    if (count <= 0) break;
    out.append(buffer, static_cast<std::size_t>(count));
  }
  return out;
}

void send_all(int fd, std::string_view bytes) {
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(bytes.size()));
}

std::string pong(std::string_view id) {
  return "{\"id\":" + std::string(id) + ",\"jsonrpc\":\"2.0\",\"result\":{}}";
}

TEST(McpIds, TheLineTransportEchoesEachIdAsWritten) {
  auto listener = control::net::Listener::bind_loopback();
  ASSERT_TRUE(listener) << listener.error();
  std::uint16_t port = (*listener)->port();
  control::mcp::LineServer server(std::move(*listener), kToken, ping_handler());
  int fd = connect_to(port);
  ASSERT_GE(fd, 0);
  send_all(fd, kToken + "\n");
  std::string expected;
  for (const char* id : kIds) {
    send_all(fd, std::string(R"({"method":"ping","id":)") + id + "}\n");
    expected += pong(id) + "\n";
  }
  // White space around the id and an escaped key.
  send_all(fd, "{ \"id\" :\t1E+2 , \"method\":\"ping\"}\n");
  expected += pong("1E+2") + "\n";
  send_all(fd, R"({"\u0069d":"\udc00","method":"ping"})"
               "\n");
  expected += pong(R"("\udc00")") + "\n";
  // A method the handler does not know: the error comes before the id.
  send_all(fd, R"({"id":18446744073709551617,"method":"nope"})"
               "\n");
  expected +=
      R"({"error":{"code":-32601,"message":"Method not found"},"id":18446744073709551617,"jsonrpc":"2.0"})"
      "\n";
  std::string got =
      read_until(fd, [&](const std::string& out) { return out.size() >= expected.size(); });
  EXPECT_EQ(got, expected);
  ::close(fd);
}

TEST(McpIds, TheHttpTransportEchoesEachIdAsWritten) {
  auto listener = control::net::Listener::bind_loopback();
  ASSERT_TRUE(listener) << listener.error();
  std::uint16_t port = (*listener)->port();
  control::http::Server server(std::move(*listener), kToken, ping_handler());
  int fd = connect_to(port);
  ASSERT_GE(fd, 0);
  for (const char* id : kIds) {
    SCOPED_TRACE(id);
    std::string body = std::string(R"({"jsonrpc":"2.0","id":)") + id + R"(,"method":"ping"})";
    send_all(fd, "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + kToken +
                     "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    std::string expected = pong(id);
    std::string got = read_until(fd, [&](const std::string& out) {
      auto head_end = out.find("\r\n\r\n");
      return head_end != std::string::npos && out.size() >= head_end + 4 + expected.size();
    });
    auto head_end = got.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << got;
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
    EXPECT_NE(got.find("content-length: " + std::to_string(expected.size()) + "\r\n"),
              std::string::npos)
        << got;
    EXPECT_EQ(got.substr(head_end + 4), expected);
  }
  ::close(fd);
}

TEST(McpHttp, HeaderValuesLoseOnlyHttpsOwnSpacesAndTabs) {
  // Around a value only spaces and tabs are HTTP's optional white space (the
  // client library's reader trims the same); any other control character
  // is part of the value, so a host or a token wrapped in one is not ours.
  struct Case {
    const char* what;
    std::string host;
    std::string authorization;
    std::string status;
  };
  const Case cases[] = {
      {"plain", " 127.0.0.1", " Bearer " + kToken, "200 OK"},
      {"spaces and tabs around both", "\t 127.0.0.1 \t", "  Bearer " + kToken + "\t ", "200 OK"},
      {"a vertical tab before the host", "\v127.0.0.1", " Bearer " + kToken, "403 Forbidden"},
      {"a form feed before the token", " 127.0.0.1", "\fBearer " + kToken, "401 Unauthorized"},
      {"a no-break space after the token", " 127.0.0.1", " Bearer " + kToken + "\xC2\xA0",
       "401 Unauthorized"},
  };
  auto listener = control::net::Listener::bind_loopback();
  ASSERT_TRUE(listener) << listener.error();
  std::uint16_t port = (*listener)->port();
  control::http::Server server(std::move(*listener), kToken, ping_handler());
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
    send_all(fd, "POST /mcp HTTP/1.1\r\nHost:" + test.host + "\r\nAuthorization:" +
                     test.authorization + "\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\n\r\n" + body);
    std::string got = read_until(
        fd, [](const std::string& out) { return out.find("\r\n\r\n") != std::string::npos; });
    EXPECT_TRUE(got.starts_with("HTTP/1.1 " + test.status + "\r\n")) << got;
    ::close(fd);
  }
}

}  // namespace
