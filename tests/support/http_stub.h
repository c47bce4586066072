// A small HTTP/1.1 server on 127.0.0.1 for tests that need a real peer: it
// records every request and answers through per-test handlers, which can
// reply whole, stream a chunked body with pauses between writes, hold the
// connection silent, or close it early.
//
//   support::HttpStub stub;
//   stub.on("POST", "/oauth/token", [](const support::StubRequest& request,
//                                      support::StubWriter& reply) {
//     reply.json(200, R"({"access_token":"a"})");
//   });
//   fetch(Request{.url = stub.url("/oauth/token")});
//
// Each connection runs on its own thread; handlers may block (pauses, holds)
// but every wait ends when the stub is destroyed, so a test never hangs on it.
// Handlers may still be running until then: declare the stub after whatever
// they capture by reference.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace support {

using namespace std::chrono_literals;

using StubHeaders = std::vector<std::pair<std::string, std::string>>;

struct StubRequest {
  std::string method;
  std::string target;  // as sent: path and query
  StubHeaders headers;
  std::string body;

  // The first header of that name (case-insensitive), if any.
  std::optional<std::string> header(std::string_view name) const;
  // The target without its query.
  std::string path() const;
  // The target's query (after "?"), empty when none.
  std::string query() const;
};

class HttpStub;

// How a handler answers one request. Writes report false once the client is
// gone; the handler may simply return then.
class StubWriter {
 public:
  // A whole answer with Content-Length. `content_type` defaults to plain text.
  void reply(int status, std::string_view body, StubHeaders headers = {});
  void json(int status, std::string_view body, StubHeaders headers = {});
  // A chunked answer: the head, then one chunk per call, then the end.
  bool start_chunked(int status, StubHeaders headers = {});
  bool chunk(std::string_view data);
  bool end_chunked();
  // Bytes exactly as given (a hand-made or broken answer).
  bool raw(std::string_view bytes);
  // Waits (ends early when the stub stops).
  void pause(std::chrono::milliseconds time);
  // Says nothing until the client leaves, the stub stops or `limit` passes,
  // then closes the connection.
  void hold(std::chrono::milliseconds limit = 10s);
  // Closes the connection now (after whatever was written).
  void close();

  bool closed() const { return closed_; }
  bool replied() const { return wrote_; }

 private:
  friend class HttpStub;
  StubWriter(HttpStub& stub, int fd) : stub_(stub), fd_(fd) {}
  bool send_all(std::string_view bytes);
  std::string head(int status, const StubHeaders& headers, std::string_view framing);

  HttpStub& stub_;
  int fd_;
  bool wrote_ = false;
  bool closed_ = false;
  bool chunked_open_ = false;
};

using StubHandler = std::function<void(const StubRequest&, StubWriter&)>;

class HttpStub {
 public:
  // Listens on a free port, or on `port` when given (a fixed address a
  // program always asks, such as the local Ollama's); throws when it cannot.
  explicit HttpStub(int port = 0);
  ~HttpStub();
  HttpStub(const HttpStub&) = delete;
  HttpStub& operator=(const HttpStub&) = delete;

  // Stops listening and ends every connection, waiting for the handlers
  // still running (a pause ends at once). A fixture whose handlers use state
  // that goes before the stub (its own members, when the stub belongs to a
  // base class) calls it first in its TearDown; the destructor calls it too.
  void stop();

  // "http://127.0.0.1:PORT", without a trailing slash.
  std::string base_url() const;
  std::string url(std::string_view path) const { return base_url() + std::string(path); }
  int port() const { return port_; }

  // Answers METHOD PATH (path without the query) with `handler`; a later
  // registration for the same pair replaces the earlier one.
  void on(std::string method, std::string path, StubHandler handler);
  // Answers every request no `on` handler matches (default: 404).
  void otherwise(StubHandler handler);

  // Every request received so far, in order of arrival.
  std::vector<StubRequest> requests() const;
  // How many connections clients have opened so far.
  std::size_t connections() const { return accepted_; }
  // Waits until at least `count` requests have arrived; false at the limit.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit = 5s) const;

 private:
  friend class StubWriter;
  struct Connection {
    int fd = -1;
    std::thread thread;
    std::atomic<bool> finished{false};
  };
  void accept_loop();
  void serve(Connection& connection);
  StubHandler handler_for(const StubRequest& request);
  // Sleeps up to `time`; false when the stub is stopping.
  bool sleep(std::chrono::milliseconds time);
  void reap(bool all);

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::atomic<std::size_t> accepted_{0};

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::pair<std::pair<std::string, std::string>, StubHandler>> routes_;
  StubHandler fallback_;
  std::vector<StubRequest> requests_;
  std::list<Connection> connections_;
};

}  // namespace support
