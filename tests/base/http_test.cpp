// The HTTP client against a real server on loopback: what the server receives,
// what the caller gets back, and the limits that end a transfer (time-outs,
// cancel, body size) even when the server stays silent.
#include "base/http.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/sync.h"
#include "support/http_stub.h"

namespace {

using namespace std::chrono_literals;
using base::http::Failure;
using base::http::Method;
using base::http::Request;
using base::http::Response;
using support::HttpStub;
using support::StubRequest;
using support::StubWriter;
using Kind = Failure::Kind;
using Clock = std::chrono::steady_clock;

std::string kind_name(Kind kind) {
  switch (kind) {
    case Kind::kConnect:
      return "connect";
    case Kind::kTimeout:
      return "timeout";
    case Kind::kIdle:
      return "idle";
    case Kind::kCancelled:
      return "cancelled";
    case Kind::kTooLarge:
      return "too large";
    case Kind::kAborted:
      return "aborted";
    case Kind::kOther:
      return "other";
  }
  return "?";
}

Request get(const HttpStub& stub, std::string path) {
  return Request{.method = Method::kGet, .url = stub.url(path)};
}

// A port on which nothing listens.
int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

struct ReceivedPart {
  std::map<std::string, std::string> headers;  // lower-case names
  std::string data;
};

// Reads a multipart/form-data body on its own terms (not libcurl's).
std::vector<ReceivedPart> parse_multipart(const StubRequest& request) {
  std::string type = request.header("Content-Type").value_or("");
  auto at = type.find("boundary=");
  if (!type.starts_with("multipart/form-data") || at == std::string::npos) return {};
  std::string delimiter = "--" + type.substr(at + 9);
  std::vector<ReceivedPart> parts;
  const std::string& body = request.body;
  std::size_t pos = body.find(delimiter);
  while (pos != std::string::npos) {
    pos += delimiter.size();
    if (body.compare(pos, 2, "--") == 0) break;  // closing delimiter
    pos += 2;                                    // CRLF after the delimiter
    auto head_end = body.find("\r\n\r\n", pos);
    auto next = body.find("\r\n" + delimiter, head_end);
    if (head_end == std::string::npos || next == std::string::npos) return {};
    ReceivedPart part;
    std::string head = body.substr(pos, head_end - pos);
    std::size_t line_start = 0;
    while (line_start <= head.size()) {
      auto line_end = head.find("\r\n", line_start);
      std::string line = head.substr(line_start, line_end - line_start);
      auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        part.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
      }
      if (line_end == std::string::npos) break;
      line_start = line_end + 2;
    }
    part.data = body.substr(head_end + 4, next - head_end - 4);
    parts.push_back(std::move(part));
    pos = next + 2;
  }
  return parts;
}

TEST(Http, GetSendsHeadersAndReturnsStatusHeadersAndBody) {
  HttpStub stub;
  stub.on("GET", "/v1/models", [](const StubRequest&, StubWriter& w) {
    w.reply(200, "{\"models\":[]}",
            {{"Content-Type", "application/json"}, {"X-Request-Id", "r-1"}});
  });
  auto request = get(stub, "/v1/models?limit=5&q=a%20b");
  request.bearer("tok-123").header("X-Client", "tarvik");
  auto response = base::http::fetch(request);
  ASSERT_TRUE(response) << response.error().detail;
  EXPECT_EQ(response->status, 200);
  EXPECT_TRUE(response->ok());
  EXPECT_EQ(response->body, "{\"models\":[]}");
  EXPECT_EQ(response->header("x-request-id"), "r-1");
  EXPECT_EQ(response->header("CONTENT-TYPE"), "application/json");
  EXPECT_FALSE(response->header("X-Missing"));

  auto seen = stub.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/v1/models?limit=5&q=a%20b");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok-123");
  EXPECT_EQ(seen[0].header("X-Client"), "tarvik");
  EXPECT_EQ(seen[0].body, "");
  EXPECT_FALSE(seen[0].header("Expect"));
}

