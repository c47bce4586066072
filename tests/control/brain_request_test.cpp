// The hosted model's request and reply: the chat functions on the 0 to 1000
// scale, replies (streamed and whole) read into text and calls, the body's
// charset, and one request against a loopback chat-completions server: the
// body and bearer token as sent, the one retry after 429, and the sentences
// for a server that cannot be reached, cuts the reply off or refuses.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include "control/brain.h"
#include "control_fixture.h"
#include "providers/errors.h"
#include "support/http_stub.h"

namespace {

using namespace std::chrono_literals;
using control::brain::Call;
using control::brain::Json;
using control::brain::Managed;
using control::brain::Turn;

TEST(BrainFunctions, OfferTheNineScreenToolsOnTheThousandScale) {
  Json tools = control::brain::functions();
  ASSERT_EQ(tools.size(), 9u);
  std::vector<std::string> names;
  for (const Json& tool : tools) {
    EXPECT_EQ(tool["type"], "function");
    names.push_back(tool["function"]["name"]);
    EXPECT_TRUE(tool["function"]["description"].is_string());
    EXPECT_TRUE(tool["function"]["parameters"].is_object());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"screenshot", "click", "move", "drag", "scroll",
                                             "type", "key", "wait", "ask_user"}));
  const Json& click = tools[1]["function"]["parameters"]["properties"];
  EXPECT_EQ(click["x"]["description"], "From 0 (left edge) to 1000 (right edge).");
  EXPECT_EQ(click["y"]["description"], "From 0 (top edge) to 1000 (bottom edge).");
  const Json& drag = tools[3]["function"]["parameters"]["properties"];
  for (const char* name : {"from_x", "to_x"})
    EXPECT_EQ(drag[name]["description"], "From 0 (left edge) to 1000 (right edge).");
  for (const char* name : {"from_y", "to_y"})
    EXPECT_EQ(drag[name]["description"], "From 0 (top edge) to 1000 (bottom edge).");
  // Other properties keep the screen-tools server's words.
  EXPECT_NE(click["purpose"]["description"], "From 0 (left edge) to 1000 (right edge).");
}

Json delta_calls(Json entries) {
  return Json{
      {"choices", Json::array({Json{{"delta", Json{{"tool_calls", std::move(entries)}}}}})}};
}

std::string stream_of(const std::vector<Json>& values, std::string_view end = "\n") {
  std::string body;
  for (const Json& value : values)
    body += "data: " + value.dump() + std::string(end) + std::string(end);
  return body;
}

TEST(BrainReply, StreamsAndWholeRepliesBecomeTextAndCalls) {
  struct Case {
    const char* what;
    std::string body;
    Turn turn;
  };
  const Json text_a = Json{{"choices", {{{"delta", {{"content", "Hel"}}}}}}};
  const Json text_b = Json{{"choices", {{{"delta", {{"content", "lo"}}}}}}};
  const Case cases[] = {
      {"a text stream with CRLF line ends and an end marker that is not JSON",
       stream_of({text_a, text_b}, "\r\n") + "data: [DONE]\r\n", Turn{"Hello", {}}},
      {"one call in three deltas of the same index",
       stream_of({delta_calls({{{"index", 0},
                                {"id", "c1"},
                                {"function", {{"name", "click"}, {"arguments", ""}}}}}),
                  delta_calls({{{"index", 0}, {"function", {{"arguments", "{\"x\":"}}}}}),
                  delta_calls({{{"index", 0}, {"function", {{"arguments", "5}"}}}}})}),
       Turn{"", {Call{"c1", "click", "{\"x\":5}"}}}},
      {"two different ids under one index are two calls",
       stream_of({delta_calls({{{"index", 0}, {"id", "a"}, {"function", {{"name", "move"}}}}}),
                  delta_calls({{{"index", 0}, {"id", "b"}, {"function", {{"name", "wait"}}}}})}),
       Turn{"", {Call{"a", "move", ""}, Call{"b", "wait", ""}}}},
      {"entries without an index take their place in the delta",
       stream_of({delta_calls({{{"id", "a"}, {"function", {{"name", "key"}, {"arguments", "{"}}}},
                               {{"id", "b"}, {"function", {{"name", "type"}}}}}),
                  delta_calls({{{"function", {{"arguments", "}"}}}}})}),
       Turn{"", {Call{"a", "key", "{}"}, Call{"b", "type", ""}}}},
      {"an empty choices array", Json{{"choices", Json::array()}}.dump(), Turn{}},
      {"a whole reply with text", Json{{"choices", {{{"message", {{"content", "Done."}}}}}}}.dump(),
       Turn{"Done.", {}}},
  };
  for (const Case& c : cases) {
    auto turn = control::brain::read_turn(c.body);
    ASSERT_TRUE(turn.has_value()) << c.what << ": " << turn.error();
    EXPECT_EQ(*turn, c.turn) << c.what;
  }
}

