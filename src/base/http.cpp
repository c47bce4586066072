#include "base/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <unordered_map>

#include "base/log.h"

namespace base::http {

namespace {

using Clock = std::chrono::steady_clock;

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() &&
         (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

void set_header(std::vector<Header>& headers, std::string name, std::string value) {
  std::erase_if(headers, [&](const Header& h) { return iequals(h.name, name); });
  headers.push_back({std::move(name), std::move(value)});
}

const char* method_name(Method method) {
  switch (method) {
    case Method::kGet:
      return "GET";
    case Method::kPost:
      return "POST";
    case Method::kPut:
      return "PUT";
    case Method::kPatch:
      return "PATCH";
    case Method::kDelete:
      return "DELETE";
  }
  return "GET";
}

// The address as it may appear in a diagnostic line: scheme, host, port and
// path only (no user information, query or fragment, which can hold secrets).
std::string loggable(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return "(unparsable address)";
  std::string out(parsed->scheme());
  out += "://";
  out += parsed->encoded_host_and_port();
  out += parsed->encoded_path();
  return out;
}

bool has_line_break(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

Failure::Kind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
      return Failure::Kind::kConnect;
    case CURLE_OPERATION_TIMEDOUT:
      return Failure::Kind::kTimeout;
    case CURLE_ABORTED_BY_CALLBACK:
      return Failure::Kind::kAborted;
    default:
      return Failure::Kind::kOther;
  }
}

// One request in flight. Shared between the calling thread (which waits for
// `done`) and the engine thread (which owns every libcurl call).
struct Transfer {
  const Request* request = nullptr;
  StreamHandlers* handlers = nullptr;  // null for `fetch`
  std::atomic<bool> cancel{false};

  // Engine-thread state.
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  curl_mime* mime = nullptr;
  Clock::time_point last_activity;
  long status = 0;
  std::vector<Header> headers;
  bool head_done = false;
  bool truncated = false;              // a streamed error body reached `max_body`
  std::optional<Failure> own_failure;  // set by our callbacks before they stop curl
  std::string body;