TEST(Http, BodiesArriveAsSentForEveryMethod) {
  struct Case {
    std::string name;
    Request request;
    std::string method, body, content_type;
  };
  std::string binary("a\0b\r\n\xff", 6);
  std::vector<Case> cases;
  cases.push_back(
      {"raw post", Request{.method = Method::kPost, .body = binary}, "POST", binary, ""});
  cases.push_back({"json", Request{.method = Method::kPost}.json(R"({"a":"é"})"), "POST",
                   R"({"a":"é"})", "application/json"});
  cases.push_back(
      {"form",
       Request{.method = Method::kPost}.form(
           {{"grant_type", "authorization_code"}, {"code", "a b&c=d/é"}, {"empty", ""}}),
       "POST", "grant_type=authorization_code&code=a%20b%26c%3Dd%2F%C3%A9&empty=",
       "application/x-www-form-urlencoded"});
  cases.push_back(
      {"put json", Request{.method = Method::kPut}.json("[1]"), "PUT", "[1]", "application/json"});
  cases.push_back(
      {"patch", Request{.method = Method::kPatch}.json("{}"), "PATCH", "{}", "application/json"});
  cases.push_back({"delete", Request{.method = Method::kDelete}, "DELETE", "", ""});
  cases.push_back({"empty post", Request{.method = Method::kPost}, "POST", "", ""});

  HttpStub stub;
  stub.otherwise([](const StubRequest&, StubWriter& w) { w.reply(204, ""); });
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.request.url = stub.url("/echo/" + std::to_string(&c - cases.data()));
    auto response = base::http::fetch(c.request);
    ASSERT_TRUE(response) << response.error().detail;
    EXPECT_EQ(response->status, 204);
    auto seen = stub.requests().back();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.body, c.body);
    if (!c.content_type.empty()) {
      EXPECT_EQ(seen.header("Content-Type"), c.content_type);
    }
    if (c.method == "POST" && c.body.empty()) {
      EXPECT_EQ(seen.header("Content-Length"), "0");
    }
  }
}

TEST(Http, JsonAndBearerReplaceEarlierValuesInsteadOfRepeatingThem) {
  Request request;
  request.header("content-type", "text/plain").bearer("one").bearer("two").json("{}");
  int types = 0, auths = 0;
  for (const auto& h : request.headers) {
    types += h.name == "Content-Type" || h.name == "content-type";
    auths += h.name == "Authorization";
  }
  EXPECT_EQ(types, 1);
  EXPECT_EQ(auths, 1);
}

TEST(Http, MultipartPartsArriveWithNamesFileNamesTypesAndExactBytes) {
  HttpStub stub;
  stub.on("POST", "/audio", [](const StubRequest&, StubWriter& w) { w.json(200, "{}"); });
  std::string audio("RIFF\0\r\n--x\xff", 11);
  Request request{.method = Method::kPost, .url = stub.url("/audio")};
  request.parts = {
      {.name = "model", .data = "whisper-1"},
      {.name = "file", .data = audio, .file_name = "clip.wav", .content_type = "audio/wav"}};
  request.body = "ignored";
  auto response = base::http::fetch(request);
  ASSERT_TRUE(response) << response.error().detail;

  auto seen = stub.requests();
  ASSERT_EQ(seen.size(), 1u);
  auto parts = parse_multipart(seen[0]);
  ASSERT_EQ(parts.size(), 2u) << seen[0].body;
  EXPECT_EQ(parts[0].headers["content-disposition"], "form-data; name=\"model\"");
  EXPECT_EQ(parts[0].data, "whisper-1");
  EXPECT_FALSE(parts[0].headers.contains("content-type"));
  EXPECT_EQ(parts[1].headers["content-disposition"],
            "form-data; name=\"file\"; filename=\"clip.wav\"");
  EXPECT_EQ(parts[1].headers["content-type"], "audio/wav");
  EXPECT_EQ(parts[1].data, audio);
}

