// Act mode's event sink as the page receives it (through the headless
// shell): held commentary and one closing text, bare tool names, the stop's
// note as closing text; approvals as control-bar questions; and an outside
// agent's turn (the protocol SDK's scripted agent) raced against the stop.
#include "control/control_ui.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "agents/manager.h"
#include "control/session.h"
#include "control/state.h"
#include "shell/headless.h"
#include "support/acp_agent.h"
#include "support/manual_clock.h"

namespace {

using namespace std::chrono_literals;
using agents::manager::Approval;
using base::json::Json;
using control::state::Phase;

class ControlUiTest : public ::testing::Test {
 protected:
  void SetUp() override { make_task(); }

  void make_task(std::string server = "tarvik_ab12cd34") {
    control_ = std::make_shared<control::state::Control>(0, clock_);
    session_ = std::make_shared<control::Session>();
    session_->control = control_;
    ui_ = std::make_unique<control::ControlUi>(app_, std::move(server), session_);
    seen_ = app_.events().size();
  }

  // The events every window received since the task was made.
  std::vector<std::string> page() const {
    std::vector<std::string> out;
    auto events = app_.events();
    for (std::size_t i = seen_; i < events.size(); ++i)
      if (events[i].target.empty()) out.push_back(events[i].event + " " + events[i].payload.dump());
    return out;
  }

  // Waits (bounded) for the question on the bar.
  std::optional<control::state::Question> question() {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto status = control_->status();
      if (status.phase == Phase::Asking && status.question) return status.question;
      std::this_thread::sleep_for(2ms);
    }
    return std::nullopt;
  }

  std::shared_ptr<control_test::ManualClock> clock_ = std::make_shared<control_test::ManualClock>();
  shell::HeadlessApp app_;
  std::shared_ptr<control::state::Control> control_;
  std::shared_ptr<control::Session> session_;
  std::unique_ptr<control::ControlUi> ui_;
  std::size_t seen_ = 0;
};

TEST_F(ControlUiTest, ThePageGetsBareToolNamesAndOneClosingText) {
  struct Case {
    const char* what;
    std::string server;
    std::vector<std::pair<std::string, Json>> events;
    std::vector<std::string> page;
    bool failed = false;
  };
  const Json done = nullptr;
  const Case cases[] = {
      {"both prefixes go; other members stay",
       "tarvik_ab12cd34",
       {{"tool-calling", {{"name", "mcp__tarvik_ab12cd34__click"}, {"call_id", "1"}}},
        {"tool-result", {{"name", "tarvik_ab12cd34: screenshot"}, {"success", true}}},
        {"tool-calling", {{"name", "mcp__other__click"}}}},
       {R"(tool-calling {"call_id":"1","name":"click"})",
        R"(tool-result {"name":"screenshot","success":true})",
        R"(tool-calling {"name":"mcp__other__click"})"}},
      {"the hosted model's names stay as they are",
       "",
       {{"tool-calling", {{"name", "mcp____click"}}}},
       {R"(tool-calling {"name":"mcp____click"})"}},
      {"chunks wait for the end and are joined and trimmed",
       "s",
       {{"ai-chunk", " A "}, {"ai-chunk", "and B\n"}, {"ai-chunk", 5}, {"ai-done", done}},
       {R"(ai-chunk "A and B")", "ai-done null"}},
      {"commentary before a tool call is dropped",
       "s",
       {{"ai-chunk", "Let me look."},
        {"tool-calling", {{"name", "s: click"}}},
        {"ai-chunk", "Clicked it."},
        {"ai-error", "It broke."}},
       {R"(tool-calling {"name":"click"})", R"(ai-chunk "Clicked it.")", R"(ai-error "It broke.")"},
       true},
      {"white space alone closes with the end event only",
       "s",
       {{"ai-chunk", " \n "}, {"ai-done", done}},
       {"ai-done null"}},
  };
  for (const Case& c : cases) {
    make_task(c.server);
    for (const auto& [event, payload] : c.events) ui_->emit(event, payload);
    EXPECT_EQ(page(), c.page) << c.what;
    EXPECT_EQ(ui_->failed(), c.failed) << c.what;
  }

  // A stop's summary replaces the agent's last words.
  make_task();
  ui_->emit("ai-chunk", "Almost there");
  ui_->set_summary("Stopped.");
  ui_->emit("ai-chunk", "and more");
  ui_->emit("ai-done", nullptr);
  EXPECT_EQ(page(), (std::vector<std::string>{R"(ai-chunk "Stopped.")", "ai-done null"}));
}

TEST_F(ControlUiTest, ApprovalsAreQuestionsOnTheControlBar) {
  EXPECT_EQ(control::approval_detail(Json{{"x", 10}, {"text", "hi"}, {"list", {1, "a"}}}),
            "list: [1,\"a\"]\ntext: hi\nx: 10");
  EXPECT_EQ(control::approval_detail(Json::array({1})), "");

  // Paused: asked only once the user resumes.
  control_->start();
  control_->pause("Paused");
  Approval approval{.call_id = "q",
                    .tool = "execute",
                    .args = Json{{"x", 10}, {"text", "hi"}},
                    .description = "Codex wants to: Run ls",
                    .risk_level = "high"};
  auto pending = ui_->ask(approval);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(control_->status().question);
  EXPECT_FALSE(pending->wait_for(0ms));
  control_->toggle();
  auto asked = question();
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->title, "Codex wants to: Run ls");
  EXPECT_EQ(asked->detail, "text: hi\nx: 10");
  control_->answer_for(asked->id, true, false);
  EXPECT_EQ(pending->wait_for(10s), true);

  // Unanswered: no, once the bar's time is up.
  auto unanswered = ui_->ask(approval);
  ASSERT_TRUE(question());
  EXPECT_EQ(unanswered->wait_for(20s), false);

  // After the task stopped: no at once, without a question.
  control_->end(Phase::Stopped, "");
  EXPECT_EQ(ui_->ask(approval)->wait_for(5s), false);
  EXPECT_FALSE(control_->status().question);
}