TEST(BrainReply, CallsWithoutIdsGetFreshOnes) {
  std::string body = Json{{"choices",
                           {{{"message",
                              {{"content", nullptr},
                               {"tool_calls",
                                {{{"function", {{"name", "screenshot"}, {"arguments", "{}"}}}},
                                 {{"function", {{"name", "wait"}, {"arguments", "{}"}}}}}}}}}}}}
                         .dump();
  auto turn = control::brain::read_turn(body);
  ASSERT_TRUE(turn.has_value());
  ASSERT_EQ(turn->calls.size(), 2u);
  // "call_", 32 lowercase hexadecimal digits, "_" and the position.
  auto shaped = [](const std::string& id, char position) {
    return id.size() == 39 && id.starts_with("call_") && id[37] == '_' && id[38] == position &&
           id.substr(5, 32).find_first_not_of("0123456789abcdef") == std::string::npos;
  };
  EXPECT_TRUE(shaped(turn->calls[0].id, '0')) << turn->calls[0].id;
  EXPECT_TRUE(shaped(turn->calls[1].id, '1')) << turn->calls[1].id;
  EXPECT_NE(turn->calls[0].id.substr(5, 32), turn->calls[1].id.substr(5, 32));
}

TEST(BrainReply, UnreadableRepliesAndReportedErrorsAreSentences) {
  const std::string unreadable = "The model's reply could not be read.";
  EXPECT_EQ(control::brain::read_turn("data: [DONE]\n").error(), unreadable);
  EXPECT_EQ(control::brain::read_turn("<html>busy</html>").error(), unreadable);
  EXPECT_EQ(control::brain::read_turn("").error(), unreadable);

  Json failure = {{"error", {{"message", "overloaded"}}}};
  auto turn = control::brain::read_turn(
      stream_of({Json{{"choices", {{{"delta", {{"content", "a"}}}}}}}, failure}));
  ASSERT_FALSE(turn.has_value());
  EXPECT_EQ(turn.error(), providers::plain_error(502, failure.dump()));
  // A null error member is no error.
  EXPECT_TRUE(control::brain::read_turn(R"({"error":null,"choices":[]})").has_value());
}

TEST(BrainReply, LinesEndAsInEveryModelStream) {
  const std::string events = stream_of({Json{{"choices", {{{"delta", {{"content", "one "}}}}}}},
                                        Json{{"choices", {{{"delta", {{"content", "two"}}}}}}}});
  for (const char* end : {"\n", "\r\n", "\r"}) {
    std::string body;
    for (char c : events) body += c == '\n' ? std::string(end) : std::string(1, c);
    auto turn = control::brain::read_turn(body);
    ASSERT_TRUE(turn.has_value()) << turn.error();
    EXPECT_EQ(turn->text, "one two");
  }
}

TEST(BrainReply, TheBodyIsDecodedByItsCharsetOrByteOrderMark) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string content_type;
    std::string text;
  };
  const Case cases[] = {
      {"UTF-8 by default", "caf\xC3\xA9", "application/json", "caf\xC3\xA9"},
      {"Latin-1 by its charset", "caf\xE9", "text/event-stream; charset=ISO-8859-1", "caf\xC3\xA9"},
      {"a quoted charset", "caf\xE9", "text/plain; charset=\"latin1\"", "caf\xC3\xA9"},
      {"an unknown charset reads as UTF-8", "caf\xC3\xA9", "text/plain; charset=x-nothing",
       "caf\xC3\xA9"},
      {"a UTF-8 mark is removed", "\xEF\xBB\xBFok", "", "ok"},
      {"a UTF-16LE mark overrides the charset", std::string("\xFF\xFEo\0k\0", 6),
       "text/plain; charset=latin1", "ok"},
      {"UTF-16BE by its mark", std::string("\xFE\xFF\0o\0k", 6), "", "ok"},
      {"malformed UTF-8 becomes replacement characters",
       "a\xFF"
       "b",
       "",
       "a\xEF\xBF\xBD"
       "b"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(control::brain::decode_body(c.bytes, c.content_type), c.text) << c.what;
}

// A loopback chat-completions server answering from a script, one reply per
// request; with the script used up it answers a closing text.
class BrainRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stub_.on("POST", "/api/chat/completions",
             [this](const support::StubRequest&, support::StubWriter& reply) {
               auto next = script_.next();
               if (next)
                 next(reply);
               else
                 reply.json(200, R"({"choices":[{"message":{"content":"All done."}}]})");
             });
  }
  void then(std::function<void(support::StubWriter&)> answer) { script_.then(std::move(answer)); }
  Managed model() {
    Managed managed{
        .url = stub_.url("/api/chat/completions"),
        .token = [this]() -> Result<std::string> { return "token-" + std::to_string(++tokens_); }};
    managed.limits.retry_pause = 50ms;
    return managed;
  }

  ChatScript script_;
  std::atomic<int> tokens_{0};
  support::HttpStub stub_;
};

