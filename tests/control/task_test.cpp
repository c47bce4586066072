// The records of an Act-mode task: the overlay's request in both of its JSON
// forms, the identities made for an outside agent (token, server name, the
// server's port for a remote agent, the MCP server entries), the overlay's
// rectangle relative to its monitor, the agent's task text and the history
// record of a finished task.
#include "control/task.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "control/run.h"

namespace {

using base::json::Json;
using control::Task;

struct TaskCase {
  const char* name;
  const char* json;
  const char* error;  // empty when the record is accepted
};

TEST(TaskRecord, AcceptsAndRefusesAsTheCommandLayerMust) {
  const TaskCase cases[] = {
      {"prompt only", R"({"prompt":"Open the mail"})", ""},
      {"unknown keys ignored", R"({"prompt":"p","extra":1})", ""},
      {"nulls are none", R"({"prompt":"p","selectedText":null,"appContext":null})", ""},
      {"array form",
       R"(["p",[{"role":"user","content":"hi"}],"sel","Docs",{"app_name":"x"},"text"])", ""},
      {"array form with nulls", R"(["p",[],null,null,null,null])", ""},
      {"array form with a null history", R"(["p",null,null,null,null,null])",
       "invalid type: null, expected a sequence in `history`"},
      {"missing prompt", R"({"history":[]})", "missing field `prompt`"},
      {"history null", R"({"prompt":"p","history":null})",
       "invalid type: null, expected a sequence in `history`"},
      {"earlier turn without content", R"({"prompt":"p","history":[{"role":"user"}]})",
       "missing field `content`"},
      {"prompt of another type", R"({"prompt":5})",
       "invalid type: integer `5`, expected a string in `prompt`"},
      {"array of five", R"(["p",[],null,null,null])",
       "invalid length 5, expected struct Task with 6 elements"},
      {"not a record", R"("p")", "invalid type: string \"p\", expected struct Task"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Task> task = control::task_from_json(Json::parse(c.json));
    if (*c.error == '\0') {
      ASSERT_TRUE(task) << task.error();
    } else {
      ASSERT_FALSE(task);
      EXPECT_EQ(task.error(), c.error);
    }
  }
}

TEST(TaskRecord, ReadsEveryFieldOfTheArrayForm) {
  auto task = control::task_from_json(Json::parse(
      R"(["Reply to Ann",[{"role":"user","content":"hi"},{"role":"assistant","content":"hello"}],"sel","Inbox",{"app_name":"Mail"},"email"])"));
  ASSERT_TRUE(task) << task.error();
  EXPECT_EQ(task->prompt, "Reply to Ann");
  ASSERT_EQ(task->history.size(), 2u);
  EXPECT_EQ(task->history[1].role, "assistant");
  EXPECT_EQ(task->history[1].content, "hello");
  EXPECT_EQ(task->selected_text, "sel");
  EXPECT_EQ(task->window_title, "Inbox");
  EXPECT_EQ(task->app_context, Json::parse(R"({"app_name":"Mail"})"));
  EXPECT_EQ(task->content_type, "email");

  auto bare = control::task_from_json(Json::parse(R"({"prompt":"p"})"));
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->history.empty());
  EXPECT_FALSE(bare->selected_text || bare->window_title || bare->app_context ||
               bare->content_type);
}

TEST(TaskIdentity, TokensServerNamesAndPortsHaveTheirForms) {
  const std::regex token_form("[0-9a-f]{64}");
  const std::regex server_form("tarvik_[0-9a-f]{8}");
  std::set<std::string> tokens;
  for (int i = 0; i < 50; ++i) {
    std::string token = control::new_task_token();
    EXPECT_TRUE(std::regex_match(token, token_form)) << token;
    tokens.insert(token);
    std::string server = control::new_server_name();
    EXPECT_TRUE(std::regex_match(server, server_form)) << server;
  }
  EXPECT_EQ(tokens.size(), 50u) << "every task gets its own token";

  std::uint16_t lowest = 65535, highest = 0;
  for (int i = 0; i < 2000; ++i) {
    std::uint16_t port = control::new_remote_port();
    lowest = std::min(lowest, port);
    highest = std::max(highest, port);
  }
  EXPECT_GE(lowest, 20000);
  EXPECT_LE(highest, 59999);
  EXPECT_LT(lowest, 25000) << "the ports spread over the range";
  EXPECT_GT(highest, 55000) << "the ports spread over the range";
}

TEST(TaskIdentity, ServerEntriesForALocalAndARemoteAgent) {
  Json local = control::local_entry("tarvik_0a1b2c3d", "/usr/bin/tarvik", 4711, "t0k");
  EXPECT_EQ(local, Json::parse(R"({"name":"tarvik_0a1b2c3d","command":"/usr/bin/tarvik",
      "args":["--screen-tools","4711"],"env":[{"name":"TARVIK_SCREEN_TOKEN","value":"t0k"}]})"));
  Json remote = control::remote_entry("tarvik_0a1b2c3d", 31337, "t0k");
  EXPECT_EQ(remote, Json::parse(R"({"type":"http","name":"tarvik_0a1b2c3d",
      "url":"http://127.0.0.1:31337/mcp","headers":[{"name":"Authorization","value":"Bearer t0k"}]})"));
}

TEST(TaskOrigin, IsTheOverlayRectangleInPointsRelativeToItsMonitor) {
  // The overlay at physical (2200, 400), 880 x 304, on a monitor at
  // (1920, 0) with two pixels per point.
  control::Area area = control::origin_of(2200, 400, 880, 304, 1920, 0, 2.0);
  EXPECT_DOUBLE_EQ(area.x, 140);
  EXPECT_DOUBLE_EQ(area.y, 200);
  EXPECT_DOUBLE_EQ(area.width, 440);
  EXPECT_DOUBLE_EQ(area.height, 152);
  control::Area left = control::origin_of(-1500, 30, 600, 200, -1920, 0, 1.0);
  EXPECT_DOUBLE_EQ(left.x, 420);
  EXPECT_DOUBLE_EQ(left.y, 30);
}

TEST(AgentTaskText, FramesThePromptAndAddsTheMediaLineOnlyForHermes) {
  Task task{.prompt = "Archive the newsletter"};
  std::string claude = control::agent_task_text(task, "tarvik_12345678", 0);
  EXPECT_TRUE(claude.starts_with(
      "Archive the newsletter\n\n---\nYou are operating my computer for this one task through "
      "the `tarvik_12345678` tools."));
  EXPECT_NE(claude.find("- Use only the `tarvik_12345678` tools."), std::string::npos);
  EXPECT_TRUE(claude.ends_with("what you did, the result, and anything left for me."));
  EXPECT_EQ(claude.find("MEDIA:"), std::string::npos);

  std::string hermes = control::agent_task_text(task, "tarvik_12345678", 3);
  EXPECT_TRUE(
      hermes.ends_with("If you cannot see pictures, say so and stop; never guess "
                       "positions."));
  EXPECT_NE(hermes.find("anything left for me.\n- A screenshot may reach you as a file path after "
                        "`MEDIA:`."),
            std::string::npos);

  task.history = {{"user", "Which newsletter?"}, {"assistant", "The Friday one."}};
  std::string with_chat = control::agent_task_text(task, "tarvik_12345678", 1);
  EXPECT_EQ(with_chat, claude + control::earlier_chat(task.history));
}

TEST(TaskHistory, RecordsTheExchangeWithItsDefaults) {
  Task bare{.prompt = "Tidy the desktop"};
  auto entry = control::history_entry(bare, "Done.", {});
  EXPECT_EQ(entry.content_type, "unknown");
  EXPECT_EQ(entry.context_preview, "");
  EXPECT_EQ(entry.query, "Tidy the desktop");
  EXPECT_EQ(entry.response, "Done.");
  EXPECT_EQ(entry.id.size(), 36u);

  Task full{.prompt = "p",
            .selected_text = std::string(70, 'a') + "ééééééééééééééé",
            .content_type = "code"};
  history::AuditEntry click{.tool = "click",
                            .args = Json::object(),
                            .result = "ok",
                            .duration_ms = 5,
                            .approved_by = "play"};
  auto second = control::history_entry(full, "r", {click});
  EXPECT_EQ(second.content_type, "code");
  EXPECT_EQ(second.context_preview, std::string(70, 'a') + "éééééééééé") << "80 characters";
  ASSERT_EQ(second.tool_calls.size(), 1u);
  EXPECT_EQ(second.tool_calls[0], click);
  EXPECT_NE(second.id, entry.id);
}

TEST(TaskLinger, DependsOnTheFinalPhase) {
  using control::state::Phase;
  EXPECT_EQ(control::linger(Phase::Done).count(), 1400);
  EXPECT_EQ(control::linger(Phase::Failed).count(), 1100);
  EXPECT_EQ(control::linger(Phase::Stopped).count(), 650);
}

}  // namespace