// ---- The outside agent's turn ----

Json ask_modes() {
  return {
      {"modes",
       {{"currentModeId", "default"}, {"availableModes", {{{"id", "default"}, {"name", "Ask"}}}}}}};
}

agents::manager::TurnRequest request_in(const std::filesystem::path& folder) {
  return agents::manager::TurnRequest{.folder = folder,
                                      .message = "Open the file",
                                      .context = std::nullopt,
                                      .screenshot = std::nullopt,
                                      .screen_tools = std::nullopt,
                                      .new_session = true,
                                      .new_context = false};
}

TEST_F(ControlUiTest, AnAgentsTurnReachesThePageAsOneClosingText) {
  make_task("tarvik_ab12cd34");
  control_->start();
  Json options = {{{"kind", "allow_once"}, {"optionId", "yes"}, {"name", "Yes"}},
                  {{"kind", "reject_once"}, {"optionId", "no"}, {"name", "No"}}};
  support::TestAgent agent({{"session_new", ask_modes()},
                            {"prompt",
                             {{"steps",
                               {{{"chunk", "Let me look at the screen."}},
                                {{"update",
                                  {{"sessionUpdate", "tool_call"},
                                   {"toolCallId", "t1"},
                                   {"title", "mcp__tarvik_ab12cd34__click"},
                                   {"rawInput", {{"x", 10}, {"y", 20}}},
                                   {"status", "pending"}}}},
                                {{"permission",
                                  {{"toolCallId", "t1"},
                                   {"title", "mcp__tarvik_ab12cd34__click"},
                                   {"rawInput", {{"x", 10}, {"y", 20}}}}},
                                 {"options", options}},
                                {{"update",
                                  {{"sessionUpdate", "tool_call_update"},
                                   {"toolCallId", "t1"},
                                   {"status", "completed"}}}},
                                {{"chunk", "  I clicked "}},
                                {{"chunk", "the button.\n"}}}}}}});
  agents::manager::AgentManager manager;
  auto turn = std::async(std::launch::async, [&] {
    return control::run_agent(manager, *ui_, agent.spec(), request_in(agent.folder()), *control_);
  });
  auto asked = question();
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->detail, "x: 10\ny: 20");
  control_->answer_for(asked->id, true, false);
  ASSERT_EQ(turn.wait_for(30s), std::future_status::ready);
  auto outcome = turn.get();
  manager.shutdown();

  ASSERT_TRUE(outcome);
  auto events = page();
  ASSERT_EQ(events.size(), 4u) << ::testing::PrintToString(events);
  EXPECT_EQ(
      events[0],
      R"(tool-calling {"args":{"x":10,"y":20},"call_id":"t1","name":"click","risk":"review"})");
  EXPECT_TRUE(events[1].starts_with("tool-result ")) << events[1];
  EXPECT_NE(events[1].find(R"("name":"click")"), std::string::npos) << events[1];
  EXPECT_EQ(events[2], R"(ai-chunk "I clicked the button.")");
  EXPECT_EQ(events[3], "ai-done null");
  EXPECT_FALSE(ui_->failed());
  EXPECT_EQ(agent.events("permission-answer").at(0)["answer"].dump(),
            R"({"outcome":{"optionId":"yes","outcome":"selected"}})");
  EXPECT_EQ(agent.invalid(), std::vector<std::string>{});
}

TEST_F(ControlUiTest, AStopWindsTheTurnDownOnceWithTheStopsNote) {
  struct Case {
    std::string note;
    std::string closing;
    bool before_the_turn = false;  // the task stopped before the turn began
  };
  const Case cases[] = {
      {"", "Stopped."},
      {"The task used its 60 actions.", "The task used its 60 actions."},
      {"", "Stopped.", true},
  };
  for (const Case& c : cases) {
    make_task();
    control_->start();
    if (c.before_the_turn) control_->end(Phase::Stopped, c.note);
    support::TestAgent agent(
        {{"session_new", ask_modes()},
         {"prompt", {{"steps", {{{"chunk", "Working on it"}}, {{"wait_cancel", true}}}}}}});
    agents::manager::AgentManager manager;
    auto turn = std::async(std::launch::async, [&] {
      return control::run_agent(manager, *ui_, agent.spec(), request_in(agent.folder()), *control_);
    });
    if (!c.before_the_turn) {
      // Stop once the agent is at work (its commentary is held, so ask its
      // log).
      auto deadline = std::chrono::steady_clock::now() + 20s;
      auto prompted = [&] {
        auto methods = agent.methods();
        return std::find(methods.begin(), methods.end(), "session/prompt") != methods.end();
      };
      while (!prompted() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
      ASSERT_TRUE(prompted());
      control_->end(Phase::Stopped, c.note);
    }
    ASSERT_EQ(turn.wait_for(20s), std::future_status::ready);
    turn.get();
    manager.shutdown();

    EXPECT_EQ(page(),
              (std::vector<std::string>{"ai-chunk " + Json(c.closing).dump(), "ai-done null"}))
        << c.closing;
    auto methods = agent.methods();
    EXPECT_LE(std::count(methods.begin(), methods.end(), "session/cancel"), 1) << c.closing;
    if (!c.before_the_turn) {
      EXPECT_EQ(std::count(methods.begin(), methods.end(), "session/cancel"), 1) << c.closing;
    }
  }
}

}  // namespace
