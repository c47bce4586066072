// The pure pieces of an agent turn: reading one reply's chunks, the
// question and screen-context block of the first message, and the text a
// tool's result becomes for the model with its framing.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "agent_loop/reply_stream.h"
#include "agent_loop/setup.h"
#include "agent_loop/tool_results.h"
#include "base/text.h"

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
      {"an emoji cut between two lines is joined; a lone half is replaced",
       {R"({"message":{"content":"Hi \ud83d"},"done":false})",
        R"({"message":{"content":"\ude00!"},"done":false})",
        R"({"message":{"content":" \ude00"},"done":true})"},
       {"ai-chunk \"Hi \"", "ai-chunk \"\xF0\x9F\x98\x80!\"", "ai-chunk \" \xEF\xBF\xBD\""},
       3,
       "Hi \xF0\x9F\x98\x80! \xEF\xBF\xBD"},
      {"an error the server reports is quoted cleanly",
       {"{\"error\":\"\\u001b[31mGPU lost\\u001b[0m\\u0007 \\u202Eretry\"}"},
       {"ai-error \"GPU lost retry\""},
       1,
       ""},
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

// A reply may bring at most 16 MiB, its text and a native call's name and
// arguments counted together: the piece that would pass that ends it, and
// what came before stays whole.
TEST(ReplyReaderTest, AReplyEndsAtItsSizeLimitAndKeepsWhatCameBefore) {
  const std::string piece(1u << 20, 'x');  // 1 MiB
  auto text_line = [&] { return ollama_line(content(piece)); };
  auto arguments_line = [&] {
    return base::json::compact(
        Json{{"message", {{"tool_call_delta", {{"function", {{"arguments", piece}}}}}}}});
  };
  const struct {
    const char* what;
    std::function<std::string(int)> line;  // the n-th line of the reply
    std::size_t text, arguments;           // kept when the reply ended
  } cases[] = {
      {"text", [&](int) { return text_line(); }, 16u << 20, 0},
      {"native arguments", [&](int) { return arguments_line(); }, 0, 16u << 20},
      {"both", [&](int n) { return n % 2 ? arguments_line() : text_line(); }, 8u << 20, 8u << 20},
      {"text after an unclosed tag",
       [&](int n) { return n == 0 ? ollama_line(content("<tool_call>{")) : text_line(); },
       12 + (15u << 20), 0},
  };
  for (const auto& c : cases) {
    Recorded recorded;
    ReplyReader reader("ollama", recorded.emit());
    int lines = 0;
    while (lines < 40 && reader.take_line(c.line(lines))) ++lines;
    const auto& state = reader.state();
    EXPECT_TRUE(state.too_long) << c.what;
    EXPECT_LT(lines, 40) << c.what;
    EXPECT_EQ(state.text.size(), c.text) << c.what;
    EXPECT_EQ(state.native_arguments.size(), c.arguments) << c.what;
    EXPECT_FALSE(state.text_call) << c.what;
    // The reader only stops; the turn tells the page.
    for (const auto& event : recorded.events) EXPECT_TRUE(event.starts_with("ai-chunk")) << c.what;
  }
  // Exactly at the limit is still a reply.
  Recorded recorded;
  ReplyReader exact("ollama", recorded.emit());
  for (int i = 0; i < 16; ++i) EXPECT_TRUE(exact.take_line(text_line()));
  EXPECT_FALSE(exact.state().too_long);
  EXPECT_FALSE(exact.take_line(ollama_line(content("y"))));
  EXPECT_TRUE(exact.state().too_long);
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

// A failed action is told to the model as failed, with its reason, and the
// model is asked to tell the user; a success keeps its "done" framing. A
// repeated call says how the first one ended.
TEST(ToolResultsTest, FailedActionsAreNeverFramedAsDone) {
  const agent_loop::ToolCallParsed native{"open_url", Json{{"url", "https://e.com"}}, "", "c1"};
  const agent_loop::ToolCallParsed text{"open_url", Json{{"url", "https://e.com"}}, "", {}};
  const std::string failed = R"({"error":"Cannot open URL: no handler"})";
  const std::string done = R"({"opened":"https://e.com"})";
  auto outcome = [](const agent_loop::ToolCallParsed& call,
                    const std::optional<std::string>& result) {
    std::vector<Json> messages;
    agent_loop::record_outcome(call, result, false, messages);
    return messages.back()["content"].get<std::string>();
  };
  auto repeat = [](const agent_loop::ToolCallParsed& call,
                   const std::optional<std::string>& result) {
    std::vector<Json> messages;
    agent_loop::record_duplicate(call, agent_loop::failure_reason(result), messages);
    return messages.back()["content"].get<std::string>();
  };
  const struct {
    const char* what;
    std::string said;
    std::string expected;
  } cases[] = {
      {"native, failed", outcome(native, failed),
       "Error: Cannot open URL: no handler\n\nThe action failed and was not done. Tell the user "
       "briefly what went wrong."},
      {"native, done", outcome(native, done),
       "Opened URL: https://e.com\n\nDone. Give the user a brief confirmation now."},
      {"text, failed", outcome(text, failed),
       "Action 'open_url' failed: Cannot open URL: no handler\n\nIMPORTANT: The action was NOT "
       "performed. Do NOT call 'open_url' again. Give your final response to the user now, "
       "telling them it failed and why."},
      {"text, done", outcome(text, done),
       "Action 'open_url' completed: Opened URL: https://e.com\n\nIMPORTANT: The action has been "
       "performed. Do NOT call 'open_url' or any other tool again. Give your final response to "
       "the user now confirming what was done."},
      {"native repeat of a failure", repeat(native, failed),
       "'open_url' was already called and did not succeed (Cannot open URL: no handler). Do not "
       "call it again. Tell the user it failed and why."},
      {"native repeat of a refusal", repeat(native, std::nullopt),
       "'open_url' was already called and did not succeed (it was blocked or rejected). Do not "
       "call it again. Tell the user it failed and why."},
      {"native repeat of a success", repeat(native, done),
       "'open_url' was already called. Action is complete. Give the user a brief confirmation."},
      {"text repeat of a failure", repeat(text, failed),
       "'open_url' was already called with the same arguments this session and did not succeed "
       "(Cannot open URL: no handler). Do NOT call it again. Give your final response to the "
       "user now, telling them it failed and why."},
      {"text repeat of a success", repeat(text, done),
       "'open_url' was already called with the same arguments this session. The action is "
       "complete. Do NOT call it again. Give your final response to the user now."},
  };
  for (const auto& c : cases) EXPECT_EQ(c.said, c.expected) << c.what;

  // A failed write is an action like any other; a result that is not JSON
  // is no failure.
  const agent_loop::ToolCallParsed write{"write_file", Json{{"path", "/x"}}, "", "c2"};
  EXPECT_TRUE(outcome(write, R"({"error":"Cannot write /x: Permission denied"})")
                  .ends_with("The action failed and was not done. Tell the user briefly what "
                             "went wrong."));
  EXPECT_EQ(agent_loop::failure_reason("not json"), std::nullopt);
  EXPECT_EQ(agent_loop::failure_reason(R"({"written":1})"), std::nullopt);
}

// Whatever signal a tool gives of its failure (an error member, a
// "success" that is not true, a command's non-zero exit status) is one
// failure everywhere: the model's framing in both protocols, a repeated
// call, and setup tools whose text merely mentions an error are no failure.
TEST(ToolResultsTest, EveryFailureSignalOfATool) {
  const struct {
    const char* what;
    Json result;
    std::optional<std::string> failure;
  } cases[] = {
      {"error sentence", Json{{"error", "no such file"}}, "no such file"},
      {"error object", Json{{"error", {{"code", 5}}}}, R"({"code":5})"},
      {"error null", Json{{"error", nullptr}, {"opened", "x"}}, std::nullopt},
      {"exit status 2", Json{{"exit_code", 2}, {"stderr", "ls: no"}, {"success", false}},
       "the command exited with status 2"},
      {"exit status 2, success claimed", Json{{"exit_code", 2}, {"success", true}},
       "the command exited with status 2"},
      {"exit status -1 (killed)", Json{{"exit_code", -1}}, "the command exited with status -1"},
      {"exit status as text", Json{{"exit_code", "0"}}, "the command did not exit normally"},
      {"exit status null", Json{{"exit_code", nullptr}}, "the command did not exit normally"},
      {"exit status 0", Json{{"exit_code", 0}, {"success", true}}, std::nullopt},
      {"success false", Json{{"inserted", 0}, {"success", false}},
       "the tool reported that it did not succeed"},
      {"success as text", Json{{"success", "true"}}, "the tool reported that it did not succeed"},
      {"success null", Json{{"success", nullptr}}, "the tool reported that it did not succeed"},
      {"success true", Json{{"copied", 3}, {"success", true}}, std::nullopt},
      {"no signal", Json{{"written", 3}}, std::nullopt},
      {"a text that mentions \"error\"", Json{{"text", "\"error\": none"}}, std::nullopt},
      {"not an object", Json::array({"error"}), std::nullopt},
  };
  auto framed = [](const agent_loop::ToolCallParsed& call, const Json& result) {
    std::vector<Json> messages;
    agent_loop::record_outcome(call, base::json::compact(result), false, messages);
    return messages.back()["content"].get<std::string>();
  };
  for (const auto& c : cases) {
    EXPECT_EQ(agent_loop::result_failure(c.result), c.failure) << c.what;
    EXPECT_EQ(agent_loop::failure_reason(base::json::compact(c.result)), c.failure) << c.what;
    for (const char* tool : {"run_command", "insert_at_cursor", "get_selected_text"}) {
      for (bool native : {true, false}) {
        agent_loop::ToolCallParsed call{tool, Json::object(), "",
                                        native ? std::optional<std::string>("c1") : std::nullopt};
        std::string said = framed(call, c.result);
        bool told_failed = said.find("failed") != std::string::npos ||
                           said.find("FAILED") != std::string::npos;
        bool told_done = said.find("Done.") != std::string::npos ||
                         said.find("completed") != std::string::npos ||
                         said.find("succeeded") != std::string::npos;
        EXPECT_EQ(told_failed, c.failure.has_value()) << c.what << " " << tool << " " << said;
        EXPECT_FALSE(told_done && c.failure) << c.what << " " << tool << " " << said;
      }
    }
  }

  // A command that exits with 2 is told with its status and its error output.
  const Json ls{{"exit_code", 2},
                {"stdout", ""},
                {"stderr", "ls: cannot access '/nonexistent'\n"},
                {"success", false}};
  EXPECT_EQ(framed({"run_command", Json::object(), "", "c1"}, ls),
            "Exit code: 2\nstderr: ls: cannot access '/nonexistent'\n\nThe action failed and was "
            "not done. Tell the user briefly what went wrong.");
  EXPECT_EQ(framed({"run_command", Json::object(), "", std::nullopt}, ls),
            "Action 'run_command' failed: the command exited with status 2\nExit code: 2\nstderr: "
            "ls: cannot access '/nonexistent'\n\nIMPORTANT: The action was NOT performed. Do NOT "
            "call 'run_command' again. Give your final response to the user now, telling them it "
            "failed and why.");
}

}  // namespace

