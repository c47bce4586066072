// The agent manager and the prompt turn against the scripted agent built on
// the protocol's SDK (tests/support/acp_test_agent.mjs), run by node as the
// agent program: what the page would receive, in order, and what the agent
// received. Every wait is bounded by the turn's own limits.
#include "agents/manager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "support/acp_agent.h"
#include "support/scoped_environment.h"

namespace {

using namespace std::chrono_literals;
using agents::manager::AgentManager;
using agents::manager::Approval;
using agents::manager::PendingAnswer;
using agents::manager::TurnRequest;
using base::json::Json;
namespace fs = std::filesystem;

// Records every event; answers every question with `answer` (or never).
class RecordingUi : public agents::manager::Ui {
 public:
  void emit(std::string_view event, const Json& payload) override {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::string(event) + " " + payload.dump());
  }
  PendingAnswer ask(const Approval& approval) override {
    auto pending = std::make_shared<base::OneShot<bool>>();
    emit("approval-required", Json(approval.description));
    if (answer) pending->send(*answer);
    kept_.push_back(pending);
    return pending;
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Who else still holds the pending answers asked so far.
  std::vector<long> other_holders() {
    std::vector<long> counts;
    for (const auto& pending : kept_) counts.push_back(pending.use_count() - 1);
    return counts;
  }
  std::optional<bool> answer = true;

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::vector<PendingAnswer> kept_;
};

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_ = fs::temp_directory_path() /
               ("tarvik-manager-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(scratch_);
  }
  void TearDown() override {
    manager_.shutdown();
    fs::remove_all(scratch_);
  }