TEST_F(BrainRequestTest, PostsTheConversationWithAFreshTokenEachTime) {
  then([](support::StubWriter& reply) {
    reply.start_chunked(200, {{"Content-Type", "text/event-stream"}});
    reply.chunk("data: {\"choices\":[{\"delta\":{\"content\":\"Hi\"}}]}\n\n");
    reply.chunk(
        "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"c\","
        "\"function\":{\"name\":\"wait\",\"arguments\":\"{}\"}}]}}]}\n\ndata: [DONE]\n\n");
    reply.end_chunked();
  });
  Managed managed = model();
  Json messages = Json::array({Json{{"role", "system"}, {"content", "rules"}}});
  Json tools = control::brain::functions();

  auto first = managed.complete(messages, tools);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(*first, (Turn{"Hi", {Call{"c", "wait", "{}"}}}));
  auto second = managed.complete(messages, tools);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(second->text, "All done.");

  auto requests = stub_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer token-1");
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer token-2");
  // The stub keeps connections open; each request still came on its own.
  EXPECT_EQ(stub_.connections(), 2u);
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  Json body = Json::parse(requests[0].body);
  EXPECT_EQ(body, (Json{{"messages", messages},
                        {"tools", tools},
                        {"tool_choice", "auto"},
                        {"parallel_tool_calls", false},
                        {"stream", true}}));
}

TEST_F(BrainRequestTest, RetriesOnceAfterTooManyRequests) {
  Managed managed = model();
  // 429 once: the retry, with a token asked for again, answers.
  then([](support::StubWriter& reply) { reply.json(429, R"({"error":"slow down"})"); });
  auto turn = managed.complete(Json::array(), Json::array());
  ASSERT_TRUE(turn.has_value()) << turn.error();
  EXPECT_EQ(turn->text, "All done.");
  ASSERT_EQ(stub_.requests().size(), 2u);
  EXPECT_EQ(stub_.requests()[0].body, stub_.requests()[1].body);
  EXPECT_EQ(stub_.requests()[1].header("Authorization"), "Bearer token-2");

  // 429 twice: the sentence for 429, after one retry only.
  then([](support::StubWriter& reply) { reply.json(429, "{}"); });
  then([](support::StubWriter& reply) { reply.json(429, "{}"); });
  turn = managed.complete(Json::array(), Json::array());
  ASSERT_FALSE(turn.has_value());
  EXPECT_EQ(turn.error(), providers::plain_error(429, "{}"));
  EXPECT_EQ(stub_.requests().size(), 4u);
}

TEST_F(BrainRequestTest, ACancelEndsThePauseBeforeTheRetry) {
  Managed managed = model();
  managed.limits.retry_pause = 30s;
  then([](support::StubWriter& reply) { reply.json(429, "{}"); });
  base::CancelToken cancel;
  auto pending = std::async(
      std::launch::async, [&] { return managed.complete(Json::array(), Json::array(), &cancel); });
  ASSERT_TRUE(stub_.wait_for_requests(1));
  cancel.cancel();
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(pending.get().has_value());
  EXPECT_EQ(stub_.requests().size(), 1u);
}

TEST_F(BrainRequestTest, FailuresBecomeTheUsersSentences) {
  Managed managed = model();
  then([](support::StubWriter& reply) { reply.json(500, R"({"error":{"message":"boom"}})"); });
  EXPECT_EQ(managed.complete(Json::array(), Json::array()).error(),
            providers::plain_error(500, R"({"error":{"message":"boom"}})"));

  // The head came, then the connection broke mid-body.
  then([](support::StubWriter& reply) {
    reply.raw(
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: 500\r\n\r\n"
        "data: {\"choices\":[]}\n");
    reply.close();
  });
  EXPECT_EQ(managed.complete(Json::array(), Json::array()).error(),
            "The reply was cut off. Try again.");

  // The head came, then nothing more within the silence limit.
  then([](support::StubWriter& reply) {
    reply.start_chunked(200, {{"Content-Type", "text/event-stream"}});
    reply.chunk("data: {\"choices\":[{\"delta\":{\"content\":\"Hi\"}}]}\n\n");
    reply.hold(20s);
  });
  Managed quick = managed;
  quick.limits.idle = 300ms;
  EXPECT_EQ(quick.complete(Json::array(), Json::array()).error(),
            providers::silence_sentence(300ms));
  EXPECT_EQ(Managed{}.limits.idle, providers::silence_limit());

  // A token that cannot be had is the account's own sentence.
  Managed signed_out = managed;
  signed_out.token = []() -> Result<std::string> {
    return std::unexpected(std::string("Sign in to Tarvik first."));
  };
  EXPECT_EQ(signed_out.complete(Json::array(), Json::array()).error(), "Sign in to Tarvik first.");

  // Nobody listens on the port any more.
  std::string gone;
  {
    support::HttpStub closed;
    gone = closed.url("/api/chat/completions");
  }
  Managed unreachable = managed;
  unreachable.url = gone;
  EXPECT_EQ(unreachable.complete(Json::array(), Json::array()).error(),
            "Could not reach Tarvik's server. Check your connection.");
}

}  // namespace
