// A turn with Hermes on a server: the agent manager runs the scripted agent
// as `hermes acp` through `ssh` to a real sshd on 127.0.0.1, with a question
// answered on the way, and closes it at shutdown like a local agent.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "agents/launch.h"
#include "agents/manager.h"
#include "support/acp_agent.h"
#include "support/scoped_environment.h"
#include "support/sshd_fixture.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

class AllowingUi : public agents::manager::Ui {
 public:
  void emit(std::string_view event, const Json& payload) override {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::string(event) + " " + payload.dump());
  }
  agents::manager::PendingAnswer ask(const agents::manager::Approval& approval) override {
    emit("approval-required", Json(approval.description));
    auto answer = std::make_shared<base::OneShot<bool>>();
    answer->send(true);
    return answer;
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST(RemoteHermesTurn, RunsLikeALocalAgentThroughSsh) {
  test_support::SshdFixture server;
  ASSERT_TRUE(server.running()) << server.problem();
  std::string user = server.authorize_self();
  fs::path config = server.folder() / "config";
  fs::create_directories(config / "tarvik");
  std::ofstream(config / "tarvik/known_hosts") << server.known_hosts_line() << "\n";
  test_support::ScopedEnvironment config_env("XDG_CONFIG_HOME", config.native());

  support::TestAgent agent(Json{
      {"prompt",
       {{"steps",
         {{{"chunk", "Remote."}},
          {{"update", {{"sessionUpdate", "tool_call"}, {"toolCallId", "r1"}, {"title", "List"}}}},
          {{"permission", {{"toolCallId", "r1"}, {"title", "List"}}}},
          {{"update",
            {{"sessionUpdate", "tool_call_update"},
             {"toolCallId", "r1"},
             {"status", "completed"}}}}}}}}});
  config::AppConfig settings = config::builtin();
  settings.agent = "hermes";
  settings.hermes_remote = true;
  settings.remote = {.host = "127.0.0.1",
                     .port = server.port(),
                     .user = user,
                     .key_path = server.client_key().native(),
                     .command = agent.stand_in(agent.folder() / "bin", "hermes").native(),
                     .folder = "/srv/tarvik-workspace"};
  auto spec = agents::launch_spec(agents::Kind::kHermes, settings);
  ASSERT_TRUE(spec) << spec.error();

  agents::manager::AgentManager manager;
  AllowingUi ui;
  agents::manager::TurnRequest request{.folder = server.folder(),
                                       .message = "hello",
                                       .context = "context",
                                       .screenshot = std::nullopt,
                                       .screen_tools = std::nullopt,
                                       .new_session = true,
                                       .new_context = false};
  auto outcome = manager.run_turn(ui, *spec, request);
  ASSERT_TRUE(outcome) << testing::PrintToString(ui.lines());
  EXPECT_EQ(outcome->reply, "Remote.");
  ASSERT_EQ(outcome->audit.size(), 1u);
  EXPECT_EQ(outcome->audit[0].approved_by, "user");
  EXPECT_EQ(ui.lines().at(2), R"(approval-required "Hermes wants to: List")");
  EXPECT_EQ(ui.lines().back(), "ai-done null");
  EXPECT_EQ(agent.received().at(1)["params"]["cwd"], "/srv/tarvik-workspace");
  EXPECT_EQ(agent.invalid(), std::vector<std::string>{});

  std::vector<pid_t> pids = agent.pids();
  ASSERT_FALSE(pids.empty());
  manager.shutdown();
  EXPECT_TRUE(support::all_gone({pids.front()}, std::chrono::seconds(10)));
}

// Hermes crashes on the server while a helper it started holds its output
// open there: the turn still ends at once with Hermes's exit status and
// last words, and the helper does not outlive it.
TEST(RemoteHermesTurn, AHermesThatDiesOnTheServerEndsTheTurnWhateverItLeftRunning) {
  test_support::SshdFixture server;
  ASSERT_TRUE(server.running()) << server.problem();
  std::string user = server.authorize_self();
  fs::path config = server.folder() / "config";
  fs::create_directories(config / "tarvik");
  std::ofstream(config / "tarvik/known_hosts") << server.known_hosts_line() << "\n";
  test_support::ScopedEnvironment config_env("XDG_CONFIG_HOME", config.native());

  support::TestAgent agent(
      Json{{"spawn_helper", {{"holds_pipes", true}}},
           {"prompt", {{"steps", {{{"chunk", "Hi."}}, {{"exit", 3}, {"stderr", {"boom"}}}}}}}});
  config::AppConfig settings = config::builtin();
  settings.agent = "hermes";
  settings.hermes_remote = true;
  settings.remote = {.host = "127.0.0.1",
                     .port = server.port(),
                     .user = user,
                     .key_path = server.client_key().native(),
                     .command = agent.stand_in(agent.folder() / "bin", "hermes").native(),
                     .folder = "/srv/tarvik-workspace"};
  auto spec = agents::launch_spec(agents::Kind::kHermes, settings);
  ASSERT_TRUE(spec) << spec.error();

  agents::manager::AgentManager manager;
  AllowingUi ui;
  agents::manager::TurnRequest request{
      .folder = server.folder(), .message = "hello", .new_session = true};
  auto turn = std::async(std::launch::async, [&] { return manager.run_turn(ui, *spec, request); });
  ASSERT_EQ(turn.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "the turn waits for what Hermes left running";
  EXPECT_FALSE(turn.get());
  EXPECT_EQ(
      ui.lines(),
      (std::vector<std::string>{
          R"(ai-chunk "Hi.")",
          R"(ai-error "Hermes problem: it stopped with exit status 3. Last message: boom")"}));
  std::vector<pid_t> pids = agent.pids();
  ASSERT_EQ(pids.size(), 2u);
  EXPECT_TRUE(support::all_gone(pids, std::chrono::seconds(10)));
  manager.shutdown();
}

}  // namespace