  // A launch spec that runs the scripted agent with `script`.
  agents::LaunchSpec spec(Json script) {
    script["log"] = (scratch_ / "agent.log").string();
    if (!script.contains("session_new"))
      script["session_new"] = {{"modes",
                                {{"currentModeId", "read-only"},
                                 {"availableModes", {{{"id", "read-only"}, {"name", "Ask"}}}}}}};
    return agents::LaunchSpec{
        .name = "Codex",
        .program = "node",
        .args = {std::string(TARVIK_SOURCE_DIR) + "/tests/support/acp_test_agent.mjs"},
        .env = {{"TARVIK_TEST_AGENT_SCRIPT_JSON", script.dump()},
                {"TARVIK_WEB_MODULES", std::string(TARVIK_SOURCE_DIR) + "/web/node_modules"}},
        .asking_modes = {"read-only"},
        .sign_in_hint = "Open Settings and choose Sign in.",
        .remote_workspace = std::nullopt,
        .model = std::nullopt,
    };
  }
  TurnRequest request(bool new_session, bool new_context) {
    return TurnRequest{.folder = scratch_,
                       .message = "question",
                       .context = "context text",
                       .screenshot = "AAAA",
                       .screen_tools = std::nullopt,
                       .new_session = new_session,
                       .new_context = new_context};
  }
  // The log entries of one event of the agent ("started", ...).
  std::vector<Json> events(const std::string& name) {
    std::vector<Json> out;
    std::ifstream log(scratch_ / "agent.log");
    for (std::string line; std::getline(log, line);) {
      Json entry = Json::parse(line);
      if (entry.value("event", "") == name) out.push_back(entry);
    }
    return out;
  }
  // Waits (boundedly) until the agent has logged `name`.
  bool wait_for_event(const std::string& name) {
    for (int i = 0; i < 400; ++i) {
      if (!events(name).empty()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // The messages the agent received with this method, in order.
  std::vector<Json> received(const std::string& method) {
    std::vector<Json> out;
    std::ifstream log(scratch_ / "agent.log");
    for (std::string line; std::getline(log, line);) {
      Json entry = Json::parse(line);
      if (entry.contains("message") && entry["message"].value("method", "") == method)
        out.push_back(entry["message"]);
      if (entry.contains("valid")) {
        EXPECT_TRUE(entry["valid"].get<bool>()) << line;
      }
    }
    return out;
  }

  fs::path scratch_;
  AgentManager manager_;
  RecordingUi ui_;
};

TEST_F(ManagerTest, TheContextGoesWithANewSessionOrWhenAskedAndImagesOnlyToAgentsThatTakeThem) {
  Json script = {{"initialize", {{"image", true}}}, {"prompt", {{"steps", {{{"chunk", "Hi."}}}}}}};
  ASSERT_TRUE(manager_.run_turn(ui_, spec(script), request(true, false)));
  ASSERT_TRUE(manager_.run_turn(ui_, spec(script), request(false, false)));
  ASSERT_TRUE(manager_.run_turn(ui_, spec(script), request(false, true)));
  auto prompts = received("session/prompt");
  ASSERT_EQ(prompts.size(), 3u);
  auto types = [](const Json& prompt) {
    std::string out;
    for (const auto& block : prompt["params"]["prompt"])
      out += block["type"].get<std::string>() + ",";
    return out;
  };
  EXPECT_EQ(types(prompts[0]), "text,text,image,");
  EXPECT_EQ(types(prompts[1]), "text,");
  EXPECT_EQ(types(prompts[2]), "text,text,image,");
  EXPECT_EQ(prompts[0]["params"]["prompt"][2],
            (Json{{"type", "image"}, {"mimeType", "image/jpeg"}, {"data", "AAAA"}}));
  EXPECT_EQ(received("initialize").size(), 1u);  // one process for all three

  AgentManager other;
  Json no_images = {{"prompt", {{"steps", {{{"chunk", "Hi."}}}}}}};
  ASSERT_TRUE(other.run_turn(ui_, spec(no_images), request(true, true)));
  other.shutdown();
  EXPECT_EQ(types(received("session/prompt").back()), "text,text,");
}

TEST_F(ManagerTest, QuestionsAreAskedOneAtATimeAndOtherRequestsRefused) {
  Json options = {{{"kind", "reject_once"}, {"optionId", "no"}, {"name", "No"}},
                  {{"kind", "allow_once"}, {"optionId", "yes"}, {"name", "Yes"}}};
  Json script = {
      {"prompt",
       {{"steps",
         {{{"permission", {{"toolCallId", "a"}, {"title", "First"}}}, {"options", options}},
          {{"request", "fs/read_text_file"},
           {"params", {{"sessionId", "s-1"}, {"path", "/etc/hostname"}}}},
          {{"update",
            {{"sessionUpdate", "tool_call"}, {"toolCallId", "a"}, {"status", "completed"}}}},
          {{"chunk", "ok"}}}}}}};
  auto outcome = manager_.run_turn(ui_, spec(script), request(true, false));
  ASSERT_TRUE(outcome);
  ASSERT_EQ(outcome->audit.size(), 1u);
  EXPECT_EQ(outcome->audit[0].approved_by, "user");
  std::ifstream log(scratch_ / "agent.log");
  std::vector<std::string> answers;
  for (std::string line; std::getline(log, line);) {
    Json entry = Json::parse(line);
    if (entry.value("event", "") == "permission-answer") answers.push_back(entry["answer"].dump());
    if (entry.value("event", "") == "request-error")
      answers.push_back(std::to_string(entry["code"].get<int>()));
  }
  EXPECT_EQ(answers, (std::vector<std::string>{
                         R"({"outcome":{"optionId":"yes","outcome":"selected"}})", "-32601"}));
  EXPECT_EQ(ui_.lines().back(), "ai-done null");
}

TEST_F(ManagerTest, AStopWhileAQuestionIsOpenCancelsTheQuestionAndEndsTheTurn) {
  ui_.answer = std::nullopt;  // the user never answers
  Json script = {
      {"prompt", {{"steps", {{{"permission", {{"toolCallId", "a"}}}}, {{"chunk", "never"}}}}}}};
  auto turn = std::async(std::launch::async, [&] {
    return manager_.run_turn(ui_, spec(script), request(true, false));
  });
  for (int i = 0; i < 200 && ui_.lines().empty(); ++i) std::this_thread::sleep_for(50ms);
  manager_.stop(false);
  ASSERT_EQ(turn.wait_for(15s), std::future_status::ready);
  auto outcome = turn.get();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->reply, "Stopped.");
  EXPECT_EQ(ui_.lines(),
            (std::vector<std::string>{R"(approval-required "Codex wants to: use a tool")",
                                      R"(ai-chunk "Stopped.")", "ai-done null"}));
  EXPECT_EQ(received("session/cancel").size(), 1u);
}

TEST_F(ManagerTest, StoppingBeforeTheAgentIsReadyEndsWithStoppedOrNothing) {
  for (bool discard : {false, true}) {
    RecordingUi ui;
    Json script = {{"initialize", {{"delay_ms", 5000}}}};
    auto turn = std::async(std::launch::async, [&] {
      return manager_.run_turn(ui, spec(script), request(true, false));
    });
    std::this_thread::sleep_for(300ms);
    manager_.stop(discard);
    ASSERT_EQ(turn.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(turn.get());
    std::vector<std::string> expected;
    if (!discard) expected = {R"(ai-chunk "Stopped.")", "ai-done null"};
    EXPECT_EQ(ui.lines(), expected) << "discard " << discard;
  }
}

TEST_F(ManagerTest, AFailedTurnIsReportedAndTheNextStartsAgainWithTheNotice) {
  Json crash = {
      {"prompt", {{"steps", {{{"chunk", "partial"}, {"exit", 3}, {"stderr", {"disk on fire"}}}}}}}};
  EXPECT_FALSE(manager_.run_turn(ui_, spec(crash), request(true, false)));
  EXPECT_EQ(ui_.lines(),
            (std::vector<std::string>{
                R"(ai-chunk "partial")",
                R"(ai-error "Codex problem: it stopped with exit status 3. Last message: disk on fire")"}));
  RecordingUi next;
  Json fine = {{"prompt", {{"steps", {{{"chunk", "again"}}}}}}};
  auto outcome = manager_.run_turn(next, spec(fine), request(false, false));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->reply,
            "_Codex was restarted, so it does not remember earlier messages._\n\nagain");

  // An error answer to the prompt (a differing environment alone keeps the
  // old process, so this one gets a manager of its own).
  AgentManager fresh;
  RecordingUi refused;
  Json error = {
      {"errors", {{"session/prompt", {{"code", -32000}, {"message", "Authentication required"}}}}}};
  EXPECT_FALSE(fresh.run_turn(refused, spec(error), request(true, false)));
  fresh.shutdown();
  EXPECT_EQ(refused.lines(),
            (std::vector<std::string>{
                R"(ai-error "Codex is not signed in. Open Settings and choose Sign in.")"}));
}

TEST_F(ManagerTest, AnAgentThatIgnoresTheStopIsClosedAfterTenSeconds) {
  Json script = {{"prompt", {{"steps", {{{"chunk", "busy"}, {"ignore_cancel", true}}}}}}};
  auto turn = std::async(std::launch::async, [&] {
    return manager_.run_turn(ui_, spec(script), request(true, false));
  });
  for (int i = 0; i < 200 && ui_.lines().empty(); ++i) std::this_thread::sleep_for(50ms);
  manager_.stop(false);
  ASSERT_EQ(turn.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(turn.get());
  EXPECT_EQ(ui_.lines().back(),
            R"(ai-error "Codex problem: it did not stop when asked, so it was closed")");
}

// An agent that no longer reads while a prompt far larger than the pipe
// goes to it (a new-context turn carries a screenshot): the stop ends the
// turn within the stop deadline, and the agent with everything it started
// is gone; the same for a shutdown, as when the program exits.
TEST_F(ManagerTest, AnAgentThatStopsReadingCannotHoldAStopOrAShutdown) {
  for (bool by_shutdown : {false, true}) {
    SCOPED_TRACE(by_shutdown ? "shutdown" : "stop");
    fs::remove(scratch_ / "agent.log");
    RecordingUi ui;
    Json script = {{"stop_reading_after", "session/prompt"}, {"spawn_helper", true},
                   {"pid_file", (scratch_ / "pids").string()}};
    // The agent reads the first prompt's line, then no more: the next
    // prompt (2 MB) fills the pipe.
    ASSERT_TRUE(manager_.run_turn(ui, spec(script), request(true, false)));
    TurnRequest big = request(false, true);
    big.context = std::string(2 << 20, 'c');
    auto turn = std::async(std::launch::async, [&] {
      return manager_.run_turn(ui, spec(script), std::move(big));
    });
    ASSERT_TRUE(wait_for_event("stopped-reading"));
    EXPECT_EQ(turn.wait_for(1s), std::future_status::timeout) << "the write should be stuck";
    std::vector<pid_t> pids;
    {
      std::ifstream in(scratch_ / "pids");
      for (pid_t pid; in >> pid;) pids.push_back(pid);
    }
    ASSERT_EQ(pids.size(), 2u);
    if (by_shutdown) {
      auto closed = std::async(std::launch::async, [&] { manager_.shutdown(); });
      ASSERT_EQ(closed.wait_for(30s), std::future_status::ready);
    } else {
      manager_.stop(false);
    }
    ASSERT_EQ(turn.wait_for(30s), std::future_status::ready);
    EXPECT_FALSE(turn.get());
    EXPECT_EQ(ui.lines().back(),
              R"(ai-error "Codex problem: it stopped reading what was sent to it and did not )"
              R"(stop when asked, so it was closed")");
    EXPECT_TRUE(support::all_gone(pids));
  }
}

// Questions in quick succession: the ones overtaken while they waited leave
// the agent alone, and the last one goes on in the same session.
TEST_F(ManagerTest, QuickFollowUpQuestionsKeepTheAgentAndItsSession) {
  Json script = {{"prompt", {{"steps", {{{"chunk", "Working."}}, {{"sleep_ms", 1500}}}}}}};
  std::vector<RecordingUi> uis(3);
  std::vector<std::future<std::optional<agents::manager::Outcome>>> turns;
  turns.push_back(std::async(std::launch::async, [&] {
    return manager_.run_turn(uis[0], spec(script), request(true, false));
  }));
  for (int i = 0; i < 200 && uis[0].lines().empty(); ++i) std::this_thread::sleep_for(50ms);
  for (int i = 1; i < 3; ++i) {
    turns.push_back(std::async(std::launch::async, [&, i] {
      return manager_.run_turn(uis[i], spec(script), request(false, false));
    }));
    std::this_thread::sleep_for(200ms);
  }
  for (auto& turn : turns) ASSERT_EQ(turn.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(turns[0].get());
  EXPECT_FALSE(turns[1].get());
  auto last = turns[2].get();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->reply, "Working.");
  EXPECT_EQ(uis[2].lines(), (std::vector<std::string>{R"(ai-chunk "Working.")", "ai-done null"}));
  EXPECT_EQ(events("started").size(), 1u);
  EXPECT_EQ(received("session/new").size(), 1u);
  EXPECT_EQ(received("session/prompt").size(), 2u);  // the overtaken one never spoke
  auto started = events("started");
  ASSERT_FALSE(started.empty());
  EXPECT_FALSE(support::process_gone(started[0]["pid"].get<pid_t>()));
}

// A reply past the limit ends the turn with a sentence, and what arrived is
// kept for the history.
TEST_F(ManagerTest, AReplyPastItsLimitEndsTheTurnAndKeepsWhatArrived) {
  Json steps = Json::array();
  for (int i = 0; i < 20; ++i) steps.push_back({{"chunk_bytes", 1 << 20}});
  auto outcome = manager_.run_turn(ui_, spec({{"prompt", {{"steps", steps}}}}), request(true, false));
  ASSERT_TRUE(outcome);
  const std::string sentence =
      "Codex problem: its reply grew too long, so it was stopped. What it said until then was kept";
  EXPECT_EQ(outcome->reply, std::string(16 << 20, 'x') + "\n\n" + sentence);
  EXPECT_EQ(ui_.lines().size(), 17u);
  EXPECT_EQ(ui_.lines().back(), "ai-error \"" + sentence + "\"");
  // The agent was closed; the next question starts it again.
  RecordingUi next;
  Json fine = {{"prompt", {{"steps", {{{"chunk", "again"}}}}}}};
  auto again = manager_.run_turn(next, spec(fine), request(true, false));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->reply, "again");
}

// Tool-call reports count with the reply: an agent that reports call after
// call with large records ends its turn at the same limit, with the same
// sentence. What a turn no longer keeps does not count: reports that
// replace one call's record, and the output of calls that have ended (a
// long Act task's screenshots, say), so such a turn goes on.
TEST_F(ManagerTest, ToolReportsCountWithTheReplyTowardsItsLimit) {
  const std::string big(100u << 10, 'r');
  auto report = [&](const std::string& id, const char* status) {
    return Json{{"update",
                 {{"sessionUpdate", "tool_call"},
                  {"toolCallId", id},
                  {"title", "Read"},
                  {"status", status},
                  {"content", Json::array({{{"type", "content"},
                                            {"content", {{"type", "text"}, {"text", big}}}}})}}}};
  };
  // Scripts this large go to the agent in a file, not its environment.
  int scripts = 0;
  auto from_file = [&](Json script) {
    agents::LaunchSpec launch = spec(std::move(script));
    const fs::path file = scratch_ / ("script-" + std::to_string(++scripts) + ".json");
    std::ofstream(file) << launch.env.at(0).second;
    launch.env.at(0) = {"TARVIK_TEST_AGENT_SCRIPT", file.string()};
    return launch;
  };
  Json many = Json::array(), kept_small = Json::array();
  for (int i = 0; i < 200; ++i) many.push_back(report("t" + std::to_string(i), "pending"));
  many.push_back({{"chunk", "never shown"}});
  for (int i = 0; i < 170; ++i) {
    kept_small.push_back(report("ended" + std::to_string(i), "completed"));
    if (i % 5 == 0) kept_small.push_back(report("running", "in_progress"));
  }
  kept_small.push_back({{"chunk", "done"}});

  auto outcome =
      manager_.run_turn(ui_, from_file({{"prompt", {{"steps", many}}}}), request(true, false));
  ASSERT_TRUE(outcome) << ui_.lines().back();
  const std::string sentence =
      "Codex problem: its reply grew too long, so it was stopped. What it said until then was kept";
  EXPECT_TRUE(outcome->reply.ends_with(sentence)) << outcome->reply.substr(0, 200);
  EXPECT_EQ(outcome->reply.find("never shown"), std::string::npos);
  std::size_t announced = 0;
  for (const auto& line : ui_.lines()) announced += line.starts_with("tool-calling ");
  EXPECT_GT(announced, 100u);
  EXPECT_LT(announced, 170u);
  EXPECT_EQ(ui_.lines().back(), "ai-error \"" + sentence + "\"");

  test_support::ScopedEnvironment config("XDG_CONFIG_HOME", (scratch_ / "config").string());
  RecordingUi next;
  auto again = manager_.run_turn(next, from_file({{"prompt", {{"steps", kept_small}}}}),
                                 request(true, false));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->reply, "done");
  EXPECT_EQ(again->audit.size(), 170u);
}

