// Each provider's real wire format over loopback HTTP: chunked bodies,
// server-sent events with [DONE], Anthropic's events, Ollama's JSON lines,
// lines and characters split across writes, slow first bytes, refusals with
// JSON and HTML bodies, errors inside the stream and broken bodies. What the
// windows receive is checked as events, what is kept as the history file.
#include <gtest/gtest.h>

#include "config/config.h"
#include "provider_fixture.h"
#include "providers/anthropic.h"
#include "providers/chat.h"
#include "providers/model_stream.h"
#include "providers/ollama_client.h"
#include "providers/openai_compat.h"

namespace {

using provider_test::Json;
using provider_test::ProviderFixture;
using Events = std::vector<std::string>;
using namespace std::chrono_literals;

class StreamsTest : public ProviderFixture {
 protected:
  config::AppConfig settings(const std::string& provider) {
    config::AppConfig record = config::builtin();
    record.provider = provider;
    record.groq_api_key = "groq-key";
    record.openai_api_key = "openai-key";
    record.anthropic_api_key = "anthropic-key";
    record.vision_model.clear();
    return record;
  }
  Json last_body() {
    auto requests = stub_.requests();
    EXPECT_FALSE(requests.empty());
    return requests.empty() ? Json() : Json::parse(requests.back().body);
  }
  std::vector<history::SessionEntry> saved() { return history::load_history(); }
};

// "é" is C3 A9: the writes below cut it in two, and cut lines anywhere.
const std::vector<std::string> kOpenAiPieces = {
    ": keep-alive\n\n",
    "data: {\"choices\":[{\"delta\":{\"role\":\"assistant\"}}]}\n\ndata: {\"choi",
    "ces\":[{\"delta\":{\"content\":\"Caf\xC3",
    "\xA9\"}}]}\r\n\r\ndata: {\"choices\":[{\"delta\":{\"content\":\" au "
    "lait\"},\"finish_reason\":null}]}\n\n",
    "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n",
    "data: {\"choices\":[{\"delta\":{\"content\":\"never read\"}}]}\n\n",
};

TEST_F(StreamsTest, GroqAndOpenAiStreamPiecesInOrderThenSaveTheAnswer) {
  struct Case {
    const char* provider;
    const char* path;
    const char* key;
  };
  for (const Case& test : {Case{"groq", "/groq/openai/v1/chat/completions", "groq-key"},
                           Case{"openai", "/openai/v1/chat/completions", "openai-key"}}) {
    SCOPED_TRACE(test.provider);
    stub_.on("POST", test.path,
             [](const support::StubRequest& request, support::StubWriter& reply) {
               reply.pause(300ms);  // a slow first byte
               chunked(kOpenAiPieces)(request, reply);
             });
    std::size_t before = app_.events().size();
    auto outcome = providers::stream_chat(app_, turn(), settings(test.provider));
    ASSERT_TRUE(outcome) << outcome.error();
    Events got = events();
    EXPECT_EQ(Events(got.begin() + before, got.end()),
              (Events{"ai-chunk \"Caf\xC3\xA9\"", "ai-chunk \" au lait\"", "ai-done null"}));
    auto request = stub_.requests().back();
    EXPECT_EQ(request.header("Authorization"), std::string("Bearer ") + test.key);
    EXPECT_EQ(Json::parse(request.body),
              Json::parse(R"({"model":"model-1","stream":true,"messages":[
        {"role":"system","content":"System text."},{"role":"user","content":"Question?"}]})"));
    auto entries = saved();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.front().response, "Caf\xC3\xA9 au lait");
    EXPECT_EQ(entries.front().query, "typed query");
    EXPECT_EQ(entries.front().context_preview, "preview");
    EXPECT_EQ(entries.front().content_type, "text");
    EXPECT_TRUE(entries.front().tool_calls.empty());
  }
}

TEST_F(StreamsTest, ABodyThatEndsWithoutDoneStillFinishesButDropsItsPartialLine) {
  stub_.on("POST", "/openai/v1/chat/completions",
           chunked({"data: {\"choices\":[{\"delta\":{\"content\":\"one\"}}]}\n",
                    "data: {\"choices\":[{\"delta\":{\"content\":\"two\"}}]}"}));
  ASSERT_TRUE(providers::stream_chat(app_, turn(), settings("openai")));
  EXPECT_EQ(events(), (Events{"ai-chunk \"one\"", "ai-done null"}));
  EXPECT_EQ(saved().front().response, "one");
}

