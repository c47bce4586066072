// Lines of every provider's stream, in the shapes those services send, and
// the common chunk each becomes for the agent loop (or nothing).
#include "providers/normalise.h"

#include <gtest/gtest.h>

#include "agent_loop/stream_chunk.h"

namespace {

using base::json::Json;
using providers::normalise_line;

TEST(NormaliseLine, TurnsEveryProvidersLinesIntoTheCommonChunk) {
  struct Case {
    const char* provider;
    std::string line;
    const char* chunk;  // compact JSON, or "" for nothing
  };
  const Case cases[] = {
      // OpenAI kind: text, end, finish reasons, tool calls.
      {"openai",
       R"(data: {"id":"c1","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":"Hel"},"finish_reason":null}]})",
       R"({"done":false,"message":{"content":"Hel"}})"},
      {"groq", "data: [DONE]", R"({"done":true})"},
      {"groq", "  data: [DONE] \r", R"({"done":true})"},
      {"groq", "data:[DONE]", ""},
      {"groq", "data:  [DONE]", ""},
      {"managed", R"(data: {"choices":[{"delta":{"role":"assistant"}}]})", ""},
      {"managed", R"(data: {"choices":[{"delta":{"content":""}}]})", ""},
      {"openai", R"(data: {"choices":[{"delta":{},"finish_reason":"stop"}]})", ""},
      {"openai", R"(data: {"choices":[]})", ""},
      {"openai", R"(data: {"choices":[{"delta":{"content":"x"},"finish_reason":"tool_calls"}]})",
       R"({"done":true,"finish_reason":"tool_calls"})"},
      // A tool call streamed over several lines: the first element whose
      // index is not 1 or more is passed on whole.
      {"openai",
       R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"read_file","arguments":""}}]}}]})",
       R"({"done":false,"message":{"tool_call_delta":{"function":{"arguments":"","name":"read_file"},"id":"call_1","index":0,"type":"function"}}})"},
      {"openai",
       R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"pa"}}]}}]})",
       R"({"done":false,"message":{"tool_call_delta":{"function":{"arguments":"{\"pa"},"index":0}}})"},
      {"groq",
       R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"a":1},{"index":1,"b":2}]}}]})",
       R"({"done":false,"message":{"tool_call_delta":{"a":1,"index":0}}})"},
      {"groq", R"(data: {"choices":[{"delta":{"tool_calls":[{"index":2}]}}]})", ""},
      {"groq", R"(data: {"choices":[{"delta":{"tool_calls":[{"id":"x"}]}}]})",
       R"({"done":false,"message":{"tool_call_delta":{"id":"x"}}})"},
      {"groq", R"(data: {"choices":[{"delta":{"tool_calls":[{"index":-1}]}}]})",
       R"({"done":false,"message":{"tool_call_delta":{"index":-1}}})"},
      {"groq", R"(data: {"choices":[{"delta":{"tool_calls":[],"content":"hidden"}}]})", ""},
      {"openai", "event: ping", ""},
      {"openai", ": keep-alive", ""},
      {"openai", "data: {not json", ""},
      // Errors the service reports inside the stream.
      {"groq", R"(data: {"error":{"message":"Rate limit reached","type":"tokens"}})",
       R"({"error":"Rate limit reached"})"},
      {"managed", R"(data: {"error":{"message":"upstream model failed"}})",
       R"({"error":"The assistant is unavailable right now. Try again shortly."})"},
      // Anthropic events.
      {"anthropic", "event: content_block_delta", ""},
      {"anthropic",
       R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi"}})",
       R"({"done":false,"message":{"content":"Hi"}})"},
      {"anthropic", R"(data: {"type":"content_block_delta","delta":{"type":"input_json_delta"}})",
       ""},
      {"anthropic", R"(data: {"type":"message_delta","delta":{"stop_reason":"end_turn"}})", ""},
      {"anthropic", R"(data: {"type":"message_stop"})", R"({"done":true})"},
      {"anthropic", "data: [DONE]", ""},
      {"anthropic",
       R"(data: {"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})",
       R"({"error":"Overloaded"})"},
      // Ollama and any other name: the line itself.
      {"ollama", R"({"model":"m","message":{"role":"assistant","content":"Hi"},"done":false})",
       R"({"done":false,"message":{"content":"Hi","role":"assistant"},"model":"m"})"},
      {"ollama", R"({"error":"model 'x' not found"})", R"({"error":"model 'x' not found"})"},
      {"Groq", R"(data: {"choices":[{"delta":{"content":"x"}}]})", ""},
      {"", "42", "42"},
      {"ollama", "   ", ""},
      {"openai", "", ""},
  };
  for (const auto& test : cases) {
    auto chunk = normalise_line(test.line, test.provider);
    std::string got = chunk ? chunk->dump() : "";
    EXPECT_EQ(got, test.chunk) << test.provider << ": " << test.line;
  }
}

