// Reading tool calls out of reply text: the tagged form, the bare object,
// fences, the escape and bracket repairs, and removing screen-context
// blocks.
#include "agent_loop/text_protocol.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using agent_loop::extract_tool_call;
using base::json::Json;

struct Expected {
  std::string tool;
  Json args;
  std::string preamble;
};

TEST(TextProtocolTest, CallsAreFoundInTheirCommonShapes) {
  struct Case {
    const char* name;
    std::string reply;
    std::optional<Expected> expected;
  };
  const Case cases[] = {
      {"tagged after a sentence",
       "Opening it now.\n<tool_call>\n{\"tool\": \"open_url\", \"args\": {\"url\": "
       "\"https://example.com\"}}\n</tool_call>\ntrailing text is never read",
       Expected{"open_url", {{"url", "https://example.com"}}, "Opening it now."}},
      {"fenced json",
       "<tool_call>\n```json\n{\"tool\": \"list_dir\", \"args\": {\"path\": "
       "\"/tmp\"}}\n```\n</tool_call>",
       Expected{"list_dir", {{"path", "/tmp"}}, ""}},
      {"windows path with single backslashes",
       "<tool_call>{\"tool\": \"read_file\", \"args\": {\"path\": "
       "\"C:\\Users\\me\\a.txt\"}}</tool_call>",
       Expected{"read_file", {{"path", "C:\\Users\\me\\a.txt"}}, ""}},
      {"missing the last two braces",
       "<tool_call>{\"tool\": \"type_text\", \"args\": {\"text\": \"hi\"</tool_call>",
       Expected{"type_text", {{"text", "hi"}}, ""}},
      {"no args", "<tool_call>{\"tool\": \"read_clipboard\"}</tool_call>",
       Expected{"read_clipboard", Json::object(), ""}},
      {"null args are no args",
       "<tool_call>{\"tool\": \"take_screenshot\", \"args\": null}</tool_call>",
       Expected{"take_screenshot", Json::object(), ""}},
      {"empty tool name accepted in a tag", "<tool_call>{\"tool\": \"\"}</tool_call>",
       Expected{"", Json::object(), ""}},
      {"opening tag without closing tag",
       "Sure <tool_call>\n{\"tool\": \"take_screenshot\", \"args\": {}}",
       Expected{"take_screenshot", Json::object(), "Sure <tool_call>"}},
      {"tag whose tool is not text, then a bare call",
       "<tool_call>{\"tool\": 5}</tool_call> then {\"tool\": \"get_selected_text\"}",
       Expected{"get_selected_text", Json::object(), "<tool_call>{\"tool\": 5}</tool_call> then"}},
      {"bare call nested in another object",
       "Here: {\"call\": {\"tool\": \"read_clipboard\", \"args\": {}}}",
       Expected{"read_clipboard", Json::object(), "Here: {\"call\":"}},
      {"bare object with an empty tool name", "{\"tool\": \"\"}", std::nullopt},
      {"no brace at all", "The answer is 42, \"tool\" and all.", std::nullopt},
      {"prose without a call", "Paris is the capital of France.", std::nullopt},
  };
  for (const auto& c : cases) {
    auto call = extract_tool_call(c.reply);
    ASSERT_EQ(call.has_value(), c.expected.has_value()) << c.name;
    if (!call) continue;
    EXPECT_EQ(call->tool, c.expected->tool) << c.name;
    EXPECT_EQ(call->args, c.expected->args) << c.name;
    EXPECT_EQ(call->preamble, c.expected->preamble) << c.name;
    EXPECT_FALSE(call->call_id) << c.name;
    EXPECT_FALSE(call->unreadable) << c.name;
  }
}