  // Handed back to the caller.
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  std::optional<Outcome<Response>> outcome;
};

bool redirect_to_follow(const Transfer& t) {
  if (!t.request->follow_redirects) return false;
  if (t.status != 301 && t.status != 302 && t.status != 303 && t.status != 307 && t.status != 308)
    return false;
  return std::ranges::any_of(t.headers,
                             [](const Header& h) { return iequals(h.name, "location"); });
}

void deliver_head(Transfer& t) {
  if (t.head_done) return;
  t.head_done = true;
  if (!t.handlers || !t.handlers->on_head) return;
  // Nothing may unwind through libcurl's C frames.
  try {
    t.handlers->on_head(t.status, t.headers);
  } catch (const std::exception& e) {
    t.own_failure = Failure{Failure::Kind::kAborted, e.what()};
  }
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  size_t total = size * count;
  t.last_activity = Clock::now();
  if (t.head_done) return total;  // trailers of a chunked body
  std::string_view line(data, total);
  if (line.starts_with("HTTP/")) {
    // A new header block: an interim answer (100 Continue) or a redirect
    // being followed came before it.
    t.headers.clear();
    auto space = line.find(' ');
    t.status = space == std::string_view::npos
                   ? 0
                   : std::atol(std::string(line.substr(space + 1, 3)).c_str());
    return total;
  }
  if (trim(line).empty()) {
    if (t.status >= 200 && !redirect_to_follow(t)) deliver_head(t);
    return t.own_failure ? 0 : total;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // Continuation of the previous header (obsolete folding).
    if (!t.headers.empty()) {
      t.headers.back().value += ' ';
      t.headers.back().value += trim(line);
    }
    return total;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return total;
  t.headers.push_back(
      {std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
  return total;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  size_t total = size * count;
  t.last_activity = Clock::now();
  if (!t.head_done) {
    // Servers that send a body with an interim or redirect status we did
    // not follow: whatever status came last is the answer.
    deliver_head(t);
  }
  std::string_view piece(data, total);
  bool streaming = t.handlers != nullptr && t.status >= 200 && t.status < 300;
  if (streaming) {
    if (t.own_failure) return CURL_WRITEFUNC_ERROR;
    bool go_on = true;
    try {
      go_on = !t.handlers->on_data || t.handlers->on_data(piece);
    } catch (const std::exception& e) {
      t.own_failure = Failure{Failure::Kind::kAborted, e.what()};
      return CURL_WRITEFUNC_ERROR;
    }
    if (!go_on) {
      t.own_failure = Failure{Failure::Kind::kAborted, "Stopped by the receiver"};
      return CURL_WRITEFUNC_ERROR;
    }
    return total;
  }
  std::size_t limit = t.request->max_body;
  if (t.body.size() + piece.size() > limit) {
    if (t.handlers) {
      // A streamed error answer: keep its beginning, which holds the
      // message, and stop reading the rest.
      t.body.append(piece.substr(0, limit - t.body.size()));
      t.truncated = true;
    } else {
      t.own_failure = Failure{Failure::Kind::kTooLarge, "The response body is too large"};
    }
    return CURL_WRITEFUNC_ERROR;
  }
  t.body.append(piece);
  return total;
}

// Sets up the easy handle; answers a failure for a request that cannot be
// sent as given.
std::optional<Failure> prepare(Transfer& t) {
  const Request& r = *t.request;
  CURL* easy = curl_easy_init();
  if (!easy) return Failure{Failure::Kind::kOther, "Could not start a transfer"};
  t.easy = easy;
  curl_easy_setopt(easy, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PRIVATE, &t);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // Only the web: an address from elsewhere must never read a local file or
  // speak another protocol, here or through a redirect.
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, r.follow_redirects ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  if (r.fresh_connection) {
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  }
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r.connect_timeout.count()));
  if (r.timeout.count() > 0)
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(r.timeout.count()));
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);

  // A header value can come from outside (a token): a line break in it would
  // add headers of its own.
  for (const auto& h : r.headers) {
    if (h.name.empty() || has_line_break(h.name) || has_line_break(h.value) ||
        h.name.find(':') != std::string::npos)
      return Failure{Failure::Kind::kOther, "A request header is malformed"};
    // "Name;" is libcurl's way to send a header with an empty value.
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    t.header_list = curl_slist_append(t.header_list, line.c_str());
  }
  // No "Expect: 100-continue" round trip before larger bodies.
  t.header_list = curl_slist_append(t.header_list, "Expect:");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t.header_list);

  bool has_body = !r.parts.empty() || !r.body.empty() || r.method == Method::kPost ||
                  r.method == Method::kPut || r.method == Method::kPatch;
  if (!r.parts.empty()) {
    t.mime = curl_mime_init(easy);
    for (const auto& part : r.parts) {
      curl_mimepart* p = curl_mime_addpart(t.mime);
      curl_mime_name(p, part.name.c_str());
      curl_mime_data(p, part.data.data(), part.data.size());
      if (!part.file_name.empty()) curl_mime_filename(p, part.file_name.c_str());
      if (!part.content_type.empty()) curl_mime_type(p, part.content_type.c_str());
    }
    curl_easy_setopt(easy, CURLOPT_MIMEPOST, t.mime);
  } else if (has_body) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, r.body.data());
  }
  if (r.method != Method::kGet && r.method != Method::kPost)
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method_name(r.method));
  else if (r.method == Method::kGet && has_body)
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "GET");
  return std::nullopt;
}

void release(Transfer& t) {
  if (t.easy) curl_easy_cleanup(t.easy);
  if (t.mime) curl_mime_free(t.mime);
  if (t.header_list) curl_slist_free_all(t.header_list);
  t.easy = nullptr;
  t.mime = nullptr;
  t.header_list = nullptr;
}