// What the full parse cannot keep, read as the overlay's answer reads it:
// text beside a value nested past the parse's depth, and half an emoji kept
// for the reader to join with the other half.
TEST(NormaliseLine, ReadsTextTheFullParseWouldLose) {
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  struct Case {
    const char* provider;
    std::string line;
    std::string content;  // the chunk's text, or "" for no chunk
    bool done = false;
  };
  const Case cases[] = {
      {"openai", R"(data: {"pad":)" + deep + R"(,"choices":[{"delta":{"content":"deep"}}]})",
       "deep"},
      {"anthropic",
       R"(data: {"type":"content_block_delta","pad":)" + deep + R"(,"delta":{"text":"deep"}})",
       "deep"},
      {"ollama", R"({"pad":)" + deep + R"(,"message":{"content":"deep"},"done":false})", "deep"},
      {"ollama", R"({"pad":)" + deep + R"(,"message":{"content":"last"},"done":true})", "last",
       true},
      {"managed", R"(data: {"choices":[{"delta":{"content":"see \ud83d"}}]})", "see \xED\xA0\xBD"},
      {"anthropic", R"(data: {"type":"content_block_delta","delta":{"text":"\ude00!"}})",
       "\xED\xB8\x80!"},
      {"ollama", R"({"message":{"content":"\ud83d"},"done":true})", "\xED\xA0\xBD", true},
      // A whole pair reads as the full parse reads it.
      {"groq", R"(data: {"choices":[{"delta":{"content":"\ud83d\ude00"}}]})", "\xF0\x9F\x98\x80"},
      // Deep and nothing to read: still nothing.
      {"openai", R"(data: {"pad":)" + deep + "}", ""},
      {"openai", "data: {\"choices\":" + std::string(300, '[') + "}", ""},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(std::string(test.provider) + ": " + test.line.substr(0, 60));
    auto chunk = normalise_line(test.line, test.provider);
    if (test.content.empty()) {
      EXPECT_FALSE(chunk);
      continue;
    }
    ASSERT_TRUE(chunk);
    EXPECT_EQ((*chunk)["message"]["content"].get<std::string>(), test.content);
    EXPECT_EQ((*chunk)["done"], test.done);
  }
}

TEST(StreamChunk, ReadsTheCommonShapesAndRefusesOtherTypes) {
  auto text = agent_loop::read_chunk(Json::parse(R"({"message":{"content":"a"},"done":false})"));
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(text->message->content, "a");
  EXPECT_EQ(text->done, false);
  auto tools = agent_loop::read_chunk(Json::parse(R"({"done":true,"finish_reason":"tool_calls"})"));
  ASSERT_TRUE(tools);
  EXPECT_EQ(tools->finish_reason, "tool_calls");
  EXPECT_FALSE(tools->message);
  auto nulls = agent_loop::read_chunk(
      Json::parse(R"({"message":null,"done":null,"error":null,"extra":[1],"finish_reason":null})"));
  ASSERT_TRUE(nulls);
  EXPECT_EQ(*nulls, agent_loop::StreamChunk{});
  auto delta =
      agent_loop::read_chunk(Json::parse(R"({"message":{"tool_call_delta":{"index":0}}})"));
  ASSERT_TRUE(delta);
  EXPECT_EQ(delta->message->tool_call_delta, Json::parse(R"({"index":0})"));
  EXPECT_FALSE(agent_loop::read_chunk(Json::parse(R"({"done":"yes"})")));
  EXPECT_FALSE(agent_loop::read_chunk(Json::parse(R"({"message":{"content":5}})")));
  EXPECT_FALSE(agent_loop::read_chunk(Json::parse("42")));
}

}  // namespace
