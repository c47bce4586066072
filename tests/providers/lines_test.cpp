// What one line of each overlay stream means, and the scanner behind the
// fast reading: it must accept and refuse exactly the JSON texts a full
// parser does.
#include "providers/lines.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "providers/json_scan.h"

namespace {

using providers::LineEvent;
using Kind = LineEvent::Kind;

TEST(LineReaders, ReadEachWireFormat) {
  struct Case {
    providers::LineReader reader;
    std::string line;
    LineEvent event;
  };
  const Case cases[] = {
      {providers::read_openai_line,
       R"(data: {"choices":[{"delta":{"content":"a\"b\u00e9\ud83d\ude00"}}]})",
       {Kind::kText, "a\"b\xC3\xA9\xF0\x9F\x98\x80"}},
      {providers::read_openai_line, "data: [DONE]\r", {Kind::kDone, ""}},
      {providers::read_openai_line, "data:[DONE]", {}},
      {providers::read_openai_line,
       R"(data: {"choices":[{"delta":{"content":"x"}}]} trailing)",
       {}},
      {providers::read_openai_line,
       R"(data: {"choices":[{"delta":{"content":"x"}},{"delta":{"content":"y"}}]})",
       {Kind::kText, "x"}},
      {providers::read_openai_line, R"(data: {"choices":[{"delta":{"content":null}}]})", {}},
      {providers::read_openai_line,
       R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0}]}}]})",
       {}},
      {providers::read_openai_line,
       R"(data: {"error":null,"choices":[{"delta":{"content":"ok"}}]})",
       {Kind::kText, "ok"}},
      {providers::read_openai_line,
       R"(data: {"error":{"message":"quota","code":429}})",
       {Kind::kError, "quota"}},
      {providers::read_openai_line, R"(data: {"error":"flat"})", {Kind::kError, "flat"}},
      {providers::read_anthropic_line,
       R"(data: {"type":"content_block_delta","delta":{"text":"hi"}})",
       {Kind::kText, "hi"}},
      {providers::read_anthropic_line,
       R"(data: {"delta":{"text":"hi"},"type":"content_block_delta"})",
       {Kind::kText, "hi"}},
      {providers::read_anthropic_line,
       R"(data: {"type":"content_block_start","delta":{"text":"no"}})",
       {}},
      {providers::read_anthropic_line, R"(data: {"type":"message_stop"})", {Kind::kDone, ""}},
      {providers::read_anthropic_line, R"(data: {"type":5})", {}},
      {providers::read_anthropic_line,
       R"(data: {"type":"error","error":{"message":"Overloaded"}})",
       {Kind::kError, "Overloaded"}},
      {providers::read_ollama_line,
       R"({"message":{"role":"assistant","content":"x"},"done":false})",
       {Kind::kText, "x"}},
      {providers::read_ollama_line,
       R"({"message":{"content":"last"},"done":true})",
       {Kind::kDone, "last"}},
      {providers::read_ollama_line, R"({"message":null,"done":null})", {}},
      {providers::read_ollama_line, R"({"done":true})", {Kind::kDone, ""}},
      {providers::read_ollama_line, R"({"message":{"role":"assistant"},"done":true})", {}},
      {providers::read_ollama_line, R"({"message":{"content":"x"},"done":"yes"})", {}},
      {providers::read_ollama_line, R"({"message":"text","done":true})", {}},
      {providers::read_ollama_line,
       R"({"error":"out of memory"})",
       {Kind::kError, "out of memory"}},
      {providers::read_ollama_line, "[1,2]", {}},
  };
  for (const auto& test : cases) EXPECT_EQ(test.reader(test.line), test.event) << test.line;
}

TEST(JsonScan, AcceptsExactlyWhatAFullParserAccepts) {
  const char* texts[] = {
      "{}",
      "[]",
      "\"\"",
      "0",
      "-0",
      "1.5e10",
      "-1E-2",
      "true",
      "false",
      "null",
      R"({"a":[1,{"b":null}],"c":"\n\t\\\/\u0041"})",
      " { \"a\" : 1 } ",
      // Refused by both.
      "",
      "{",
      "}",
      "[1,]",
      "{\"a\":1,}",
      "{\"a\"1}",
      "01",
      "1.",
      ".5",
      "-",
      "1e",
      "+1",
      "tru",
      "nul",
      "\"\\x\"",
      "\"\\u12\"",
      "\"\\ud800\"",
      "\"\\udc00\"",
      "\"a\nb\"",
      "[1 2]",
      "{\"a\":1}{}",
      "\"unterminated",
      "{1:2}",
      "[\"\\u00e9\"]",
      "NaN",
      "1 2",
  };
  for (const char* text : texts) {
    providers::scan::Scanner scanner(text);
    bool scanned = scanner.skip_value() && scanner.finished();
    bool parsed = !base::json::Json::parse(text, nullptr, false).is_discarded();
    EXPECT_EQ(scanned, parsed) << text;
  }
  std::string deep(200, '[');
  deep += std::string(200, ']');
  providers::scan::Scanner scanner(deep);
  EXPECT_FALSE(scanner.skip_value());  // nesting is bounded
}

}  // namespace