TEST_F(StreamsTest, RefusalsAreWordedPerProviderAndSaveNothing) {
  struct Case {
    const char* provider;
    const char* path;
    int status;
    std::string body;
    std::string error;  // the command's sentence
    std::string event;  // the "ai-error" payload
  };
  const std::string html = "<html><body><h1>502 Bad Gateway</h1></body></html>";
  const Case cases[] = {
      {"groq", "/groq/openai/v1/chat/completions", 401,
       R"({"error":{"message":"Invalid API Key","type":"invalid_request_error"}})",
       "Invalid API Key", "Invalid API Key"},
      {"groq", "/groq/openai/v1/chat/completions", 502, html, "HTTP 502 Bad Gateway: " + html,
       "HTTP 502 Bad Gateway: " + html},
      {"anthropic", "/anthropic/v1/messages", 529,
       R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})",
       "Overloaded", "Overloaded"},
      {"anthropic", "/anthropic/v1/messages", 400, R"({"error":"plain"})",
       R"(HTTP 400 Bad Request: {"error":"plain"})", R"(HTTP 400 Bad Request: {"error":"plain"})"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.body);
    stub_.on("POST", test.path, [&test](const support::StubRequest&, support::StubWriter& reply) {
      reply.reply(
          test.status, test.body,
          {{"Content-Type", test.body.starts_with("<") ? "text/html" : "application/json"}});
    });
    std::size_t before = app_.events().size();
    auto outcome = providers::stream_chat(app_, turn(), settings(test.provider));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), test.error);
    Events got = events();
    EXPECT_EQ(Events(got.begin() + before, got.end()),
              Events{"ai-error " + Json(test.event).dump()});
  }
  EXPECT_TRUE(saved().empty());
}

TEST_F(StreamsTest, AnErrorInsideTheStreamFailsTheTurnAndSavesNothing) {
  stub_.on(
      "POST", "/groq/openai/v1/chat/completions",
      chunked(
          {"data: {\"choices\":[{\"delta\":{\"content\":\"Part\"}}]}\n\n",
           "data: {\"error\":{\"message\":\"Service overloaded\",\"type\":\"server_error\"}}\n\n",
           "data: [DONE]\n\n"}));
  auto outcome = providers::stream_chat(app_, turn(), settings("groq"));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "Service overloaded");
  EXPECT_EQ(events(), (Events{"ai-chunk \"Part\"", "ai-error \"Service overloaded\""}));

  stub_.on(
      "POST", "/anthropic/v1/messages",
      chunked({"event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\","
               "\"message\":\"Overloaded\"}}\n\n"}));
  outcome = providers::stream_chat(app_, turn(), settings("anthropic"));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "Overloaded");

  stub_.on("POST", "/api/chat",
           chunked({"{\"message\":{\"role\":\"assistant\",\"content\":\"x\"},\"done\":false}\n",
                    "{\"error\":\"model runner has unexpectedly stopped\"}\n"},
                   200, "application/x-ndjson"));
  outcome = ollama_client::stream_chat(app_, turn(), 50, stub_.url("/api/chat"));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "model runner has unexpectedly stopped");
  EXPECT_TRUE(saved().empty());
}