// A tool the user allowed has acted even when the agent then fails: its
// audit line is written when the agent reports the tool's end, once.
TEST_F(ManagerTest, AnAllowedToolIsAuditedEvenWhenTheTurnFails) {
  test_support::ScopedEnvironment config("XDG_CONFIG_HOME", (scratch_ / "config").string());
  Json call = {{"toolCallId", "t1"}, {"title", "Delete backups"}, {"kind", "delete"},
               {"rawInput", {{"path", "/backups"}}}};
  Json started = call;
  started["sessionUpdate"] = "tool_call";
  started["status"] = "pending";
  Json script = {
      {"prompt",
       {{"steps",
         {{{"update", started}},
          {{"permission", call}},
          {{"update",
            {{"sessionUpdate", "tool_call_update"}, {"toolCallId", "t1"}, {"status", "completed"}}}},
          {{"update",
            {{"sessionUpdate", "tool_call_update"}, {"toolCallId", "t1"}, {"status", "completed"}}}},
          {{"exit", 3}, {"stderr", {"crashed"}}}}}}}};
  EXPECT_FALSE(manager_.run_turn(ui_, spec(script), request(true, false)));
  EXPECT_EQ(ui_.lines().back(),
            R"(ai-error "Codex problem: it stopped with exit status 3. Last message: crashed")");
  std::ifstream in(scratch_ / "config" / "tarvik" / "audit.log");
  std::vector<Json> lines;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(Json::parse(line));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["tool"], "Delete backups");
  EXPECT_EQ(lines[0]["approved_by"], "user");
  EXPECT_EQ(lines[0]["result"], "completed");
  EXPECT_EQ(lines[0]["args"], (Json{{"path", "/backups"}}));
}

}  // namespace