TEST(Http, ErrorStatusesAreResponsesWithTheirBodies) {
  HttpStub stub;
  for (int status : {400, 401, 404, 429, 500, 503}) {
    stub.on("GET", "/s" + std::to_string(status), [status](const StubRequest&, StubWriter& w) {
      w.json(status, "{\"error\":{\"message\":\"status " + std::to_string(status) + "\"}}");
    });
    auto response = base::http::fetch(get(stub, "/s" + std::to_string(status)));
    ASSERT_TRUE(response) << status << ": " << response.error().detail;
    EXPECT_EQ(response->status, status);
    EXPECT_FALSE(response->ok());
    EXPECT_EQ(response->body,
              "{\"error\":{\"message\":\"status " + std::to_string(status) + "\"}}");
  }
}

TEST(Http, RedirectsAreFollowedOnlyWhenAsked) {
  HttpStub stub;
  stub.on("GET", "/old", [](const StubRequest&, StubWriter& w) {
    w.reply(302, "moved", {{"Location", "/new"}});
  });
  stub.on("GET", "/new", [](const StubRequest&, StubWriter& w) { w.reply(200, "here"); });

  auto kept = base::http::fetch(get(stub, "/old"));
  ASSERT_TRUE(kept) << kept.error().detail;
  EXPECT_EQ(kept->status, 302);
  EXPECT_EQ(kept->header("Location"), "/new");
  EXPECT_EQ(kept->body, "moved");
  EXPECT_EQ(stub.requests().size(), 1u);

  auto request = get(stub, "/old");
  request.follow_redirects = true;
  auto followed = base::http::fetch(request);
  ASSERT_TRUE(followed) << followed.error().detail;
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "here");
  EXPECT_FALSE(followed->header("Location"));  // the final answer's headers only
}

TEST(Http, FailuresAreSortedByKind) {
  HttpStub stub;
  stub.on("GET", "/hang-up", [](const StubRequest&, StubWriter& w) { w.close(); });
  stub.on("GET", "/short", [](const StubRequest&, StubWriter& w) {
    w.raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly part");
    w.close();
  });
  struct Case {
    std::string url;
    Kind kind;
  };
  std::vector<Case> cases = {
      {"http://127.0.0.1:" + std::to_string(closed_port()) + "/", Kind::kConnect},
      {stub.url("/hang-up"), Kind::kOther},
      {stub.url("/short"), Kind::kOther},
      {"file:///etc/passwd", Kind::kOther},
      {"not a url", Kind::kOther},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto response = base::http::fetch(Request{.url = c.url, .connect_timeout = 5s});
    ASSERT_FALSE(response) << response->status;
    EXPECT_EQ(kind_name(response.error().kind), kind_name(c.kind)) << response.error().detail;
    EXPECT_FALSE(response.error().detail.empty());
  }
}

TEST(Http, AHeaderWithALineBreakIsRefusedBeforeAnythingIsSent) {
  HttpStub stub;
  auto request = get(stub, "/x");
  request.bearer("tok\r\nX-Injected: yes");
  auto response = base::http::fetch(request);
  ASSERT_FALSE(response);
  EXPECT_EQ(kind_name(response.error().kind), "other");
  EXPECT_TRUE(stub.requests().empty());
}

TEST(Http, TimeLimitsEndSilentAndStallingServers) {
  HttpStub stub;
  stub.on("GET", "/silent", [](const StubRequest&, StubWriter& w) { w.hold(10s); });
  // Sends a little every 50 ms for 600 ms: never idle for long, but slow.
  stub.on("GET", "/trickle", [](const StubRequest&, StubWriter& w) {
    w.start_chunked(200);
    for (int i = 0; i < 12 && w.chunk("x"); ++i) w.pause(50ms);
    w.end_chunked();
  });
  // Sends a head, then stalls.
  stub.on("GET", "/stall", [](const StubRequest&, StubWriter& w) {
    w.start_chunked(200);
    w.chunk("first");
    w.hold(10s);
  });
  struct Case {
    std::string path;
    std::chrono::milliseconds timeout, idle;
    std::optional<Kind> kind;  // none: succeeds
  };
  std::vector<Case> cases = {
      {"/silent", 300ms, 0ms, Kind::kTimeout},  {"/silent", 0ms, 300ms, Kind::kIdle},
      {"/stall", 0ms, 300ms, Kind::kIdle},      {"/trickle", 0ms, 400ms, std::nullopt},
      {"/trickle", 250ms, 0ms, Kind::kTimeout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " timeout " + std::to_string(c.timeout.count()) + " idle " +
                 std::to_string(c.idle.count()));
    auto request = get(stub, c.path);
    request.timeout = c.timeout;
    request.idle_timeout = c.idle;
    auto started = Clock::now();
    auto response = base::http::fetch(request);
    if (!c.kind) {
      ASSERT_TRUE(response) << response.error().detail;
      EXPECT_EQ(response->body, "xxxxxxxxxxxx");
      continue;
    }
    ASSERT_FALSE(response);
    EXPECT_EQ(kind_name(response.error().kind), kind_name(*c.kind)) << response.error().detail;
    // Ended by the limit, not by the server giving up after 10 s.
    EXPECT_LT(Clock::now() - started, 5s);
  }
}

