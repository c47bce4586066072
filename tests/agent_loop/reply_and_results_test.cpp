// The pure pieces of an agent turn: reading one reply's chunks, the
// question and screen-context block of the first message, and the text a
// tool's result becomes for the model with its framing.
#include <gtest/gtest.h>

#include <chrono>

#include "agent_loop/reply_stream.h"
#include "agent_loop/setup.h"
#include "agent_loop/tool_results.h"

namespace {

using agent_loop::ReplyReader;
using base::json::Json;

struct Recorded {
  std::vector<std::string> events;
  agent_loop::Emit emit() {
    return [this](std::string_view event, const Json& payload) {
      events.push_back(std::string(event) + " " + base::json::compact(payload));
    };
  }
};

std::string ollama_line(const Json& chunk) { return base::json::compact(chunk); }
Json content(const std::string& text) {
  return Json{{"message", {{"content", text}}}, {"done", false}};
}

TEST(ReplyReaderTest, ChunksBecomeEventsUntilTheReplyEnds) {
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    std::vector<std::string> events;
    std::size_t lines_read;  // before the reader said the reply is over
    std::string text;
  };
  const Case cases[] = {
      {"three pieces then done, more after it",
       {ollama_line(content("a")), ollama_line(content("b")), ollama_line(content("c")),
        R"({"done":true})", ollama_line(content("late"))},
       {"ai-chunk \"a\"", "ai-chunk \"b\"", "ai-chunk \"c\""},
       4,
       "abc"},
      {"an error wins over content in the same chunk",
       {R"({"message":{"content":"x"},"error":"model crashed"})", ollama_line(content("y"))},
       {"ai-error \"model crashed\""},
       1,
       ""},
      {"empty content, noise and non-chunks are skipped",
       {ollama_line(content("")), "not json", "[1,2]", R"({"done":"yes"})", "   ",
        R"([{"content":"arr"},false,null,null])"},
       {"ai-chunk \"arr\""},
       6,
       "arr"},
      {"a sentence and a whole tagged call in one chunk",
       {ollama_line(content(
            "Sure.  <tool_call>{\"tool\":\"read_clipboard\",\"args\":{}}</tool_call> tail")),
        ollama_line(content("never read"))},
       {"ai-chunk \"Sure.  \""},
       1,
       "Sure.  <tool_call>{\"tool\":\"read_clipboard\",\"args\":{}}</tool_call> tail"},
  };
  for (const auto& c : cases) {
    Recorded recorded;
    ReplyReader reader("ollama", recorded.emit());
    std::size_t read = 0;
    for (const auto& line : c.lines) {
      ++read;
      if (!reader.take_line(line)) break;
    }
    EXPECT_EQ(recorded.events, c.events) << c.what;
    EXPECT_EQ(read, c.lines_read) << c.what;
    EXPECT_EQ(reader.state().text, c.text) << c.what;
  }
}

TEST(ReplyReaderTest, TaggedCallStopsTheReplyAndNativePiecesAreJoined) {
  Recorded recorded;
  ReplyReader reader("ollama", recorded.emit());
  EXPECT_TRUE(reader.take_line(ollama_line(content("Sure.  <tool_call>"))));
  EXPECT_FALSE(reader.take_line(
      ollama_line(content("{\"tool\":\"read_clipboard\",\"args\":{}}</tool_call> tail"))));
  ASSERT_TRUE(reader.state().text_call);
  EXPECT_EQ(reader.state().text_call->tool, "read_clipboard");
  EXPECT_EQ(reader.state().shown, 7u);

  ReplyReader native("ollama", recorded.emit());
  auto delta = [](const Json& element) {
    return base::json::compact(Json{{"message", {{"tool_call_delta", element}}}});
  };
  native.take_line(delta(Json{{"id", "first"}, {"function", {{"name", "list_"}}}}));
  native.take_line(
      delta(Json{{"id", ""}, {"function", {{"name", "dir"}, {"arguments", "{\"pa"}}}}));
  native.take_line(delta(Json{{"id", "second"}, {"function", {{"arguments", "th\":\"/\"}"}}}}));
  EXPECT_TRUE(native.state().native_seen);
  EXPECT_EQ(native.state().native_id, "second");
  EXPECT_EQ(native.state().native_name, "list_dir");
  EXPECT_EQ(native.state().native_arguments, "{\"path\":\"/\"}");
}

TEST(ReplyReaderTest, TagsSplitAcrossChunksAreFoundAndLongRepliesReadInOnePass) {
  Recorded recorded;
  ReplyReader split("ollama", recorded.emit());
  for (const char* piece : {"Sure. <tool", "_call>{\"tool\":\"read_clipboard\"}</tool_", "call>"})
    if (!split.take_line(ollama_line(content(piece)))) break;
  ASSERT_TRUE(split.state().text_call);
  EXPECT_EQ(split.state().text_call->tool, "read_clipboard");
  // A piece with no whole tag yet is shown as it came.
  EXPECT_EQ(recorded.events, (std::vector<std::string>{"ai-chunk \"Sure. <tool\""}));

  // About 240 KB in small chunks after a tagged block that holds no call:
  // every chunk used to search the whole text again. The bound only
  // catches that (it took tens of seconds).
  ReplyReader hostile("ollama", recorded.emit());
  const auto started = std::chrono::steady_clock::now();
  hostile.take_line(ollama_line(content("<tool_call></tool_call>")));
  for (int i = 0; i < 20000; ++i) hostile.take_line(ollama_line(content("<tool_call>{")));
  hostile.take_line(ollama_line(content("\"tool\"")));
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took.count(), 10.0);
  EXPECT_FALSE(hostile.state().text_call);
  EXPECT_EQ(hostile.state().text.size(), 23u + 20000u * 12u + 6u);
}