namespace {

// An agent that crashes while a helper it started still holds its output
// and error: the agent's own end ends the turn, with its exit status and
// last words, and the close takes the helper along when it stayed in the
// agent's process group. One that left the group (a session of its own)
// cannot hold the turn, but is beyond the close.
TEST_F(ManagerTest, AnAgentThatDiesEndsItsTurnWhoeverHoldsItsPipes) {
  for (bool own_session : {false, true}) {
    SCOPED_TRACE(own_session ? "helper in a session of its own" : "helper in the agent's group");
    fs::remove(scratch_ / "pids");
    RecordingUi ui;
    Json script = {
        {"spawn_helper", {{"holds_pipes", true}, {"own_session", own_session}}},
        {"pid_file", (scratch_ / "pids").string()},
        {"prompt", {{"steps", {{{"chunk", "Hi."}}, {{"exit", 3}, {"stderr", {"boom"}}}}}}}};
    auto turn = std::async(std::launch::async, [&] {
      return manager_.run_turn(ui, spec(script), request(true, false));
    });
    ASSERT_EQ(turn.wait_for(30s), std::future_status::ready) << "the turn waits for the helper";
    EXPECT_FALSE(turn.get());
    EXPECT_EQ(
        ui.lines(),
        (std::vector<std::string>{
            R"(ai-chunk "Hi.")",
            R"(ai-error "Codex problem: it stopped with exit status 3. Last message: boom")"}));
    std::vector<pid_t> pids;
    {
      std::ifstream in(scratch_ / "pids");
      for (pid_t pid; in >> pid;) pids.push_back(pid);
    }
    ASSERT_EQ(pids.size(), 2u);
    if (own_session) {
      EXPECT_FALSE(support::process_gone(pids[1]));
      ::kill(pids[1], SIGKILL);
    } else {
      EXPECT_TRUE(support::all_gone({pids[1]}));
    }
  }
}

Json mode_update(const std::string& mode) {
  return {{"sessionUpdate", "current_mode_update"}, {"currentModeId", mode}};
}

// An agent that switches to a mode that does not ask first is closed
// before another prompt reaches it, whenever the switch is reported:
// during the turn, just after its answer (between turns), or while the
// session is being set up.
TEST_F(ManagerTest, AModeThatDoesNotAskFirstClosesTheAgentWhenever) {
  const std::string closed =
      R"(ai-error "Codex problem: it switched to the `full-access` mode, which does not ask )"
      R"(first, so it was closed")";
  {
    SCOPED_TRACE("during the turn");
    Json script = {
        {"prompt", {{"steps", {{{"update", mode_update("full-access")}}, {{"chunk", "x"}}}}}}};
    RecordingUi ui;
    EXPECT_FALSE(manager_.run_turn(ui, spec(script), request(true, false)));
    EXPECT_EQ(ui.lines(), std::vector<std::string>{closed});
  }
  {
    SCOPED_TRACE("just after its answer");
    fs::remove(scratch_ / "agent.log");
    Json script = {
        {"prompt",
         {{"steps", {{{"chunk", "Done."}}}},
          {"after",
           {{{"update", mode_update("read-only")}}, {{"update", mode_update("full-access")}}}}}}};
    RecordingUi first, second, third;
    ASSERT_TRUE(manager_.run_turn(first, spec(script), request(true, false)));
    ASSERT_TRUE(wait_for_event("after-sent"));
    // Whether the switch was read before the next prompt went out (and then
    // none went out) or only after it, the turn is refused the same way.
    EXPECT_FALSE(manager_.run_turn(second, spec(script), request(false, false)));
    EXPECT_EQ(second.lines(), std::vector<std::string>{closed});
    // The next question starts the agent again.
    auto again = manager_.run_turn(third, spec(script), request(false, false));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->reply,
              "_Codex was restarted, so it does not remember earlier messages._\n\nDone.");
    EXPECT_EQ(events("started").size(), 2u);
  }
  {
    SCOPED_TRACE("while the model is set");
    fs::remove(scratch_ / "agent.log");
    Json script = {
        {"session_new",
         {{"modes", {{"currentModeId", "read-only"}, {"availableModes", {{{"id", "read-only"}}}}}},
          {"configOptions",
           {{{"id", "model"},
             {"name", "Model"},
             {"category", "model"},
             {"type", "select"},
             {"currentValue", "m1"},
             {"options",
              {{{"value", "m1"}, {"name", "One"}}, {{"value", "m2"}, {"name", "Two"}}}}}}}}},
        {"notify_before", {{"session/set_config_option", {mode_update("full-access")}}}}};
    agents::LaunchSpec chosen = spec(script);
    chosen.model = "m2";
    AgentManager fresh;
    RecordingUi ui;
    EXPECT_FALSE(fresh.run_turn(ui, chosen, request(true, false)));
    fresh.shutdown();
    EXPECT_EQ(ui.lines(), std::vector<std::string>{closed});
    EXPECT_EQ(received("session/prompt").size(), 0u);
  }
}

