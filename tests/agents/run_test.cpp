// A turn's rendering of agent updates and permission requests, checked as the
// page receives it: the events (name and payload) a recording Ui got, the
// reply and audit entries the turn keeps, and the reply sent to the agent.
#include "agents/run.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using agents::manager::Approval;
using agents::manager::Run;
using agents::manager::Turn;
using base::json::Json;

class RecordingUi : public agents::manager::Ui {
 public:
  void emit(std::string_view event, const Json& payload) override {
    events.emplace_back(std::string(event), payload);
  }
  agents::manager::PendingAnswer ask(const Approval&) override { return nullptr; }
  std::vector<std::pair<std::string, Json>> events;
  // The events without their timing, as "name payload" lines.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (auto [name, payload] : events) {
      if (payload.is_object() && payload.contains("duration_ms")) payload["duration_ms"] = "…";
      out.push_back(name + " " + payload.dump());
    }
    return out;
  }
};

struct Fixture {
  agents::LaunchSpec spec = [] {
    agents::LaunchSpec made;
    made.name = "Codex";
    made.asking_modes = {"read-only", "auto"};
    return made;
  }();
  std::shared_ptr<Turn> turn = std::make_shared<Turn>();
  RecordingUi ui;
  Run run{turn, ui, spec};
  void feed(const std::vector<Json>& updates) {
    for (const Json& change : updates) ASSERT_TRUE(agents::manager::update(run, change));
  }
};

Json chunk(const std::string& text) {
  return Json{{"sessionUpdate", "agent_message_chunk"},
              {"content", Json{{"type", "text"}, {"text", text}}}};
}
Json tool(const char* kind, Json fields) {
  fields["sessionUpdate"] = kind;
  return fields;
}

TEST(RunUpdates, TextAndToolActivityBecomeEventsReplyAndAudit) {
  Fixture f;
  f.run.approved.insert("t2");
  f.feed({
      tool("tool_call", {{"toolCallId", "t1"},
                         {"kind", "read"},
                         {"status", "pending"},
                         {"rawInput", "notes.txt"}}),
      chunk("Reading."),
      tool("tool_call_update",
           {{"toolCallId", "t1"}, {"title", "Read notes.txt"}, {"status", "failed"}}),
      tool("tool_call_update", {{"toolCallId", "t1"}, {"status", "completed"}, {"title", nullptr}}),
      tool("tool_call",
           {{"toolCallId", "t2"}, {"rawInput", {{"cmd", "ls"}}}, {"status", "completed"}}),
      tool("tool_call", {{"toolCallId", "t3"}, {"kind", "edit"}}),
      chunk(""),
      {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "image"}}}},
      {{"sessionUpdate", "plan"}},
      {{"no", "kind"}},
  });
  agents::manager::close_open_tools(f.run);
  agents::manager::finish(f.run, "cancelled");
  EXPECT_EQ(
      f.ui.lines(),
      (std::vector<std::string>{
          R"(tool-calling {"args":{},"call_id":"t1","name":"read","risk":"review"})",
          R"(ai-chunk "Reading.")",
          R"(tool-result {"call_id":"t1","duration_ms":"…","name":"Read notes.txt","result":null,"success":false})",
          R"(tool-calling {"args":{"cmd":"ls"},"call_id":"t2","name":"use a tool","risk":"review"})",
          R"(tool-result {"call_id":"t2","duration_ms":"…","name":"use a tool","result":null,"success":true})",
          R"(tool-calling {"args":{},"call_id":"t3","name":"edit","risk":"review"})",
          R"(ai-chunk "\n\n")",
          R"(tool-result {"call_id":"t3","duration_ms":"…","name":"edit","result":null,"success":false})",
          R"(ai-chunk "\n\nStopped.")",
      }));
  EXPECT_EQ(f.run.outcome.reply, "Reading.\n\n\n\nStopped.");
  ASSERT_EQ(f.run.outcome.audit.size(), 2u);
  EXPECT_EQ(history::to_json(f.run.outcome.audit[0]).dump(),
            R"({"tool":"Read notes.txt","args":"notes.txt","result":"failed","duration_ms":)" +
                std::to_string(f.run.outcome.audit[0].duration_ms) + R"(,"approved_by":"agent"})");
  EXPECT_EQ(f.run.outcome.audit[1].approved_by, "user");
  EXPECT_EQ(f.run.outcome.audit[1].args, (Json{{"cmd", "ls"}}));
  // The last closed-by-the-end call reports 0 ms.
  EXPECT_EQ(f.ui.events[7].second["duration_ms"], 0);
}