TEST(SetupTest, QuestionLosesTrailingSpeechMarkersInTheirFixedOrder) {
  const std::pair<const char*, const char*> cases[] = {
      {"  hi [BLANK_AUDIO][END SPEECH]", "hi"},
      {"hi[END SPEECH][BLANK_AUDIO]", "hi[END SPEECH]"},
      {"hi[END_SPEECH][END_SPEECH]", "hi"},
      {"[END SPEECH] stays inside", "[END SPEECH] stays inside"},
  };
  for (const auto& [prompt, question] : cases)
    EXPECT_EQ(agent_loop::clean_question(prompt), question);
}

TEST(SetupTest, BrowserTitlesNameTheBrowserAndThePage) {
  using Pair = std::optional<std::pair<std::string, std::string>>;
  EXPECT_EQ(agent_loop::parse_browser_title("Inbox - Google Chrome"),
            Pair({"Google Chrome", "Inbox"}));
  EXPECT_EQ(agent_loop::parse_browser_title("Docs \u2014 Mozilla Firefox"),
            Pair({"Mozilla Firefox", "Docs"}));
  EXPECT_EQ(agent_loop::parse_browser_title("   - Google Chrome"), Pair());
  EXPECT_EQ(agent_loop::parse_browser_title("notes.txt - gedit"), Pair());
}

TEST(SetupTest, FirstMessageCarriesTheScreenContextBlock) {
  agent_loop::TurnInputs inputs;
  inputs.screenshot = "jpeg";
  inputs.window_title = "Inbox - Google Chrome";
  inputs.selected_text = "some words";
  std::string text = agent_loop::user_text(inputs, "Q?");
  EXPECT_TRUE(text.starts_with(
      "[SCREEN CONTEXT]\nActive application: Google Chrome\nCurrent webpage title: \"Inbox\"\n"))
      << text;
  EXPECT_TRUE(text.ends_with("[END SCREEN CONTEXT]\n\n[SELECTED TEXT]:\nsome words\n\nQ?")) << text;

  // An application context replaces the title; its empty keys give nothing.
  inputs.app_context = Json{{"app_name", "Files"}, {"browser_url", ""}, {"file_path", "/home/a"}};
  text = agent_loop::user_text(inputs, "Q?");
  EXPECT_TRUE(text.starts_with(
      "[SCREEN CONTEXT]\nActive application: Files\nCurrent folder path: /home/a\n"))
      << text;
  EXPECT_EQ(text.find("Chrome"), std::string::npos);

  // Later questions of the conversation go alone.
  inputs.history = {Json{{"role", "user"}, {"content", "before"}}};
  EXPECT_EQ(agent_loop::user_text(inputs, "Q?"), "Q?");
}

TEST(ToolResultsTest, ResultsBecomeShortTextsForTheModel) {
  const std::tuple<const char*, Json, std::string> cases[] = {
      {"list_dir", Json{{"count", 0}, {"entries", Json::array()}}, "Directory is empty."},
      {"list_dir",
       Json{{"count", 2},
            {"entries",
             {{{"name", "src"}, {"is_dir", true}}, {{"name", "a.txt"}, {"is_dir", false}}}}},
       "2 items:\n  [DIR]  src\n         a.txt"},
      {"run_command", Json{{"exit_code", 0}, {"stdout", ""}, {"stderr", ""}}, "Exit code: 0"},
      {"run_command", Json{{"exit_code", 2}, {"stderr", " bad \n"}}, "Exit code: 2\nstderr: bad"},
      {"run_command", Json{{"exit_code", 1.5}, {"stdout", "out"}}, "Exit code: 0\nout"},
      {"get_selected_text", Json{{"text", ""}}, "(clipboard is empty)"},
      {"read_clipboard", Json::object(), "(empty)"},
      {"read_file", Json{{"content", ""}}, ""},
      {"write_file", Json{{"written", 4}}, "Written 4 bytes to ?"},
      {"focus_window", Json{{"error", "no such window"}}, "Error: no such window"},
      {"take_screenshot", Json{{"width", 800}, {"height", 600}},
       "Screenshot captured: 800\u00d7600 pixels. Image attached \u2014 examine it and call "
       "click_at "
       "with the element's coordinates."},
      {"get_active_window", Json{{"title", "x"}}, R"({"title":"x"})"},
  };
  for (const auto& [tool, result, text] : cases)
    EXPECT_EQ(agent_loop::format_tool_result(tool, result), text) << tool << " " << result;
}

TEST(ToolResultsTest, OutcomesAreFramedByTheKindOfTool) {
  agent_loop::ToolCallParsed native{"focus_window", Json{{"title", "x"}}, "", "id-1"};
  agent_loop::ToolCallParsed text{"take_screenshot", Json::object(), "", std::nullopt};
  std::vector<Json> messages;
  agent_loop::record_outcome(native, R"({"error":"gone"})", false, messages);
  EXPECT_EQ(messages.back(),
            Json({{"role", "tool"},
                  {"tool_call_id", "id-1"},
                  {"content", "FAILED: Error: gone. Window not found. Tell the user."}}));
  messages.clear();
  agent_loop::record_call(text, messages);
  EXPECT_EQ(messages.back()["content"], "[Called tool: take_screenshot with args: {}]");
  agent_loop::record_outcome(text, R"({"image_b64":"AAAA","width":10,"height":20})", true,
                             messages);
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_TRUE(messages[1]["content"].get<std::string>().starts_with(
      "Setup 'take_screenshot' succeeded: Screenshot captured: 10\u00d720 pixels."));
  EXPECT_EQ(messages[2]["images"], Json::array({"AAAA"}));
  EXPECT_EQ(messages[2]["content"].get<std::string>().find("AAAA"), std::string::npos);
}

}  // namespace
