// HTTP(S) client on libcurl. Every request is handed to one engine thread
// that drives libcurl's multi interface, so a cancel ends a transfer at once
// even when the server is silent, and a slow consumer never holds a socket
// hostage. Any thread may call `fetch` and `stream`; both block the calling
// thread (never call them on the main thread) until the transfer has ended.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/sync.h"

namespace base::http {

using namespace std::chrono_literals;

enum class Method { kGet, kPost, kPut, kPatch, kDelete };

struct Header {
  std::string name{};
  std::string value{};
};

// One part of a multipart/form-data body.
struct Part {
  std::string name{};
  std::string data{};
  std::string file_name{};     // empty: a plain field; else sent as a file
  std::string content_type{};  // empty: none given (text field)
};

struct Request {
  Method method = Method::kGet;
  std::string url{};
  std::vector<Header> headers{};
  // The raw body; its Content-Type goes in `headers` (or use the helpers).
  std::string body{};
  // When non-empty the body is sent as multipart/form-data built from these
  // parts and `body` is ignored.
  std::vector<Part> parts{};
  // Time to establish the connection (TCP and TLS).
  std::chrono::milliseconds connect_timeout = 10s;
  // Whole transfer, from start to the last byte; zero means none.
  std::chrono::milliseconds timeout = 0ms;
  // Longest silence between two received pieces, counted from the start of
  // the transfer (so a server that never answers is caught); zero: none.
  std::chrono::milliseconds idle_timeout = 0ms;
  // Redirects are never followed unless the caller says so.
  bool follow_redirects = false;
  // Largest body kept by `fetch` (and the error body kept by `stream`).
  std::size_t max_body = 16u << 20;
  // A connection of its own, closed after this transfer, instead of one
  // kept open from an earlier request.
  bool fresh_connection = false;

  // Sets the body to `json_text` with "Content-Type: application/json".
  Request& json(std::string json_text);
  // Sets the body to the URL-encoded pairs with the form content type.
  Request& form(const std::vector<std::pair<std::string, std::string>>& fields);
  // Adds "Authorization: Bearer TOKEN".
  Request& bearer(std::string_view token);
  Request& header(std::string name, std::string value);
};

struct Response {
  long status = 0;
  std::vector<Header> headers{};
  std::string body{};

  // The first header of that name (case-insensitive), if any.
  std::optional<std::string_view> header(std::string_view name) const;
  bool ok() const { return status >= 200 && status < 300; }
};

// Why a transfer produced no response. `detail` is libcurl's own short text
// (e.g. "Couldn't connect to server"); callers word the user's sentence.
struct Failure {
  enum class Kind {
    kConnect,    // refused, unreachable, name not resolved, TLS failed
    kTimeout,    // connect or whole-request limit passed
    kIdle,       // nothing arrived within `idle_timeout`
    kCancelled,  // the cancel token fired
    kTooLarge,   // the body passed `max_body`
    kAborted,    // a stream handler asked to stop
    kOther,
  };
  Kind kind = Kind::kOther;
  std::string detail{};
};

template <class T>
using Outcome = std::expected<T, Failure>;

// Sends the request and keeps the whole body (up to `max_body`).
Outcome<Response> fetch(const Request& request, const CancelToken* cancel = nullptr);

// A streamed response: `on_head` runs once when the status line and headers
// are in; `on_data` runs for every piece of a 2xx body as it arrives and
// returns false to stop the transfer (Failure::kAborted). Both run on the
// engine thread: keep them short (split lines, hand them on); an exception
// thrown from either ends the transfer as kAborted. A non-2xx body is not
// streamed: it is kept in the returned Response, cut at `max_body` (its start
// holds the server's message, so a longer one is no failure).
struct StreamHandlers {
  std::function<void(long status, const std::vector<Header>& headers)> on_head{};
  std::function<bool(std::string_view piece)> on_data{};
};
Outcome<Response> stream(const Request& request, StreamHandlers handlers,
                         const CancelToken* cancel = nullptr);

// Splits a byte stream into lines and hands each complete line on, so a
// UTF-8 character or an SSE field split across network reads arrives whole.
// A line ends at a line feed, a carriage return, or the two together (as the
// event-stream format allows), also when the pair is split across reads. A
// UTF-8 byte-order mark before the first line is dropped. A line longer than
// `max_line` is refused (the call returns false) rather than buffered
// without end.
class LineSplitter {
 public:
  explicit LineSplitter(std::size_t max_line = 1u << 20) : max_line_(max_line) {}
  // Feeds one received piece; calls `on_line` per complete line. Returns
  // false when a line grew past the limit or `on_line` returned false.
  bool feed(std::string_view piece, const std::function<bool(std::string_view line)>& on_line);
  // The unterminated last line, if any, handed on at the end of the stream.
  bool finish(const std::function<bool(std::string_view line)>& on_line);

 private:
  bool hand_on(std::string_view line, const std::function<bool(std::string_view line)>& on_line);

  std::string pending_;
  std::size_t max_line_;
  bool after_cr_ = false;   // the last line ended at a carriage return
  bool first_line_ = true;  // no line handed on yet: a byte-order mark may lead
};

// Percent-encodes a query or form value.
std::string url_encode(std::string_view value);

}  // namespace base::http
