// What one line of each overlay stream means, and the scanner behind the
// fast reading: it must accept and refuse exactly the JSON texts a full
// parser does.
#include "providers/lines.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/text.h"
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
      // Half an emoji is kept in its three-byte form for the joiner.
      {providers::read_openai_line,
       R"(data: {"choices":[{"delta":{"content":"see \ud83d"}}]})",
       {Kind::kText, "see \xED\xA0\xBD"}},
      {providers::read_anthropic_line,
       R"(data: {"type":"content_block_delta","delta":{"text":"\ude00 there"}})",
       {Kind::kText, "\xED\xB8\x80 there"}},
      {providers::read_ollama_line,
       R"({"message":{"content":"\ud83dx"},"done":false})",
       {Kind::kText, "\xED\xA0\xBDx"}},
      // Text beside a value nested deeper than any walk goes is still read.
      {providers::read_openai_line,
       "data: {\"pad\":" + std::string(5000, '[') + std::string(5000, ']') +
           R"(,"choices":[{"delta":{"extra":{"a":[[[[[[]]]]]]},"content":"deep"}}]})",
       {Kind::kText, "deep"}},
      {providers::read_ollama_line,
       R"({"message":{"content":"deep","x":)" + std::string(100000, '[') +
           std::string(100000, ']') + "}}",
       {Kind::kText, "deep"}},
      {providers::read_anthropic_line,
       "data: {\"type\":\"content_block_delta\",\"pad\":" + std::string(300, '{') + "}",
       {}},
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
  // A skipped value may nest at any depth, objects and arrays mixed, and is
  // still checked whole.
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += i % 2 ? "{\"k\":" : "[";
  std::string closing;
  for (int i = 100000 - 1; i >= 0; --i) closing += i % 2 ? "}" : "]";
  const std::string whole = deep + "1" + closing, open = deep + "1" + closing.substr(1);
  providers::scan::Scanner scanner(whole);
  EXPECT_TRUE(scanner.skip_value() && scanner.finished());
  providers::scan::Scanner unclosed(open);
  EXPECT_FALSE(unclosed.skip_value());
  providers::scan::Scanner mismatched("[{\"a\":1]}");
  EXPECT_FALSE(mismatched.skip_value());
}

TEST(JsonScan, KeepsALoneSurrogateEscapeWhereAFullParserRefusesTheText) {
  for (const char* text : {R"("\ud800")", R"("\udc00")", R"("\ud83d\u0041")"}) {
    providers::scan::Scanner scanner(text);
    std::string read;
    EXPECT_TRUE(scanner.read_string(read)) << text;
  }
  providers::scan::Scanner pair(R"("\ud83d\ude00")");
  std::string read;
  ASSERT_TRUE(pair.read_string(read));
  EXPECT_EQ(read, "\xF0\x9F\x98\x80");
  providers::scan::Scanner then_letter(R"("\ud83d\u0041")");
  ASSERT_TRUE(then_letter.read_string(read));
  EXPECT_EQ(read,
            "\xED\xA0\xBD"
            "A");
  providers::scan::Scanner bad_escape(R"("\ud83d\u00g1")");
  EXPECT_FALSE(bad_escape.read_string(read));
}

TEST(SurrogateJoiner, JoinsHalvesSplitAcrossPiecesAndReplacesLoneOnes) {
  const std::string high = "\xED\xA0\xBD", low = "\xED\xB8\x80";  // U+D83D, U+DE00
  const std::string emoji = "\xF0\x9F\x98\x80", replacement = "\xEF\xBF\xBD";
  struct Case {
    const char* what;
    std::vector<std::string> pieces;
    std::string shown;  // all pieces and the finish, joined
  };
  const Case cases[] = {
      {"split between two pieces", {"Hi " + high, low + " there"}, "Hi " + emoji + " there"},
      {"a piece that is only the high half", {"a", high, low, "b"}, "a" + emoji + "b"},
      {"empty pieces between the halves", {"a" + high, "", "", low}, "a" + emoji},
      {"a high half with no partner", {"a" + high, "b"}, "a" + replacement + "b"},
      {"a high half at the very end", {"a" + high}, "a" + replacement},
      {"a lone low half", {low + "a"}, replacement + "a"},
      {"halves inside a piece",
       {"x" + high + "y" + low + "z"},
       "x" + replacement + "y" + replacement + "z"},
      {"two highs in a row", {high, high, low}, replacement + emoji},
      {"Hangul and other ED bytes stay", {"\xED\x95\x9C" + high, low}, "\xED\x95\x9C" + emoji},
      {"plain text", {"plain", " text"}, "plain text"},
  };
  for (const auto& test : cases) {
    providers::SurrogateJoiner joiner;
    std::string shown;
    for (const auto& piece : test.pieces) {
      std::string out = joiner.take(piece);
      EXPECT_TRUE(base::text::is_valid_utf8(out)) << test.what;
      shown += out;
    }
    shown += joiner.finish();
    EXPECT_EQ(shown, test.shown) << test.what;
  }
}

}  // namespace