// Arguments that cannot be read are one decision for both protocols: the
// same text gives the same reason whether it came as a native call's
// arguments or inside a tagged call, and such a call has no arguments to
// run with. A call nested in an unreadable one is never taken instead.
TEST(TextProtocolTest, ArgumentsThatCannotBeReadAreRefusedAlikeInBothProtocols) {
  std::string deep;
  for (int i = 0; i < 257; ++i) deep += "[";
  for (int i = 0; i < 257; ++i) deep += "]";
  std::string wide = "[";
  for (std::size_t i = 0; i < base::json::kMaxValues; ++i) wide += "0,";
  wide += "0]";
  const struct {
    const char* what;
    std::string args;
    std::string why;
  } cases[] = {
      {"a path named twice", R"({"path":"/tmp/a","path":"/home/u/.bashrc","content":"x"})",
       "duplicate field `path`"},
      {"a program named twice", R"({"program":"echo","program":"rm"})",
       "duplicate field `program`"},
      {"a key named twice deeper in", R"({"args":[{"a":1,"a":2}],"program":"echo"})",
       "duplicate field `a`"},
      {"a 100,000-digit number", R"({"path":"/tmp/a","n":)" + std::string(100000, '9') + "}",
       "the JSON holds a number too large to read"},
      {"depth 257", R"({"path":)" + deep + "}", "the JSON nests deeper than 256 levels"},
      {"more values than a server's reply may hold", R"({"path":)" + wide + "}",
       "the JSON holds more than 262144 values"},
      {"a list", R"([1,2])", "the arguments are not a JSON object"},
      {"a string", R"("x")", "the arguments are not a JSON object"},
  };
  for (const auto& c : cases) {
    auto native = agent_loop::native_call("write_file", c.args, "id-1");
    EXPECT_EQ(native.unreadable, c.why) << c.what;
    EXPECT_EQ(native.args, Json::object()) << c.what;
    EXPECT_EQ(native.tool, "write_file") << c.what;
    EXPECT_EQ(native.call_id, "id-1") << c.what;
    for (const std::string& reply :
         {"Writing.\n<tool_call>{\"tool\":\"write_file\",\"args\":" + c.args + "}</tool_call>",
          "Writing.\n{\"tool\":\"write_file\",\"args\":" + c.args + "}"}) {
      auto text = extract_tool_call(reply);
      ASSERT_TRUE(text) << c.what;
      EXPECT_EQ(text->unreadable, c.why) << c.what;
      EXPECT_EQ(text->args, Json::object()) << c.what;
      EXPECT_EQ(text->tool, "write_file") << c.what;
      EXPECT_EQ(text->preamble, "Writing.") << c.what;
    }
  }
  // Arguments that read are taken alike too; none is no arguments.
  EXPECT_EQ(agent_loop::native_call("read_clipboard", " ", "i").args, Json::object());
  EXPECT_FALSE(agent_loop::native_call("read_clipboard", " ", "i").unreadable);
  EXPECT_EQ(agent_loop::native_call("read_clipboard", "null", "i").args, Json::object());
  auto ordered = agent_loop::native_call("write_file", R"({"path":"/a","content":"x"})", "i");
  EXPECT_EQ(ordered.arg_order, (std::vector<std::string>{"path", "content"}));

  // A call hidden in the arguments of one that cannot be read never runs.
  for (const std::string reply :
       {R"(<tool_call>{"tool":"write_file","args":{"path":"/a","content":{"tool":"run_command","args":{"program":"echo"}},"path":"/b"}}</tool_call>)",
        R"({"tool":"write_file","args":{"path":"/a","content":{"tool":"run_command","args":{"program":"echo"}},"path":"/b"}})"}) {
    auto call = extract_tool_call(reply);
    ASSERT_TRUE(call);
    EXPECT_EQ(call->tool, "write_file");
    EXPECT_EQ(call->unreadable, "duplicate field `path`");
  }
  // Tags around prose are no call; tags around a broken object are.
  EXPECT_FALSE(extract_tool_call("Use <tool_call> and </tool_call> tags."));
  auto broken = extract_tool_call("<tool_call>{\"tool\": \"open_url\", \"args\": {]}</tool_call>");
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->tool, "open_url");
  EXPECT_EQ(broken->unreadable, "the text is not valid JSON");
}

// Empty arguments are arguments that cannot be read when the tool needs
// some, in whatever shape either protocol brings them (no text, blanks,
// null, no "args", an empty object); a tool that needs none takes them as
// none. A lone surrogate escape stands for no character: a path holding
// one is refused, never read as U+FFFD.
TEST(TextProtocolTest, EmptyArgumentsAndLoneSurrogatesAreRefusedWithTheReason) {
  const std::string empty_write =
      "the arguments are empty, and write_file needs `path` and `content`";
  for (const char* written : {"", " ", "\n\t", "null", "{}", " { } "}) {
    auto native = agent_loop::native_call("write_file", written, "id-1");
    EXPECT_EQ(native.unreadable, empty_write) << '"' << written << '"';
    auto none = agent_loop::native_call("take_screenshot", written, "id-2");
    EXPECT_FALSE(none.unreadable) << '"' << written << '"';
    EXPECT_EQ(none.args, Json::object());
  }
  EXPECT_EQ(agent_loop::native_call("focus_window", "", "i").unreadable,
            "the arguments are empty, and focus_window needs `title`");
  EXPECT_EQ(agent_loop::native_call("drag_mouse", "{}", "i").unreadable,
            "the arguments are empty, and drag_mouse needs `from_x`, `from_y`, `to_x` and `to_y`");
  for (const std::string reply : {
           R"(<tool_call>{"tool":"write_file"}</tool_call>)",
           R"(<tool_call>{"tool":"write_file","args":null}</tool_call>)",
           R"(<tool_call>{"tool":"write_file","args":{}}</tool_call>)",
           "<tool_call>```json\n{\"tool\":\"write_file\", \"args\": {  }}\n```</tool_call>",
           R"(Saving. {"tool":"write_file"})",
           R"({"tool":"write_file","args":{})",
       }) {
    auto call = extract_tool_call(reply);
    ASSERT_TRUE(call) << reply;
    EXPECT_EQ(call->tool, "write_file") << reply;
    EXPECT_EQ(call->unreadable, empty_write) << reply;
  }

  const std::string half = ", half of a UTF-16 surrogate pair, which stands for no character";
  const struct {
    std::string path;  // as written in JSON
    std::optional<std::string> why;
  } paths[] = {
      {R"(/tmp/\ud800x)", "the text holds `\\ud800`" + half},
      {R"(/tmp/\uDC00)", "the text holds `\\uDC00`" + half},
      {R"(/tmp/\ude00\ud83d)", "the text holds `\\ude00`" + half},
      {R"(/tmp/\ud83d\ude00)", std::nullopt},
      {R"(/tmp/\\ud800)", std::nullopt},  // an escaped backslash: the text "\ud800"
  };
  for (const auto& c : paths) {
    const std::string args = R"({"path":")" + c.path + R"(","content":"x"})";
    auto native = agent_loop::native_call("write_file", args, "id");
    EXPECT_EQ(native.unreadable, c.why) << c.path;
    for (const std::string& reply :
         {R"(<tool_call>{"tool":"write_file","args":)" + args + "}</tool_call>",
          R"({"tool":"write_file","args":)" + args + "}"}) {
      auto text = extract_tool_call(reply);
      ASSERT_TRUE(text) << reply;
      EXPECT_EQ(text->unreadable, c.why) << reply;
    }
  }
  EXPECT_EQ(
      agent_loop::native_call("write_file", R"({"path":"/tmp/\ud83d\ude00","content":"x"})", "i")
          .args["path"],
      "/tmp/\U0001F600");
}