namespace {

// Every tool's result enters the conversation within one bound, in both
// protocols and whatever the tool: what was cut is said, a result at the
// bound is whole, and the cut never splits a character.
TEST(ToolResultsTest, EveryResultEntersTheConversationWithinOneBound) {
  const std::size_t bound = agent_loop::kResultBytes;
  Json many_entries = Json::array();
  for (int i = 0; i < 3000; ++i)
    many_entries.push_back({{"name", "file-" + std::to_string(i) + ".txt"}, {"is_dir", false}});
  const std::string big(3 * bound, 'x');
  const struct {
    const char* tool;
    std::string raw;  // the tool's result as JSON text (or not JSON at all)
  } cases[] = {
      {"read_clipboard", base::json::compact(Json{{"text", big}})},
      {"get_selected_text", base::json::compact(Json{{"text", big}})},
      {"list_dir", base::json::compact(Json{{"count", 30000}, {"entries", many_entries}})},
      {"run_command", base::json::compact(Json{{"exit_code", 1}, {"stderr", big}})},
      {"read_file", base::json::compact(Json{{"content", std::string(bound - 1, 'a') + "\u00e9"}})},
      {"some_new_tool", base::json::compact(Json{{"data", big}})},
      {"copy_to_clipboard", base::json::compact(Json{{"error", big}})},
      {"open_url", big},
  };
  for (const auto& c : cases) {
    for (bool native : {true, false}) {
      SCOPED_TRACE(std::string(c.tool) + (native ? " native" : " text"));
      agent_loop::ToolCallParsed call{c.tool, Json::object(), "",
                                      native ? std::optional<std::string>("c1") : std::nullopt};
      std::vector<Json> messages;
      agent_loop::record_outcome(call, c.raw, false, messages);
      const std::string content = messages.back()["content"];
      EXPECT_LE(content.size(), bound + 1000);
      EXPECT_NE(content.find("\n[The result was cut here: it held "), std::string::npos);
      EXPECT_TRUE(base::text::is_valid_utf8(content));
    }
  }
  // At the bound a result is whole; one byte past it, it is cut, before a
  // character that would straddle the bound.
  EXPECT_EQ(agent_loop::bounded_result(std::string(bound, 'a')), std::string(bound, 'a'));
  const std::string straddling = std::string(bound - 1, 'a') + "\u00e9";
  EXPECT_EQ(agent_loop::bounded_result(straddling),
            std::string(bound - 1, 'a') + "\n[The result was cut here: it held " +
                std::to_string(bound + 1) + " bytes, and only the first " +
                std::to_string(bound - 1) + " are shown.]");
  // A listing longer than the tool keeps says how many it left out.
  EXPECT_EQ(agent_loop::format_tool_result(
                "list_dir", Json{{"count", 5}, {"entries", {{{"name", "a"}, {"is_dir", true}}}}}),
            "5 items:\n  [DIR]  a\n(and 4 more, not listed)");
}

}  // namespace
