// The line transport over real loopback sockets: the token line, framing of
// messages and replies, the single served connection, and the bounds on
// what a client may send. The handler stands in for the engine: it answers
// "ping" with the MCP handler's own reply and "echo" with its params.
#include "control/mcp_line.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using control::mcp::Json;

const std::string kToken(64, 'a');

// A plain client socket; every read waits at most a few seconds.
class Client {
 public:
  explicit Client(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }
  void send(std::string_view bytes) {
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // Sends without judging the outcome (the server may close meanwhile).
  void send_regardless(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t count = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (count <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(count));
    }
  }
  void close_sending() { ::shutdown(fd_, SHUT_WR); }
  // Everything the server sends until it closes, or until `within` passes.
  // nullopt when the server did not close in time.
  std::optional<std::string> until_closed(std::chrono::milliseconds within = 8s) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      pollfd entry{fd_, POLLIN, 0};
      if (::poll(&entry, 1, static_cast<int>(left.count())) != 1) return std::nullopt;
      char buffer[4096];
      ssize_t count = ::recv(fd_, buffer, sizeof buffer, 0);
      if (count <= 0) return out;
      out.append(buffer, static_cast<std::size_t>(count));
    }
  }
  // Reads until `count` line feeds have come (bounded).
  std::string lines(int count) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + 8s;
    while (std::count(out.begin(), out.end(), '\n') < count &&
           std::chrono::steady_clock::now() < deadline) {
      pollfd entry{fd_, POLLIN, 0};
      if (::poll(&entry, 1, 200) != 1) continue;
      char buffer[4096];
      ssize_t count_read = ::recv(fd_, buffer, sizeof buffer, 0);
      if (count_read <= 0) break;
      out.append(buffer, static_cast<std::size_t>(count_read));
    }
    return out;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

control::mcp::Handler stand_in() {
  return [](const Json& message) -> std::optional<Json> {
    if (message.is_object() && message.value("method", "") == "echo")
      return Json{{"id", message["id"]}, {"echo", message["params"]}};
    return control::mcp::handle([](const std::string&, const Json&) { return Json::object(); },
                                message);
  };
}

struct Running {
  std::uint16_t port = 0;
  std::unique_ptr<control::mcp::LineServer> server;
};

Running start() {
  auto listener = control::net::Listener::bind_loopback();
  EXPECT_TRUE(listener) << listener.error();
  Running running;
  running.port = (*listener)->port();
  running.server =
      std::make_unique<control::mcp::LineServer>(std::move(*listener), kToken, stand_in());
  return running;
}

const std::string kPing = R"({"id":1,"method":"ping"})";
const std::string kPong = "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n";

TEST(LineTransport, AcceptsTheTokenLineInItsForms) {
  for (std::string ending : {"\n", "\r\n", "  \t\n"}) {
    auto running = start();
    Client client(running.port);
    // The first request in the same write as the token is not lost.
    client.send(kToken + ending + kPing + "\n");
    EXPECT_EQ(client.lines(1), kPong) << ending.size();
  }
}

TEST(LineTransport, RefusesAWrongFirstLineWithoutAWord) {
  const std::string refused[] = {" " + kToken + "\n", kToken + "b\n", std::string(300, 'a'),
                                 "\xff" + kToken.substr(1) + "\n", "\n"};
  for (const auto& first : refused) {
    auto running = start();
    Client client(running.port);
    client.send(first + kPing + "\n");
    EXPECT_EQ(client.until_closed(), "") << first.size();
    // The server goes on listening for the real client.
    Client next(running.port);
    next.send(kToken + "\n" + kPing + "\n");
    EXPECT_EQ(next.lines(1), kPong);
  }
}

TEST(LineTransport, DropsAClientThatSaysNothing) {
  auto running = start();
  Client silent(running.port);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(silent.until_closed(10s), "");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 4s);
}

TEST(LineTransport, FramesMessagesAndSkipsWhatIsNotOneValue) {
  auto running = start();
  Client client(running.port);
  client.send(kToken + "\n");
  client.send("\n   \nnot json\n{\"id\":1} {\"id\":2}\n");
  client.send(R"({"method":"notifications/initialized"})"
              "\n");
  client.send(R"({"id":2,"method":"echo","params":"two\nlines"})"
              "\n");
  client.send(kPing + "\n");
  EXPECT_EQ(client.lines(2), "{\"echo\":\"two\\nlines\",\"id\":2}\n" + kPong);
  // The client ending its stream ends the served connection, and with it
  // the server; a message without a final line feed is still answered.
  client.send(R"({"id":3,"method":"echo","params":3})");
  client.close_sending();
  EXPECT_EQ(client.until_closed(), "{\"echo\":3,\"id\":3}\n");
  for (int i = 0; i < 100 && !running.server->finished(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(running.server->finished());
  EXPECT_FALSE(Client(running.port).connected());
}

TEST(LineTransport, ServesOneClientAndRefusesLaterOnes) {
  auto running = start();
  Client first(running.port);
  first.send(kToken + "\n" + kPing + "\n");
  EXPECT_EQ(first.lines(1), kPong);
  EXPECT_FALSE(Client(running.port).connected());
  first.send(kPing + "\n");
  EXPECT_EQ(first.lines(1), kPong);
}

TEST(LineTransport, EndsAConnectionWhoseLineIsTooLong) {
  auto running = start();
  Client client(running.port);
  client.send(kToken + "\n");
  std::string huge = R"({"id":1,"method":"echo","params":")" +
                     std::string(control::mcp::kMaxMessageLine, 'x') + "\"}\n";
  std::thread writer([&] { client.send_regardless(huge); });
  EXPECT_EQ(client.until_closed(), "");
  writer.join();
}

TEST(LineTransport, EndingTheServerClosesItsClient) {
  auto running = start();
  Client client(running.port);
  client.send(kToken + "\n" + kPing + "\n");
  EXPECT_EQ(client.lines(1), kPong);
  running.server->end();
  EXPECT_EQ(client.until_closed(), "");
}

}  // namespace