TEST_F(StreamsTest, AnthropicStreamsItsEventsWithItsHeaders) {
  stub_.on(
      "POST", "/anthropic/v1/messages",
      chunked({"event: message_start\ndata: "
               "{\"type\":\"message_start\",\"message\":{\"id\":\"m\"}}\n\n",
               "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,"
               "\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\nevent: ping\ndata: "
               "{\"type\":\"ping\"}\n\n",
               "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
               "\"delta\":{\"type\":\"text_delta\",\"text\":\"Hello \xE2\x9C",
               "\x93\"}}\n\nevent: content_block_stop\ndata: "
               "{\"type\":\"content_block_stop\",\"index\":0}\n\n",
               "data: [DONE]\n\nevent: message_stop\ndata: {\"type\":\"message_stop\"}\n\n",
               "event: content_block_delta\ndata: "
               "{\"type\":\"content_block_delta\",\"delta\":{\"text\":\"late\"}}\n\n"}));
  ASSERT_TRUE(providers::stream_chat(app_, turn({Json{{"role", "user"}, {"content", "Hi"}}}),
                                     settings("anthropic")));
  EXPECT_EQ(events(), (Events{"ai-chunk \"Hello \xE2\x9C\x93\"", "ai-done null"}));
  auto request = stub_.requests().back();
  EXPECT_EQ(request.header("x-api-key"), "anthropic-key");
  EXPECT_EQ(request.header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(request.header("content-type"), "application/json");
  EXPECT_FALSE(request.header("Authorization"));
  EXPECT_EQ(Json::parse(request.body),
            Json::parse(R"({"model":"model-1","max_tokens":8192,"stream":true,
      "system":"System text.","messages":[{"role":"user","content":"Hi"},
      {"role":"user","content":[{"type":"text","text":"Question?"}]}]})"));
  EXPECT_EQ(saved().front().response, "Hello \xE2\x9C\x93");
}

TEST_F(StreamsTest, OllamaReadsJsonLinesUntilDone) {
  stub_.on(
      "POST", "/api/chat",
      chunked({"{\"model\":\"m\",\"message\":{\"role\":\"assistant\",\"content\":\"Gr\xC3",
               "\xBC\xC3\x9F\"},\"done\":false}\n{\"message\":{\"role\":\"assistant\"},\"done\":"
               "false}\n",
               "not json\n\n{\"message\":{\"role\":\"assistant\",\"content\":\"e\"},\"done\":true,"
               "\"total_duration\":5}\n",
               "{\"message\":{\"content\":\"after\"},\"done\":false}\n"},
              200, "application/x-ndjson"));
  ASSERT_TRUE(ollama_client::stream_chat(app_, turn({}, std::vector<std::string>{"IMG"}), 50,
                                         stub_.url("/api/chat")));
  EXPECT_EQ(events(),
            (Events{"ai-chunk \"Gr\xC3\xBC\xC3\x9F\"", "ai-chunk \"e\"", "ai-done null"}));
  EXPECT_EQ(saved().front().response,
            "Gr\xC3\xBC\xC3\x9F"
            "e");
  EXPECT_EQ(stub_.requests().back().body,
            R"({"model":"model-1","messages":[{"role":"system","content":"System text."},)"
            R"({"role":"user","content":"Question?","images":["IMG"]}],"stream":true})");

  // A refusal: the event carries the body, the sentence only the status.
  stub_.on("POST", "/api/chat", [](const support::StubRequest&, support::StubWriter& reply) {
    reply.json(404, R"({"error":"model \"x\" not found, try pulling it first"})");
  });
  std::size_t before = app_.events().size();
  auto outcome = ollama_client::stream_chat(app_, turn(), 50, stub_.url("/api/chat"));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "HTTP 404 Not Found");
  EXPECT_EQ(
      events().back(),
      "ai-error " +
          Json(R"(HTTP 404 Not Found: {"error":"model \"x\" not found, try pulling it first"})")
              .dump());
  EXPECT_EQ(app_.events().size(), before + 1);
}

TEST_F(StreamsTest, HostedStreamUsesTheTokenItsOwnWordingAndItsModelRule) {
  const std::string base = stub_.url("/api/");
  stub_.on("POST", "/api/chat/completions",
           chunked({"data: {\"choices\":[{\"delta\":{\"content\":\"ok\"}}]}\n\ndata: [DONE]\n\n"}));
  providers::Turn hosted = turn();
  hosted.system = "Answer well...";
  hosted.model = "plain-model";
  ASSERT_TRUE(providers::stream_managed(app_, hosted, "tok-1", base, 50));
  auto request = stub_.requests().back();
  EXPECT_EQ(request.path(), "/api/chat/completions");
  EXPECT_EQ(request.header("Authorization"), "Bearer tok-1");
  Json body = Json::parse(request.body);
  EXPECT_FALSE(body.contains("model"));
  EXPECT_EQ(body["messages"][0]["content"],
            "Answer well Keep responses short and conversational. Answer only what was asked.");

  // Refusals and breaks in the hosted service's own words.
  stub_.on("POST", "/api/chat/completions",
           [](const support::StubRequest&, support::StubWriter& reply) {
             reply.json(401, R"({"error":{"message":"token expired for model gpt-x"}})");
           });
  auto outcome = providers::stream_managed(app_, hosted, "tok-1", base, 50);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(),
            "Tarvik did not accept your sign-in. Open Settings and check your account.");
  EXPECT_EQ(events().back(), "ai-error " + Json(outcome.error()).dump());

  stub_.on("POST", "/api/chat/completions",
           [](const support::StubRequest&, support::StubWriter& reply) {
             reply.raw(
                 "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: 500\r\n\r\n"
                 "data: {\"choices\":[{\"delta\":{\"content\":\"half\"}}]}\n\n");
             reply.close();
           });
  std::size_t before = app_.events().size();
  outcome = providers::stream_managed(app_, hosted, "tok-1", base, 50);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "The reply was cut off. Try again.");
  Events got = events();
  EXPECT_EQ(Events(got.begin() + before, got.end()), Events{"ai-chunk \"half\""});
  EXPECT_EQ(saved().size(), 1u);
}