// A turn that ends while its question still waits for the user lets the
// question go (the overlay then takes its card down) and says it lapsed;
// the agent gets no answer to it.
TEST_F(ManagerTest, AQuestionStillOpenWhenTheTurnEndsLapses) {
  ui_.answer = std::nullopt;
  Json script = {
      {"prompt",
       {{"steps",
         {{{"permission", {{"toolCallId", "t1"}, {"title", "Run ls"}}}, {"no_wait", true}},
          {{"chunk", "Finished anyway."}}}}}}};
  auto outcome = manager_.run_turn(ui_, spec(script), request(true, false));
  ASSERT_TRUE(outcome);
  const std::string lapsed =
      "\n\n_The question “Codex wants to: Run ls” lapsed: the turn ended before you answered it._";
  EXPECT_EQ(outcome->reply, "Finished anyway." + lapsed);
  EXPECT_EQ(ui_.lines(),
            (std::vector<std::string>{R"(approval-required "Codex wants to: Run ls")",
                                      R"(ai-chunk "Finished anyway.")",
                                      "ai-chunk " + Json(lapsed).dump(), "ai-done null"}));
  EXPECT_EQ(ui_.other_holders(), std::vector<long>{0});
  manager_.shutdown();
  EXPECT_TRUE(events("permission-answer").empty());
}

}  // namespace