TEST(Http, CancelEndsASilentStreamAtOnce) {
  HttpStub stub;
  stub.on("GET", "/silent", [](const StubRequest&, StubWriter& w) {
    w.start_chunked(200, {{"Content-Type", "text/event-stream"}});
    w.hold(20s);
  });
  base::CancelToken cancel;
  std::atomic<int> heads = 0;
  auto result = std::async(std::launch::async, [&] {
    base::http::StreamHandlers handlers{
        .on_head = [&](long, const std::vector<base::http::Header>&) { ++heads; },
        .on_data = [](std::string_view) { return true; }};
    return base::http::stream(get(stub, "/silent"), std::move(handlers), &cancel);
  });
  ASSERT_TRUE(stub.wait_for_requests(1));
  // The head is in once the server has answered it; then only silence.
  for (auto deadline = Clock::now() + 5s; heads == 0 && Clock::now() < deadline;)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(heads, 1);
  auto cancelled_at = Clock::now();
  cancel.cancel();
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  auto took = Clock::now() - cancelled_at;
  auto response = result.get();
  ASSERT_FALSE(response);
  EXPECT_EQ(kind_name(response.error().kind), "cancelled");
  EXPECT_LT(took, 1s);

  // A token cancelled before the call sends nothing.
  auto again = base::http::fetch(get(stub, "/silent"), &cancel);
  ASSERT_FALSE(again);
  EXPECT_EQ(kind_name(again.error().kind), "cancelled");
  EXPECT_EQ(stub.requests().size(), 1u);
}

TEST(Http, MaxBodyStopsAFetchButKeepsTheStartOfAStreamedErrorBody) {
  std::string big(64 * 1024, 'z');
  HttpStub stub;  // after what its handlers use: it stops before that goes
  stub.on("GET", "/big", [&](const StubRequest&, StubWriter& w) { w.reply(200, big); });
  stub.on("GET", "/big-error", [&](const StubRequest&, StubWriter& w) {
    w.start_chunked(500);
    w.chunk("{\"error\":\"overloaded\"}");
    for (int i = 0; i < 16 && w.chunk(big); ++i) {
    }
    w.end_chunked();
  });

  auto request = get(stub, "/big");
  request.max_body = 1000;
  auto too_large = base::http::fetch(request);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(kind_name(too_large.error().kind), "too large");

  request.max_body = big.size();
  auto fits = base::http::fetch(request);
  ASSERT_TRUE(fits) << fits.error().detail;
  EXPECT_EQ(fits->body.size(), big.size());

  auto error_request = get(stub, "/big-error");
  error_request.max_body = 100;
  bool streamed = false;
  auto error = base::http::stream(error_request, {.on_head = {}, .on_data = [&](std::string_view) {
                                                    streamed = true;
                                                    return true;
                                                  }});
  ASSERT_TRUE(error) << error.error().detail;
  EXPECT_EQ(error->status, 500);
  EXPECT_EQ(error->body.size(), 100u);
  EXPECT_TRUE(error->body.starts_with("{\"error\":\"overloaded\"}"));
  EXPECT_FALSE(streamed);
}