TEST_F(StreamsTest, UnreachableServicesAreWordedPerTarget) {
  // A port that was just free: nothing listens there.
  std::string closed;
  {
    support::HttpStub gone;
    closed = gone.base_url();
  }
  auto endpoints = base::endpoints::current();
  endpoints.groq = closed;
  endpoints.account = closed;
  base::endpoints::install(endpoints);
  auto outcome = providers::stream_chat(app_, turn(), settings("groq"));
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().starts_with("Connection error: ")) << outcome.error();
  outcome = providers::stream_managed(app_, turn(), "tok", closed + "/api", 50);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "Could not reach Tarvik's server. Check your connection.");
  outcome = ollama_client::stream_chat(app_, turn(), 50, closed + "/api/chat");
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().starts_with("Connection error: ")) << outcome.error();
  EXPECT_TRUE(app_.events().empty());
}

// How each of the five providers is asked and how its server frames a
// piece of text, the end and an error, so one table of misbehaving servers
// runs against every provider.
struct Wire {
  const char* provider;
  const char* path;
  providers::Target target;
  std::string (*text)(const std::string& json_string);  // one event with that content
  std::string end;
  std::string (*error)(const std::string& json_string);
};

const Wire kWires[] = {
    {"groq", "/groq/openai/v1/chat/completions", providers::Target::kProvider,
     [](const std::string& s) {
       return R"(data: {"choices":[{"delta":{"content":)" + s + "}}]}\n\n";
     },
     "data: [DONE]\n\n",
     [](const std::string& s) { return R"(data: {"error":{"message":)" + s + "}}\n\n"; }},
    {"openai", "/openai/v1/chat/completions", providers::Target::kProvider,
     [](const std::string& s) {
       return R"(data: {"choices":[{"delta":{"content":)" + s + "}}]}\n\n";
     },
     "data: [DONE]\n\n",
     [](const std::string& s) { return R"(data: {"error":{"message":)" + s + "}}\n\n"; }},
    {"anthropic", "/anthropic/v1/messages", providers::Target::kProvider,
     [](const std::string& s) {
       return "event: content_block_delta\n"
              R"(data: {"type":"content_block_delta","delta":{"text":)" +
              s + "}}\n\n";
     },
     "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n",
     [](const std::string& s) {
       return R"(data: {"type":"error","error":{"message":)" + s + "}}\n\n";
     }},
    {"managed", "/api/chat/completions", providers::Target::kHosted,
     [](const std::string& s) {
       return R"(data: {"choices":[{"delta":{"content":)" + s + "}}]}\n\n";
     },
     "data: [DONE]\n\n",
     [](const std::string& s) { return R"(data: {"error":{"message":)" + s + "}}\n\n"; }},
    {"ollama", "/api/chat", providers::Target::kLocal,
     [](const std::string& s) {
       return R"({"message":{"role":"assistant","content":)" + s + "},\"done\":false}\n";
     },
     "{\"done\":true}\n", [](const std::string& s) { return R"({"error":)" + s + "}\n"; }},
};

// The servers below misbehave quickly: where they fall silent, a silence
// of 400 ms is too long.
class MisbehavingServerTest : public StreamsTest {
 protected:
  void SetUp() override {
    StreamsTest::SetUp();
    providers::set_silence_limit(30s);
  }
  void TearDown() override {
    providers::set_silence_limit(providers::kSilenceLimit);
    StreamsTest::TearDown();
  }
  Status ask(const Wire& wire) {
    std::string name = wire.provider;
    if (name == "managed")
      return providers::stream_managed(app_, turn(), "tok", stub_.url("/api"), 50);
    if (name == "ollama")
      return ollama_client::stream_chat(app_, turn(), 50, stub_.url("/api/chat"));
    return providers::stream_chat(app_, turn(), settings(name));
  }
  // The events of the last ask.
  Events since(std::size_t before) {
    Events got = events();
    return Events(got.begin() + static_cast<std::ptrdiff_t>(before), got.end());
  }
};

