// The screen-tools relay as the real process an agent starts (a copy of this
// test program that runs only the relay), talking to a loopback server that
// stands in for the application's line transport.
#include "control/mcp_relay.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "../support/scoped_environment.h"
#include "base/process.h"
#include "base/sync.h"

namespace {

using namespace std::chrono_literals;

// The child side: when started by the tests below, this test program is the
// relay and nothing else. It exits straight from here so that nothing but
// the relay's bytes reaches its standard output.
TEST(RelayInChild, RunsTheRelay) {
  const char* port = std::getenv("TARVIK_TEST_RELAY_PORT");
  if (port == nullptr) GTEST_SKIP() << "runs only as the child of the relay tests";
  std::_Exit(control::mcp::relay(port));
}

// Stands in for the line transport of a running task: one connection whose
// first line must be the token. It answers each later line with a reply in
// two writes (so the relay sees partial lines), and when the client ends
// its stream it sends a last line without a line feed and closes. With the
// wrong token it closes without a word. Every wait is bounded.
class LineServer {
 public:
  explicit LineServer(std::string token) : token_(std::move(token)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      ADD_FAILURE() << "the stand-in server could not listen";
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LineServer() {
    thread_.join();
    ::close(listener_);
  }

  unsigned short port() const { return port_; }

  // What the server received and sent, once its conversation is over.
  std::optional<std::pair<std::string, std::string>> transcript() { return done_.wait_for(30s); }

 private:
  bool send_all(int connection, std::string_view bytes) {
    sent_.append(bytes);
    while (!bytes.empty()) {
      ssize_t count = ::send(connection, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (count <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(count));
    }
    return true;
  }

  void serve() {
    pollfd waiting{listener_, POLLIN, 0};
    if (::poll(&waiting, 1, 20000) != 1) return done_.close();
    int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) return done_.close();
    std::string received;
    std::size_t answered = 0;  // bytes of `received` already answered
    bool let_in = false;
    char buffer[4096];
    for (;;) {
      pollfd readable{connection, POLLIN, 0};
      if (::poll(&readable, 1, 20000) != 1) break;
      ssize_t count = ::recv(connection, buffer, sizeof buffer, 0);
      if (count <= 0) {
        if (let_in) send_all(connection, "{\"last\":\"no line feed\"}");
        break;
      }
      received.append(buffer, static_cast<std::size_t>(count));
      if (!let_in) {
        auto end = received.find('\n');
        if (end == std::string::npos) continue;
        if (received.substr(0, end) != token_) break;
        let_in = true;
        answered = end + 1;
      }
      for (auto end = received.find('\n', answered); end != std::string::npos;
           end = received.find('\n', answered)) {
        std::string reply = "{\"reply to\":" + received.substr(answered, end - answered) + "}\n";
        answered = end + 1;
        if (!send_all(connection, reply.substr(0, 5)) || !send_all(connection, reply.substr(5)))
          break;
      }
    }
    ::close(connection);
    done_.send({received, sent_});
  }

  std::string token_;
  int listener_ = -1;
  unsigned short port_ = 0;
  std::string sent_;
  base::OneShot<std::pair<std::string, std::string>> done_;
  std::thread thread_;
};

// A relay process and what it has written so far.
class RelayProcess {
 public:
  RelayProcess(const std::string& port_text, std::optional<std::string> token) {
    base::process::Spec spec{
        .program = std::filesystem::read_symlink("/proc/self/exe").string(),
        .args = {"--gtest_brief=1", "--gtest_filter=RelayInChild.RunsTheRelay"},
        .set_env = {{"TARVIK_TEST_RELAY_PORT", port_text}},
        .on_output = collector(output_),
        .on_error = collector(error_),
    };
    if (token)
      spec.set_env.emplace_back("TARVIK_SCREEN_TOKEN", *token);
    else
      spec.unset_env.push_back("TARVIK_SCREEN_TOKEN");
    auto child = base::process::Child::start(std::move(spec));
    if (!child) ADD_FAILURE() << child.error();
    child_.emplace(std::move(*child));
  }

  base::process::Child& child() { return *child_; }

  std::string output() { return output_->text(); }
  std::string error() { return error_->text(); }

  // Waits (bounded) until the output holds `text`.
  bool output_contains(const std::string& text) {
    std::unique_lock lock(output_->mutex);
    return output_->changed.wait_for(
        lock, 20s, [&] { return output_->bytes.find(text) != std::string::npos; });
  }

  // The exit status once the relay has ended and its streams are read.
  std::optional<int> status() {
    auto exit = child_->wait_for(20s);
    if (!exit || !child_->wait_for_streams(20s)) return std::nullopt;
    return exit->code;
  }

 private:
  struct Collected {
    std::mutex mutex;
    std::condition_variable changed;
    std::string bytes;
    std::string text() {
      std::lock_guard lock(mutex);
      return bytes;
    }
  };
  static base::process::ChunkHandler collector(const std::shared_ptr<Collected>& into) {
    return [into](std::string_view chunk) {
      {
        std::lock_guard lock(into->mutex);
        into->bytes.append(chunk);
      }
      into->changed.notify_all();
    };
  }