void hand_back(Transfer& t, Outcome<Response> outcome) {
  if (!outcome && outcome.error().kind != Failure::Kind::kCancelled &&
      outcome.error().kind != Failure::Kind::kAborted)
    log::line("[http]", "{} {}: {}", method_name(t.request->method), loggable(t.request->url),
              outcome.error().detail);
  std::lock_guard lock(t.mutex);
  t.outcome = std::move(outcome);
  t.done = true;
  t.finished.notify_all();
}

// The engine: one thread driving libcurl's multi interface for the whole
// process. It is never destroyed, so a request still running at exit never
// finds it gone.
class Engine {
 public:
  static Engine& get() {
    static Engine* engine = new Engine();
    return *engine;
  }

  void submit(std::shared_ptr<Transfer> t) {
    {
      std::lock_guard lock(mutex_);
      incoming_.push_back(std::move(t));
    }
    wake();
  }
  void wake() { curl_multi_wakeup(multi_); }

 private:
  Engine() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    multi_ = curl_multi_init();
    thread_ = std::thread([this] { run(); });
    thread_.detach();
  }

  void finish(const std::shared_ptr<Transfer>& t, Outcome<Response> outcome) {
    curl_multi_remove_handle(multi_, t->easy);
    release(*t);
    active_.erase(t.get());
    hand_back(*t, std::move(outcome));
  }

  Outcome<Response> completed(Transfer& t, CURLcode code) {
    if (t.own_failure) return std::unexpected(*t.own_failure);
    if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && t.truncated))
      return std::unexpected(Failure{kind_of(code), curl_easy_strerror(code)});
    deliver_head(t);
    if (t.own_failure) return std::unexpected(*t.own_failure);
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    Response response;
    response.status = status ? status : t.status;
    response.headers = std::move(t.headers);
    response.body = std::move(t.body);
    return response;
  }

  void run() {
    for (;;) {
      std::deque<std::shared_ptr<Transfer>> incoming;
      {
        std::lock_guard lock(mutex_);
        incoming.swap(incoming_);
      }
      for (auto& t : incoming) {
        if (auto failure = prepare(*t)) {
          release(*t);
          hand_back(*t, std::unexpected(*failure));
          continue;
        }
        t->last_activity = Clock::now();
        curl_multi_add_handle(multi_, t->easy);
        active_.emplace(t.get(), t);
      }

      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        Transfer* raw = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &raw);
        auto found = active_.find(raw);
        if (found == active_.end()) continue;
        auto t = found->second;
        finish(t, completed(*t, msg->data.result));
      }

      // Cancels and idle limits, and how long the poll may sleep.
      auto now = Clock::now();
      auto wait = std::chrono::milliseconds(1000);
      std::vector<std::pair<std::shared_ptr<Transfer>, Failure>> ended;
      for (auto& [raw, t] : active_) {
        if (t->cancel.load()) {
          ended.push_back({t, Failure{Failure::Kind::kCancelled, "Cancelled"}});
          continue;
        }
        auto idle = t->request->idle_timeout;
        if (idle.count() <= 0) continue;
        auto deadline = t->last_activity + idle;
        if (deadline <= now) {
          ended.push_back({t, Failure{Failure::Kind::kIdle,
                                      fmt::format("No data received for {} ms", idle.count())}});
          continue;
        }
        wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
      }
      for (auto& [t, failure] : ended) finish(t, std::unexpected(std::move(failure)));
      if (!ended.empty()) continue;

      curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    }
  }

  CURLM* multi_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  std::deque<std::shared_ptr<Transfer>> incoming_;
  std::unordered_map<Transfer*, std::shared_ptr<Transfer>> active_;  // engine thread only
};