TEST_F(MisbehavingServerTest, EveryProviderFollowsOneReadersRules) {
  using Frame = std::function<std::vector<std::string>(const Wire&)>;
  struct Case {
    const char* what;
    Frame pieces;        // the body's writes; empty: the server says nothing at all
    bool hold = false;   // after the writes, stays silent instead of ending
    bool cut = false;    // after the writes, closes the connection mid-body
    std::string answer;  // the saved answer, or "" for none saved
    std::string error;   // the sentence, or "" for success
    Events shown = {};   // the events, when the case names them
  };
  const std::string silence =
      "Nothing arrived for 400 ms, so the reply was stopped. Check your connection and try "
      "again.";
  const std::string unreadable = "The model's reply could not be read.";
  const std::string cut_off = "The reply was cut off. Try again.";
  const std::string emoji = "\xF0\x9F\x98\x80";
  auto lines_ending = [](std::string text, const std::string& end) {
    std::string out;
    for (char c : text) out += c == '\n' ? end : std::string(1, c);
    return out;
  };
  const Case cases[] = {
      {"one piece, then silence: the turn ends, the piece stays on the page",
       [](const Wire& w) { return std::vector<std::string>{w.text("\"Half an\"")}; },
       true,
       false,
       "",
       silence,
       {"ai-chunk \"Half an\""}},
      {"silence before any answer", nullptr, true, false, "", silence, {}},
      {"carriage returns alone end the lines",
       [&](const Wire& w) {
         return std::vector<std::string>{
             lines_ending(w.text("\"one \"") + w.text("\"two\"") + w.end, "\r")};
       },
       false, false, "one two", ""},
      {"a carriage return and its line feed in two writes",
       [&](const Wire& w) {
         std::string body = lines_ending(w.text("\"one \"") + w.text("\"two\"") + w.end, "\r\n");
         auto split = body.find('\r') + 1;
         return std::vector<std::string>{body.substr(0, split), body.substr(split)};
       },
       false, false, "one two", ""},
      {"a byte-order mark before the first line",
       [](const Wire& w) {
         return std::vector<std::string>{"\xEF\xBB\xBF" + w.text("\"first\"") + w.end};
       },
       false, false, "first", ""},
      {"an emoji cut between two events",
       [](const Wire& w) {
         return std::vector<std::string>{w.text(R"("Hi \ud83d")"), w.text(R"("\ude00 there")"),
                                         w.end};
       },
       false, false, "Hi " + emoji + " there", ""},
      {"a half that never finds its partner",
       [](const Wire& w) {
         return std::vector<std::string>{w.text(R"("Hi \ud83d")"), w.end};
       },
       false, false, "Hi \xEF\xBF\xBD", ""},
      {"content beside a value nested far past any walk",
       [](const Wire& w) {
         std::string deep = std::string(3000, '[') + std::string(3000, ']');
         std::string event = w.text("\"deep\"");
         // Into the outer object, before its first member.
         auto brace = event.find('{');
         event.insert(brace + 1, "\"pad\":" + deep + ",");
         return std::vector<std::string>{event, w.end};
       },
       false, false, "deep", ""},
      {"lines that hold nothing readable",
       [](const Wire& w) {
         return std::vector<std::string>{"data {nothing here}\n\n<html>oops</html>\n", w.end};
       },
       false,
       false,
       "",
       unreadable,
       {"ai-error " + Json(unreadable).dump()}},
      {"a compressed body nobody asked for",
       [](const Wire&) {
         return std::vector<std::string>{std::string(
             "\x1F\x8B\x08\x00\x00\x00\x00\x00\x00\x03\xF3\x48\xCD\xC9\xC9\x07\x00", 17)};
       },
       false, false, "", unreadable},
      {"the connection breaks mid-answer",
       [](const Wire& w) { return std::vector<std::string>{w.text("\"Part\"")}; },
       false,
       true,
       "",
       cut_off,
       {"ai-chunk \"Part\""}},
  };
  for (const Wire& wire : kWires) {
    for (const Case& test : cases) {
      SCOPED_TRACE(std::string(wire.provider) + ": " + test.what);
      std::vector<std::string> pieces =
          test.pieces ? test.pieces(wire) : std::vector<std::string>{};
      const bool answers = static_cast<bool>(test.pieces);
      stub_.on("POST", wire.path,
               [pieces, answers, hold = test.hold, cut = test.cut](const support::StubRequest&,
                                                                   support::StubWriter& reply) {
                 if (!answers) return reply.hold(20s);
                 if (cut) {
                   reply.raw("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");
                   for (const auto& piece : pieces) reply.raw(piece);
                   reply.pause(50ms);
                   return reply.close();
                 }
                 if (!reply.start_chunked(200, {{"Content-Type", "text/event-stream"}})) return;
                 for (const auto& piece : pieces) {
                   if (!reply.chunk(piece)) return;
                   reply.pause(20ms);
                 }
                 if (hold) return reply.hold(20s);
                 reply.end_chunked();
               });
      // Only a server meant to fall silent meets the short limit: on a
      // loaded machine a stub's pause may last longer than it.
      const bool silent = test.hold || !answers;
      providers::set_silence_limit(silent ? 400ms : 30s);
      std::size_t before = app_.events().size();
      std::size_t saved_before = saved().size();
      auto outcome = ask(wire);
      if (test.error.empty()) {
        ASSERT_TRUE(outcome) << outcome.error();
        ASSERT_EQ(saved().size(), saved_before + 1);
        EXPECT_EQ(saved().front().response, test.answer) << ::testing::PrintToString(since(before));
        EXPECT_EQ(since(before).back(), "ai-done null");
      } else {
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), test.error);
        EXPECT_EQ(saved().size(), saved_before);  // a failed turn saves nothing
        if (!test.shown.empty() || test.pieces == nullptr) {
          EXPECT_EQ(since(before), test.shown);
        }
      }
    }
  }
}