  std::shared_ptr<Collected> output_ = std::make_shared<Collected>();
  std::shared_ptr<Collected> error_ = std::make_shared<Collected>();
  std::optional<base::process::Child> child_;
};

// A loopback port on which nothing listens (it was free a moment ago).
std::string unused_port() {
  int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(probe);
  return std::to_string(ntohs(address.sin_port));
}

TEST(ScreenToolsRelay, RefusesBadStartsAndReportsAMissingTask) {
  const std::string only_tarvik = "screen tools: only Tarvik can start these\n";
  const std::string no_task = "screen tools: no task is running\n";
  struct Case {
    std::string port;
    std::optional<std::string> token;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"5000", std::nullopt, 2, only_tarvik},
      {"", "t", 2, only_tarvik},
      {"70000", "t", 2, only_tarvik},
      {"65536", "t", 2, only_tarvik},
      {"-1", "t", 2, only_tarvik},
      {"12a", "t", 2, only_tarvik},
      {"+", "t", 2, only_tarvik},
      {" 5000", "t", 2, only_tarvik},
      {"5000", "bad \xff token", 2, only_tarvik},
      {"0", "t", 1, no_task},
      {unused_port(), "t", 1, no_task},
      {"+" + unused_port(), "", 1, no_task},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("port \"" + c.port + "\"" + (c.token ? "" : " without a token"));
    RelayProcess relay(c.port, c.token);
    EXPECT_EQ(relay.status(), c.status);
    EXPECT_EQ(relay.error(), c.message);
    EXPECT_EQ(relay.output(), "");
  }
}

// The token goes to the server as the first line, through a 200-byte limit:
// it must fit whole, with no control character (a line feed would end the
// line early and hand the rest to the server as the agent's). Refused tokens
// end the relay before it connects, so this runs in-process.
TEST(ScreenToolsRelay, RefusesATokenThatCannotGoWholeIntoItsLine) {
  struct Case {
    std::string token;
    int status;
    std::string message;
  };
  const std::string only_tarvik = "screen tools: only Tarvik can start these\n";
  const std::string no_task = "screen tools: no task is running\n";
  const Case cases[] = {
      {"token\n{\"jsonrpc\":\"2.0\"}", 2, only_tarvik},
      {"token\r", 2, only_tarvik},
      {"tab\tinside", 2, only_tarvik},
      {"escape\x1b[2J", 2, only_tarvik},
      {"del\x7f", 2, only_tarvik},
      {"next line \xc2\x85", 2, only_tarvik},
      {std::string(200, 'a'), 2, only_tarvik},
      // These go to the port, where nothing listens.
      {std::string(199, 'a'), 1, no_task},
      {"caf\xc3\xa9 \xe2\x9c\x93", 1, no_task},
  };
  std::string port = unused_port();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token.substr(0, 20));
    test_support::ScopedEnvironment token("TARVIK_SCREEN_TOKEN", c.token);
    testing::internal::CaptureStderr();
    int status = control::mcp::relay(port);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    EXPECT_EQ(status, c.status);
  }
}

TEST(ScreenToolsRelay, CarriesBytesBothWaysUnchangedAndEndsWhenTheAgentCloses) {
  LineServer server("0123abcd");
  RelayProcess relay("+" + std::to_string(server.port()), "0123abcd");
  // Written at once, most likely before the relay has connected: it must
  // still reach the server after the token line.
  ASSERT_TRUE(relay.child().write_input("{\"id\":1}\n"));
  EXPECT_TRUE(relay.output_contains("{\"reply to\":{\"id\":1}}\n"));
  ASSERT_TRUE(relay.child().write_input("{\"id\":"));
  ASSERT_TRUE(relay.child().write_input("2}\n"));
  EXPECT_TRUE(relay.output_contains("{\"reply to\":{\"id\":2}}\n"));
  relay.child().close_input();

  EXPECT_EQ(relay.status(), 0);
  auto transcript = server.transcript();
  ASSERT_TRUE(transcript);
  EXPECT_EQ(transcript->first, "0123abcd\n{\"id\":1}\n{\"id\":2}\n");
  EXPECT_EQ(relay.output(), transcript->second);
  EXPECT_TRUE(relay.output().ends_with("}\n{\"last\":\"no line feed\"}"));
  EXPECT_EQ(relay.error(), "");
}

TEST(ScreenToolsRelay, EndsQuietlyWhenTheServerClosesWhileTheAgentStillListens) {
  LineServer server("the-task-token");
  RelayProcess relay(std::to_string(server.port()), "a-stale-token");
  // The agent keeps its end open; the server's refusal alone ends the relay.
  EXPECT_EQ(relay.status(), 0);
  auto transcript = server.transcript();
  ASSERT_TRUE(transcript);
  EXPECT_EQ(transcript->first, "a-stale-token\n");
  EXPECT_EQ(relay.output(), "");
  EXPECT_EQ(relay.error(), "");
}

}  // namespace