TEST(RunUpdates, ParagraphsStartOnlyAfterEarlierText) {
  Fixture f;
  f.feed({tool("tool_call", {{"toolCallId", "a"}}), tool("tool_call", {{"toolCallId", "b"}}),
          chunk("First."), tool("tool_call", {{"toolCallId", "c"}}),
          tool("tool_call", {{"toolCallId", "d"}}), chunk("Second.")});
  agents::manager::finish(f.run, "end_turn");
  EXPECT_EQ(f.run.outcome.reply, "First.\n\nSecond.");
  agents::manager::finish(f.run, "max_tokens");
  EXPECT_EQ(f.run.outcome.reply,
            "First.\n\nSecond.\n\nThe reply was cut off at the model's length limit.");
  Fixture empty;
  agents::manager::finish(empty.run, "refusal");
  EXPECT_EQ(empty.run.outcome.reply, "The agent declined this request.");
}

TEST(RunUpdates, ADiscardedTurnShowsNothingButKeepsCounting) {
  Fixture f;
  f.turn->discarded.store(true);
  f.feed({chunk("hidden"), tool("tool_call", {{"toolCallId", "x"}, {"status", "completed"}})});
  agents::manager::close_open_tools(f.run);
  agents::manager::finish(f.run, "max_turn_requests");
  EXPECT_TRUE(f.ui.events.empty());
  EXPECT_EQ(f.run.outcome.reply, "hidden\n\nThe agent reached its step limit.");
  EXPECT_EQ(f.run.outcome.audit.size(), 1u);
}

TEST(RunUpdates, OnlyAskingModesMayBeEntered) {
  Fixture f;
  EXPECT_TRUE(agents::manager::update(
      f.run, {{"sessionUpdate", "current_mode_update"}, {"currentModeId", "auto"}}));
  for (auto [update, mode] : std::vector<std::pair<Json, std::string>>{
           {{{"sessionUpdate", "current_mode_update"}, {"currentModeId", "full-access"}},
            "full-access"},
           {{{"sessionUpdate", "current_mode_update"}}, ""}}) {
    auto failure = agents::manager::update(f.run, update);
    ASSERT_FALSE(failure);
    EXPECT_EQ(failure.error().clause(),
              "it switched to the `" + mode + "` mode, which does not ask first, so it was closed");
  }
}

TEST(RunPermissions, QuestionsReadAsTheUserSeesThem) {
  struct Case {
    const char* name;
    Json call;
    const char* tool;
    Json args;
    const char* description;
    const char* risk;
  };
  const Case cases[] = {
      {"a number input",
       {{"toolCallId", "a"}, {"kind", "execute"}, {"rawInput", 5}},
       "execute",
       {{"input", 5}},
       "Codex wants to: execute",
       "high"},
      {"nothing at all", Json::object(), "other", Json::object(), "Codex wants to: use a tool",
       "medium"},
      {"an edit shown as its change",
       {{"toolCallId", "e"},
        {"kind", "edit"},
        {"title", "Edit a.txt"},
        {"rawInput", {{"file_path", "/w/a.txt"}, {"old_string", "x"}, {"new_string", "y"}}},
        {"content",
         Json::array(
             {{{"type", "diff"}, {"path", "/w/a.txt"}, {"oldText", "x"}, {"newText", "y"}}})},
        {"locations", Json::array({{{"path", "/w/a.txt"}}})}},
       "edit",
       {{"file_path", "/w/a.txt"}, {"change to /w/a.txt", "\nBEFORE:\nx\nAFTER:\ny"}},
       "Codex wants to: Edit a.txt",
       "medium"},
      {"a new file, details and unseen locations",
       {{"toolCallId", "n"},
        {"kind", "delete"},
        {"content",
         Json::array({{{"type", "content"}, {"content", {{"type", "text"}, {"text", "one"}}}},
                      {{"type", "content"}, {"content", {{"type", "text"}, {"text", "two"}}}},
                      {{"type", "diff"}, {"newText", "two"}}})},
        {"locations", Json::array({{{"path", "/a"}}, {{"line", 3}}, {{"path", "/b"}}})}},
       "delete",
       {{"change to a file", "\nBEFORE:\n(new file)\nAFTER:\ntwo"}, {"files", "/a\n/b"}},
       "Codex wants to: delete",
       "high"},
  };
  for (const Case& c : cases) {
    Fixture f;
    Approval approval = agents::manager::approval(f.run, c.call);
    EXPECT_EQ(approval.tool, c.tool) << c.name;
    EXPECT_EQ(approval.args, c.args) << c.name;
    EXPECT_EQ(approval.description, c.description) << c.name;
    EXPECT_EQ(approval.risk_level, c.risk) << c.name;
    EXPECT_EQ(approval.call_id.size(), 36u) << c.name;
    EXPECT_TRUE(f.ui.events.empty()) << c.name;  // merging does not announce
  }
}