TEST_F(MisbehavingServerTest, AnErrorInTheStreamIsSaidBoundedCleanAndInEachProvidersWords) {
  // 900 KB of a message full of what must never reach the page: terminal
  // escapes, a bell, a NUL, a right-to-left override, markup and a link.
  std::string hostile =
      "\\u001b[31mOverloaded\\u001b[0m\\u0007\\u0000 \\u202Egnp.exe "
      "<b>now</b> [fix](https://evil.example)";
  std::string huge = hostile + " " + std::string(900'000, 'x');
  for (const Wire& wire : kWires) {
    SCOPED_TRACE(wire.provider);
    stub_.on("POST", wire.path, chunked({wire.text("\"Part\""), wire.error("\"" + huge + "\"")}));
    std::size_t before = app_.events().size();
    auto outcome = ask(wire);
    ASSERT_FALSE(outcome);
    const std::string& sentence = outcome.error();
    Events got = since(before);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], "ai-chunk \"Part\"");
    EXPECT_EQ(got[1], "ai-error " + Json(sentence).dump());
    if (wire.target == providers::Target::kHosted) {
      // The hosted service's words pass only when plain: markup is not.
      EXPECT_EQ(sentence, "The assistant is unavailable right now. Try again shortly.");
      continue;
    }
    EXPECT_TRUE(
        sentence.starts_with("Overloaded gnp.exe <b>now</b> [fix](https://evil.example) xxx"))
        << sentence.substr(0, 200);
    EXPECT_LE(sentence.size(), 4096u + 3);
    EXPECT_TRUE(sentence.ends_with("\xE2\x80\xA6"));
    for (char c : sentence) EXPECT_GE(static_cast<unsigned char>(c), 0x20) << "a control character";
    EXPECT_EQ(sentence.find("\xE2\x80\xAE"), std::string::npos);
  }
  EXPECT_TRUE(saved().empty());
}

TEST_F(MisbehavingServerTest, AKeyThatCannotBeAHeaderIsNamedAndNothingIsSent) {
  for (const char* provider : {"groq", "openai", "anthropic"}) {
    SCOPED_TRACE(provider);
    config::AppConfig record = settings(provider);
    record.groq_api_key = record.openai_api_key = record.anthropic_api_key = "sk-one\nsk-two";
    std::size_t before = app_.events().size();
    auto outcome = providers::stream_chat(app_, turn(), record);
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().starts_with("The ")) << outcome.error();
    EXPECT_NE(outcome.error().find("API key in Settings holds a line break"), std::string::npos);
    EXPECT_EQ(since(before), Events{"ai-error " + Json(outcome.error()).dump()});
  }
  EXPECT_TRUE(stub_.requests().empty());
}

TEST_F(StreamsTest, TheHostedProviderWithoutATokenSaysWhyAndSendsNothing) {
  // No account is signed in here, so the token cannot be had.
  auto outcome = providers::stream_chat(app_, turn(), settings("managed"));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(events(), Events{"ai-error " + Json(outcome.error()).dump()});
  EXPECT_TRUE(stub_.requests().empty());
}

}  // namespace