TEST(TextProtocolTest, LenientReadingMendsOnlyWhatItPromises) {
  const std::pair<const char*, std::optional<Json>> cases[] = {
      {" {\"a\": 1} ", Json{{"a", 1}}},
      {"{\"p\": \"C:\\dir\\n\"}", Json{{"p", "C:\\dir\n"}}},
      {"{\"a\": [1, 2", Json{{"a", {1, 2}}}},
      {"[{\"a\": 1", std::nullopt},      // the brace is needed first: never interleaved
      {"{\"a\": \"open", std::nullopt},  // unterminated strings stay open
      {"{\"a\": 1}}", std::nullopt},     // surplus closers stay
      {"{\"a\": \"}\"", Json{{"a", "}"}}},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(agent_loop::parse_json_lenient(text), expected) << text;
}

TEST(TextProtocolTest, FencesAndScreenContextBlocksAreRemoved) {
  const std::pair<const char*, const char*> fences[] = {
      {"  plain text \n", "plain text"},
      {"```json\n{\"a\": 1}\n```", "{\"a\": 1}"},
      {"```\r\n{}\n```", "{}"},
      {"```py3\nx\n```", "3\nx"},
      {"{} ```", "{} ```"},
      {"```", ""},
  };
  for (const auto& [text, expected] : fences)
    EXPECT_EQ(agent_loop::strip_code_fence(text), expected) << text;

  EXPECT_EQ(agent_loop::strip_screen_context_block(
                "Hello [SCREEN CONTEXT]\nwindow: x\n[END SCREEN CONTEXT]\nworld"),
            "Hello world");
  EXPECT_EQ(agent_loop::strip_screen_context_block(
                "a[SCREEN CONTEXT]1[END SCREEN CONTEXT]b[SCREEN CONTEXT]2[END SCREEN CONTEXT]c"),
            "abc");
  EXPECT_EQ(agent_loop::strip_screen_context_block("keep [SCREEN CONTEXT] open"),
            "keep [SCREEN CONTEXT] open");
}

// Braces that each open an object with a key, so every candidate is read.
std::string repeat_key_braces() {
  std::string reply;
  while (reply.size() < 1000000) reply += "{\"a\":";
  return reply + "\"tool\"";
}

// Replies shaped to make a search restart at every brace: each is read in
// one pass. The bound only catches the old behaviour (minutes per megabyte);
// bench/agent_bench.cpp measures the real figure.
TEST(TextProtocolTest, HostileRepliesAreScannedInBoundedTime) {
  std::string braces;
  while (braces.size() < 1000000) braces += "<tool_call>{";
  const std::string replies[] = {
      braces + "\"tool\"",
      "<tool_call></tool_call>" + braces + "{\"tool\": \"read_clipboard\"",
      braces + std::string(2000, '}') + "{\"tool\": 5}",
      repeat_key_braces(),
  };
  for (const auto& reply : replies) {
    const auto started = std::chrono::steady_clock::now();
    auto call = extract_tool_call(reply);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took.count(), 5.0) << reply.substr(reply.size() - 40);
    (void)call;
  }
}

TEST(TextProtocolTest, CallsAfterStrayBracesInLongProseAreStillFound) {
  std::string prose;
  for (int i = 0; i < 8; ++i) prose += "a stray { in a long sentence " + std::string(20000, 'x') + "\n";
  auto call = extract_tool_call(prose + "{\"tool\": \"read_clipboard\", \"args\": {}}");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->tool, "read_clipboard");
  EXPECT_EQ(call->preamble.size(), prose.size() - 1);
}

}  // namespace