TEST(Http, StreamDeliversPiecesInOrderAndLinesWhole) {
  // "wörld ✓" with both characters split across writes, CRLF split too.
  std::vector<std::string> writes = {"data: hel", "lo w\xc3", "\xb6rld \xe2\x9c", "\x93\r",
                                     "\n\ndata: [DONE]\n"};
  HttpStub stub;
  stub.on("POST", "/chat", [&](const StubRequest&, StubWriter& w) {
    w.start_chunked(200, {{"Content-Type", "text/event-stream"}});
    for (const auto& piece : writes) {
      if (!w.chunk(piece)) return;
      w.pause(30ms);
    }
    w.end_chunked();
  });
  std::vector<std::string> events;
  std::string received;
  base::http::LineSplitter splitter;
  auto request = Request{.method = Method::kPost, .url = stub.url("/chat")}.json("{}");
  auto response = base::http::stream(
      request, {.on_head =
                    [&](long status, const std::vector<base::http::Header>& headers) {
                      events.push_back("head " + std::to_string(status));
                      for (const auto& h : headers)
                        if (h.name == "Content-Type") events.push_back("type " + h.value);
                    },
                .on_data =
                    [&](std::string_view piece) {
                      received += piece;
                      return splitter.feed(piece, [&](std::string_view line) {
                        events.push_back("line " + std::string(line));
                        return true;
                      });
                    }});
  ASSERT_TRUE(response) << response.error().detail;
  EXPECT_TRUE(splitter.finish([](std::string_view) { return true; }));
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "");  // a 2xx body is streamed, not kept
  EXPECT_EQ(received, "data: hello w\xc3\xb6rld \xe2\x9c\x93\r\n\ndata: [DONE]\n");
  EXPECT_EQ(events, (std::vector<std::string>{"head 200", "type text/event-stream",
                                              "line data: hello w\xc3\xb6rld \xe2\x9c\x93", "line ",
                                              "line data: [DONE]"}));
}

TEST(Http, AStreamHandlerCanStopTheTransfer) {
  HttpStub stub;
  stub.on("GET", "/endless", [](const StubRequest&, StubWriter& w) {
    w.start_chunked(200);
    for (int i = 0; i < 1000 && w.chunk("tick\n"); ++i) w.pause(5ms);
  });
  int pieces = 0;
  auto response = base::http::stream(
      get(stub, "/endless"),
      {.on_head = {}, .on_data = [&](std::string_view) { return ++pieces < 3; }});
  ASSERT_FALSE(response);
  EXPECT_EQ(kind_name(response.error().kind), "aborted");
  EXPECT_EQ(pieces, 3);
}

TEST(Http, ANonSuccessStreamKeepsItsBodyAndCallsTheHeadOnce) {
  HttpStub stub;
  stub.on("POST", "/chat", [](const StubRequest&, StubWriter& w) {
    w.reply(401, "<html>Unauthorized</html>", {{"Content-Type", "text/html"}});
  });
  std::vector<long> heads;
  bool streamed = false;
  auto response = base::http::stream(
      Request{.method = Method::kPost, .url = stub.url("/chat")},
      {.on_head = [&](long status,
                      const std::vector<base::http::Header>&) { heads.push_back(status); },
       .on_data = [&](std::string_view) { return streamed = true; }});
  ASSERT_TRUE(response) << response.error().detail;
  EXPECT_EQ(response->status, 401);
  EXPECT_EQ(response->body, "<html>Unauthorized</html>");
  EXPECT_EQ(heads, std::vector<long>{401});
  EXPECT_FALSE(streamed);
}

TEST(Http, ManyConcurrentRequestsEachGetTheirOwnAnswer) {
  HttpStub stub;
  stub.otherwise([](const StubRequest& r, StubWriter& w) {
    w.start_chunked(200);
    w.chunk(r.path());
    w.pause(20ms);
    w.chunk("|" + r.body);
    w.end_chunked();
  });
  constexpr int kCount = 40;
  std::vector<std::future<base::http::Outcome<Response>>> results;
  for (int i = 0; i < kCount; ++i)
    results.push_back(std::async(std::launch::async, [&stub, i] {
      return base::http::fetch(Request{.method = Method::kPost,
                                       .url = stub.url("/n/" + std::to_string(i)),
                                       .body = std::to_string(i * i),
                                       .timeout = 20s});
    }));
  for (int i = 0; i < kCount; ++i) {
    ASSERT_EQ(results[i].wait_for(30s), std::future_status::ready);
    auto response = results[i].get();
    ASSERT_TRUE(response) << i << ": " << response.error().detail;
    EXPECT_EQ(response->body, "/n/" + std::to_string(i) + "|" + std::to_string(i * i));
  }
  EXPECT_EQ(stub.requests().size(), static_cast<std::size_t>(kCount));
}