Outcome<Response> run(const Request& request, StreamHandlers* handlers, const CancelToken* cancel) {
  if (cancel && cancel->cancelled())
    return std::unexpected(Failure{Failure::Kind::kCancelled, "Cancelled"});
  auto t = std::make_shared<Transfer>();
  t->request = &request;
  t->handlers = handlers;
  Engine& engine = Engine::get();
  std::optional<std::stop_callback<std::function<void()>>> on_cancel;
  if (cancel) {
    on_cancel.emplace(cancel->token(), std::function<void()>([t, &engine] {
                        t->cancel.store(true);
                        engine.wake();
                      }));
  }
  engine.submit(t);
  std::unique_lock lock(t->mutex);
  t->finished.wait(lock, [&] { return t->done; });
  return std::move(*t->outcome);
}

}  // namespace

Request& Request::json(std::string json_text) {
  body = std::move(json_text);
  set_header(headers, "Content-Type", "application/json");
  return *this;
}

Request& Request::form(const std::vector<std::pair<std::string, std::string>>& fields) {
  body.clear();
  for (const auto& [name, value] : fields) {
    if (!body.empty()) body += '&';
    body += url_encode(name);
    body += '=';
    body += url_encode(value);
  }
  set_header(headers, "Content-Type", "application/x-www-form-urlencoded");
  return *this;
}

Request& Request::bearer(std::string_view token) {
  set_header(headers, "Authorization", "Bearer " + std::string(token));
  return *this;
}

Request& Request::header(std::string name, std::string value) {
  headers.push_back({std::move(name), std::move(value)});
  return *this;
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& h : headers)
    if (iequals(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

Outcome<Response> fetch(const Request& request, const CancelToken* cancel) {
  return run(request, nullptr, cancel);
}

Outcome<Response> stream(const Request& request, StreamHandlers handlers,
                         const CancelToken* cancel) {
  return run(request, &handlers, cancel);
}

namespace {
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
}  // namespace

bool LineSplitter::hand_on(std::string_view line,
                           const std::function<bool(std::string_view line)>& on_line) {
  if (first_line_) {
    first_line_ = false;
    if (line.starts_with(kByteOrderMark)) line.remove_prefix(kByteOrderMark.size());
  }
  return line.size() <= max_line_ && on_line(line);
}

bool LineSplitter::feed(std::string_view piece,
                        const std::function<bool(std::string_view line)>& on_line) {
  // The line feed of a CR LF pair whose CR ended the last piece.
  if (after_cr_ && !piece.empty()) {
    after_cr_ = false;
    if (piece.front() == '\n') piece.remove_prefix(1);
  }
  while (!piece.empty()) {
    auto end = piece.find_first_of("\r\n");
    if (end == std::string_view::npos) {
      // A byte-order mark before a first line of the longest length fits.
      std::string_view start = pending_.empty() ? piece : std::string_view(pending_);
      std::size_t room = max_line_ + (first_line_ && start.starts_with(kByteOrderMark) ? 3 : 0);
      if (pending_.size() + piece.size() > room) return false;
      pending_.append(piece);
      return true;
    }
    std::string_view line;
    if (pending_.empty()) {
      line = piece.substr(0, end);
    } else {
      pending_.append(piece.substr(0, end));
      line = pending_;
    }
    const bool cr = piece[end] == '\r';
    piece.remove_prefix(end + 1);
    if (cr) {
      if (piece.empty())
        after_cr_ = true;
      else if (piece.front() == '\n')
        piece.remove_prefix(1);
    }
    bool go_on = hand_on(line, on_line);
    pending_.clear();
    if (!go_on) return false;
  }
  return true;
}

bool LineSplitter::finish(const std::function<bool(std::string_view line)>& on_line) {
  if (pending_.empty()) return true;
  std::string line = std::move(pending_);
  pending_.clear();
  return hand_on(line, on_line);
}

std::string url_encode(std::string_view value) {
  return boost::urls::encode(value, boost::urls::unreserved_chars);
}

}  // namespace base::http
