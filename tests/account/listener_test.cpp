// The sign-in's loopback listener: what a visit's request line yields, the
// exact reply bytes, and real connections (idle, stray, oversized) against a
// listener bound on 127.0.0.1.
#include "account/listener.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/http.h"

namespace account::oauth {
namespace {

using namespace std::chrono_literals;

const std::string kState = std::string(64, 'a');

TEST(ReadVisit, OnlyAGetOfCallbackWithTheRightStateCounts) {
  struct Case {
    std::string request;
    Visit::Kind kind;
    std::string text;
  };
  const std::string s = "state=" + kState;
  const Case cases[] = {
      {"GET /callback?" + s + "&code=abc HTTP/1.1\r\nHost: x\r\n\r\n", Visit::Kind::kCode, "abc"},
      {"GET /callback?code=a%2Fb+c&" + s + " HTTP/1.1", Visit::Kind::kCode, "a/b c"},
      {"GET /callback?" + s + "&code=first&code=second HTTP/1.1", Visit::Kind::kCode, "first"},
      {"GET /callback?" + s + "&error=access_denied&code=abc HTTP/1.1", Visit::Kind::kFailure,
       "Sign-in was cancelled in the browser."},
      {"GET /callback?" + s + "&error=server_error HTTP/1.1", Visit::Kind::kFailure,
       "Clerk could not sign you in. Try again."},
      {"GET /favicon.ico HTTP/1.1", Visit::Kind::kNothing, ""},
      {"GET /callback?" + s + " HTTP/1.1", Visit::Kind::kNothing, ""},
      {"GET /callback?state=wrong&code=abc HTTP/1.1", Visit::Kind::kNothing, ""},
      {"GET /callback?code=abc HTTP/1.1", Visit::Kind::kNothing, ""},
      {"POST /callback?" + s + "&code=abc HTTP/1.1", Visit::Kind::kNothing, ""},
      {"get /callback?" + s + "&code=abc HTTP/1.1", Visit::Kind::kNothing, ""},
      {"GET", Visit::Kind::kNothing, ""},
      {"", Visit::Kind::kNothing, ""},
  };
  for (const auto& test : cases) {
    Visit visit = read_visit(test.request, kState);
    EXPECT_EQ(visit.kind, test.kind) << test.request;
    EXPECT_EQ(visit.text, test.text) << test.request;
  }
}

TEST(ReplyFor, WritesTheExactPageAndHeaders) {
  std::string page =
      "<!doctype html><html lang=\"en\"><meta charset=\"utf-8\"><title>Tarvik</title>"
      "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">"
      "<body style=\"font:16px system-ui;display:grid;place-items:center;min-height:90vh;"
      "margin:0;background:#0d1b26;color:#fff;text-align:center\"><div><h1>Nothing here</h1>"
      "<p></p></div>";
  EXPECT_EQ(reply_for(Visit{}),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                std::to_string(page.size()) +
                "\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nConnection: "
                "close\r\n\r\n" +
                page);
  std::string signed_in = reply_for(Visit{Visit::Kind::kCode, "c"});
  EXPECT_TRUE(signed_in.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_NE(signed_in.find("<h1>You're signed in</h1><p>Close this tab and go back to Tarvik.</p>"),
            std::string::npos);
  std::string failed = reply_for(Visit{Visit::Kind::kFailure, "x"});
  EXPECT_TRUE(failed.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_NE(failed.find("<h1>Not signed in</h1><p>Close this tab and try again from Tarvik.</p>"),
            std::string::npos);
}

int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends `request` and reads the whole reply until the listener closes (at
// most 5 s).
std::string visit(std::uint16_t port, const std::string& request) {
  int fd = connect_to(port);
  if (fd < 0) return "connect failed";
  (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string reply;
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&ready, 1, 100) <= 0) continue;
    char buffer[4096];
    ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
    if (count <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(fd);
  return reply;
}

struct Waiting {
  std::unique_ptr<Listener> listener;
  std::uint16_t port = 0;
  base::CancelToken cancel;
  std::future<Result<std::string>> result;

  explicit Waiting(std::chrono::milliseconds limit = 10s,
                   std::chrono::milliseconds visit_limit = 500ms) {
    listener = std::move(*Listener::bind(0));
    port = *listener->local_port();
    auto deadline = std::chrono::steady_clock::now() + limit;
    result = std::async(std::launch::async, [this, deadline, visit_limit] {
      return returned(*listener, kState, deadline, cancel, visit_limit);
    });
  }
};

TEST(Returned, IdleAndStrayVisitsDoNotHoldUpTheReturn) {
  Waiting waiting;
  int idle = connect_to(waiting.port);
  ASSERT_GE(idle, 0);
  std::string stray = visit(waiting.port, "GET /favicon.ico HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(stray.starts_with("HTTP/1.1 404 Not Found\r\n")) << stray;
  EXPECT_EQ(waiting.result.wait_for(0ms), std::future_status::timeout);

  std::string back =
      visit(waiting.port, "GET /callback?state=" + kState + "&code=xyz HTTP/1.1\r\n\r\n");
  EXPECT_NE(back.find("You're signed in"), std::string::npos);
  ASSERT_EQ(waiting.result.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiting.result.get(), Result<std::string>("xyz"));

  // The idle connection is closed after its visit limit, with no reply.
  char byte;
  pollfd ready{.fd = idle, .events = POLLIN, .revents = 0};
  ASSERT_EQ(::poll(&ready, 1, 3000), 1);
  EXPECT_EQ(::recv(idle, &byte, 1, 0), 0);
  ::close(idle);
}

TEST(Returned, HeldIdleConnectionsNeverKeepTheReturnOut) {
  for (int held : {64, 200}) {
    // The idle visits would last far longer than the test: only pushing out
    // the oldest lets the return in.
    Waiting waiting(30s, 60s);
    std::vector<int> idle;
    for (int i = 0; i < held; ++i) {
      int fd = connect_to(waiting.port);
      ASSERT_GE(fd, 0) << i;
      idle.push_back(fd);
    }
    std::string back =
        visit(waiting.port, "GET /callback?state=" + kState + "&code=held HTTP/1.1\r\n\r\n");
    EXPECT_NE(back.find("You're signed in"), std::string::npos) << held << ": " << back;
    ASSERT_EQ(waiting.result.wait_for(10s), std::future_status::ready) << held;
    EXPECT_EQ(waiting.result.get(), Result<std::string>("held")) << held;
    for (int fd : idle) ::close(fd);
  }
}

// A browser whose request comes in two pieces, the second after hundreds of
// connections that send nothing: it has spoken, so none of them pushes it out.
TEST(Returned, AReturnSentInPiecesIsNeverPushedOutBySilentConnections) {
  Waiting waiting(30s, 60s);
  int browser = connect_to(waiting.port);
  ASSERT_GE(browser, 0);
  std::string request = "GET /callback?state=" + kState + "&code=pieces HTTP/1.1\r\n\r\n";
  std::size_t half = request.size() / 2;
  ASSERT_EQ(::send(browser, request.data(), half, MSG_NOSIGNAL), static_cast<ssize_t>(half));
  std::vector<int> idle;
  for (int i = 0; i < 300; ++i) {
    int fd = connect_to(waiting.port);
    ASSERT_GE(fd, 0) << i;
    idle.push_back(fd);
  }
  ASSERT_EQ(::send(browser, request.data() + half, request.size() - half, MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size() - half));
  ASSERT_EQ(waiting.result.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waiting.result.get(), Result<std::string>("pieces"));
  ::close(browser);
  for (int fd : idle) ::close(fd);
}

// Connects about 10,000 times a second, in bursts of a thousand every
// 100 ms, and sends nothing, holding the newest few hundred connections
// open, until stopped.
class Flood {
 public:
  static constexpr std::size_t kBurst = 1000;

  explicit Flood(std::uint16_t port)
      : thread_([this, port](std::stop_token stop) { run(port, stop); }) {}
  ~Flood() {
    thread_.request_stop();
    thread_.join();
  }
  std::size_t connects() const { return connects_.load(); }
  // Waits (at most 5 s) until a burst is under way: a tenth of it sent, most
  // of it still to come.
  bool in_a_burst() const {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    std::size_t at = connects() % kBurst;
    while (at < kBurst / 10 || at > kBurst / 5) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
      at = connects() % kBurst;
    }
    return true;
  }

 private:
  void run(std::uint16_t port, std::stop_token stop) {
    constexpr std::size_t kHeld = 256;
    std::vector<int> held(kHeld, -1);
    std::size_t next = 0;
    auto due = std::chrono::steady_clock::now();
    while (!stop.stop_requested()) {
      for (std::size_t i = 0; i < kBurst;) {
        // Not waiting for the connection: once the listener stops taking
        // them, a blocking connect would hang on the full backlog.
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) break;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
            errno != EINPROGRESS) {
          ::close(fd);
          break;
        }
        if (held[next] >= 0) ::close(held[next]);
        held[next] = fd;
        next = (next + 1) % kHeld;
        ++i;
        connects_.fetch_add(1);
      }
      due += 100ms;
      std::this_thread::sleep_until(due);
    }
    for (int fd : held)
      if (fd >= 0) ::close(fd);
  }

  std::atomic<std::size_t> connects_{0};
  std::jthread thread_;
};

// The browser's return, by a real HTTP client, in the middle of a flood of
// connections that never send anything: the return is read and ends the
// wait every time.
TEST(Returned, AConnectionFloodNeverKeepsTheBrowsersReturnOut) {
  for (int round = 1; round <= 5; ++round) {
    Waiting waiting(20s, 10s);
    Flood flood(waiting.port);
    ASSERT_TRUE(flood.in_a_burst()) << "round " << round;
    base::http::Request request;
    request.url =
        fmt::format("http://127.0.0.1:{}/callback?state={}&code=flooded", waiting.port, kState);
    request.timeout = 10s;
    auto reply = base::http::fetch(request);
    std::string seen = reply ? reply->body : "failed: " + reply.error().detail;
    EXPECT_NE(seen.find("You're signed in"), std::string::npos)
        << "round " << round << " after " << flood.connects() << " connects: " << seen;
    bool ended = waiting.result.wait_for(reply ? 10s : 0s) == std::future_status::ready;
    EXPECT_TRUE(ended) << "round " << round;
    if (!ended) {
      waiting.cancel.cancel();
      continue;
    }
    EXPECT_EQ(waiting.result.get(), Result<std::string>("flooded")) << "round " << round;
  }
}

TEST(Returned, AnOversizedRequestIsJudgedByItsFirstLine) {
  Waiting waiting;
  std::string request = "GET /callback?state=" + kState + "&code=big HTTP/1.1\r\nX: " +
                        std::string(20000, 'x');  // never ends its headers
  std::string reply = visit(waiting.port, request);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK")) << reply.substr(0, 40);
  ASSERT_EQ(waiting.result.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiting.result.get(), Result<std::string>("big"));
}

TEST(Returned, AFailedReturnEndsTheWaitWithItsSentence) {
  Waiting waiting;
  visit(waiting.port, "GET /callback?state=" + kState + "&error=access_denied HTTP/1.1\r\n\r\n");
  ASSERT_EQ(waiting.result.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiting.result.get(),
            Result<std::string>(fail("Sign-in was cancelled in the browser.")));
}

TEST(Returned, CancelAndTimeLimitEndTheWait) {
  Waiting cancelled;
  cancelled.cancel.cancel();
  ASSERT_EQ(cancelled.result.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(cancelled.result.get(), Result<std::string>(fail("Sign-in was cancelled.")));

  Waiting late(200ms);
  ASSERT_EQ(late.result.wait_for(3s), std::future_status::ready);
  EXPECT_EQ(late.result.get(), Result<std::string>(fail("Sign-in took too long. Try again.")));
}

TEST(Listener, APortTakenByAnotherProgramGivesThePortSentence) {
  auto first = Listener::bind(0);
  ASSERT_TRUE(first);
  std::uint16_t port = *(*first)->local_port();
  auto second = Listener::bind(port);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Port " + std::to_string(port) +
                                " on this computer is in use. Close the program using it, then "
                                "try again.");
  first->reset();
  EXPECT_TRUE(Listener::bind(port)) << "the port is free once the listener is gone";
}

}  // namespace
}  // namespace account::oauth