TEST(RunPermissions, AQuestionSeesWhatEarlierUpdatesSaidAndGetsAFreshId) {
  Fixture f;
  f.feed({tool("tool_call", {{"toolCallId", "t"}, {"title", "Run tests"}, {"kind", "execute"}})});
  Approval first =
      agents::manager::approval(f.run, {{"toolCallId", "t"}, {"rawInput", {{"cmd", "make"}}}});
  Approval second = agents::manager::approval(f.run, {{"toolCallId", "t"}});
  EXPECT_EQ(first.description, "Codex wants to: Run tests");
  EXPECT_EQ(first.args, (Json{{"cmd", "make"}}));
  EXPECT_NE(first.call_id, second.call_id);
}

TEST(RunPermissions, AnswersPickTheOfferedOptionOfTheirKind) {
  const Json options = Json::array({{{"kind", "allow_always"}, {"optionId", "aa"}},
                                    {{"kind", "allow_once"}, {"optionId", "yes"}},
                                    {{"kind", "reject_once"}, {"optionId", "no"}}});
  const std::string cancelled = R"({"outcome":{"outcome":"cancelled"}})";
  struct Case {
    const char* name;
    Json options;
    bool allow;
    std::string result;
    bool recorded;
  };
  const Case cases[] = {
      {"yes", options, true, R"({"outcome":{"optionId":"yes","outcome":"selected"}})", true},
      {"no", options, false, R"({"outcome":{"optionId":"no","outcome":"selected"}})", false},
      {"only other kinds", Json::array({{{"kind", "allow_always"}, {"optionId", "aa"}}}), true,
       cancelled, false},
      {"first fitting id not text",
       Json::array({{{"kind", "allow_once"}, {"optionId", 1}},
                    {{"kind", "allow_once"}, {"optionId", "y"}}}),
       true, cancelled, false},
      {"no options", nullptr, true, cancelled, false},
  };
  for (const Case& c : cases) {
    Fixture f;
    Json params = {{"toolCall", {{"toolCallId", "t"}}}};
    if (!c.options.is_null()) params["options"] = c.options;
    EXPECT_EQ(agents::manager::decide(f.run, params, c.allow).dump(), c.result) << c.name;
    EXPECT_EQ(f.run.approved.contains("t"), c.recorded) << c.name;
  }
}

TEST(ScreenToolsOwns, KnowsTheProgramsOwnTools) {
  agents::manager::ScreenTools tools{.server = "tarvik_ab12cd34",
                                     .tools = {"screenshot", "click", "ask_user"}};
  struct Case {
    Json call;
    bool owned;
  };
  const Case cases[] = {
      {{{"name", "mcp__tarvik_ab12cd34__click"}}, true},
      {{{"name", "mcp__tarvik_ab12cd34__clicks"}}, false},
      {{{"name", "mcp__tarvik_other__click"}}, false},
      {{{"name", "mcp__tarvik_ab12cd34__type"}}, false},
      {{{"title", "mcp__tarvik_ab12cd34__click"}}, false},
      {{{"_meta",
         {{"claudeCode",
           {{"mcpServer", {{"name", "tarvik_ab12cd34"}}},
            {"toolName", "mcp__tarvik_ab12cd34__ask_user"}}}}}},
       true},
      {{{"name", "mcp__tarvik_ab12cd34__click"},
        {"_meta",
         {{"claudeCode",
           {{"mcpServer", {{"name", "elsewhere"}}},
            {"toolName", "mcp__tarvik_ab12cd34__click"}}}}}},
       false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(agents::manager::owns(tools, c.call), c.owned) << c.call.dump();
}

}  // namespace