TEST(LineSplitter, SplitsOnNewlinesAcrossPieces) {
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    std::vector<std::string> lines;  // including what finish() hands on
  };
  std::vector<Case> cases = {
      {"one piece", {"a\nb\n"}, {"a", "b"}},
      {"crlf", {"a\r\nb\r\n"}, {"a", "b"}},
      {"split crlf", {"a\r", "\nb"}, {"a", "b"}},
      {"empty lines", {"\n\n", "x\n"}, {"", "", "x"}},
      {"byte by byte", {"h", "\xc3", "\xa9", "\n"}, {"h\xc3\xa9"}},
      {"unterminated last", {"a\nlast"}, {"a", "last"}},
      {"carriage returns alone", {"a\rb\r", "c\r"}, {"a", "b", "c"}},
      {"cr cr is an empty line", {"a\r\rb\n"}, {"a", "", "b"}},
      {"cr at a piece's end, then another line", {"a\r", "b\n"}, {"a", "b"}},
      {"cr at a piece's end, then an empty piece", {"a\r", "", "\nb\n"}, {"a", "b"}},
      {"lf cr is two ends", {"a\n\rb\n"}, {"a", "", "b"}},
      {"byte-order mark before the first line",
       {"\xEF\xBB\xBF"
        "data: x\n"},
       {"data: x"}},
      {"byte-order mark split",
       {"\xEF", "\xBB",
        "\xBF"
        "a\r\n"},
       {"a"}},
      {"byte-order mark later is kept",
       {"a\n\xEF\xBB\xBF"
        "b\n"},
       {"a",
        "\xEF\xBB\xBF"
        "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::http::LineSplitter splitter;
    std::vector<std::string> lines;
    auto collect = [&](std::string_view line) {
      lines.emplace_back(line);
      return true;
    };
    for (const auto& piece : c.pieces) ASSERT_TRUE(splitter.feed(piece, collect));
    ASSERT_TRUE(splitter.finish(collect));
    EXPECT_EQ(lines, c.lines);
  }
}

TEST(LineSplitter, RefusesOverlongLinesAndStopsWhenTheReceiverSaysSo) {
  base::http::LineSplitter small(8);
  auto keep = [](std::string_view) { return true; };
  EXPECT_TRUE(small.feed("12345678\n", keep));
  EXPECT_TRUE(small.feed("12345678\r\n", keep));
  EXPECT_FALSE(small.feed("123456789\n", keep));
  base::http::LineSplitter growing(8);
  EXPECT_TRUE(growing.feed("12345", keep));
  EXPECT_FALSE(growing.feed("67890", keep));  // refused before the newline arrives
  base::http::LineSplitter marked(8);         // a byte-order mark is not counted
  EXPECT_TRUE(
      marked.feed("\xEF\xBB\xBF"
                  "12345678",
                  keep));
  EXPECT_TRUE(marked.feed("\r", keep));

  base::http::LineSplitter splitter;
  int seen = 0;
  EXPECT_FALSE(splitter.feed("a\nb\nc\n", [&](std::string_view) { return ++seen < 2; }));
  EXPECT_EQ(seen, 2);
}

TEST(UrlEncode, KeepsOnlyUnreservedCharacters) {
  EXPECT_EQ(base::http::url_encode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(base::http::url_encode("a b+c&d=e/f?g#h%"), "a%20b%2Bc%26d%3De%2Ff%3Fg%23h%25");
  EXPECT_EQ(base::http::url_encode("é✓"), "%C3%A9%E2%9C%93");
  EXPECT_EQ(base::http::url_encode(""), "");
}

}  // namespace
