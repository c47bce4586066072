// Hermes on a server, end to end: the launch spec's `ssh` command line logs
// in to a real sshd on 127.0.0.1 and runs the scripted agent there as
// `hermes acp`; the handshake, the session in the remote workspace and the
// model list go through it, and a server whose key is not the trusted one is
// refused before anything runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "agents/failures.h"
#include "agents/launch.h"
#include "agents/models.h"
#include "support/acp_agent.h"
#include "support/scoped_environment.h"
#include "support/sshd_fixture.h"

namespace {

namespace fs = std::filesystem;
using agents::Kind;
using Json = nlohmann::json;
using support::TestAgent;
using testing::ElementsAre;

class RemoteHermes : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.running()) << server_.problem();
    fs::create_directories(config_ / "tarvik");
    trust(server_.known_hosts_line());
    settings_ = config::builtin();
    settings_.agent = "hermes";
    settings_.hermes_remote = true;
    settings_.remote = {.host = "127.0.0.1",
                        .port = server_.port(),
                        .user = user_,
                        .key_path = server_.client_key().native(),
                        .command = agent_.stand_in(agent_.folder() / "bin", "hermes").native(),
                        .folder = "/srv/tarvik-workspace"};
    settings_.agent_models = {{"hermes", "h-2"}};
  }
  void trust(const std::string& line) {
    std::ofstream(config_ / "tarvik/known_hosts") << line << "\n";
  }

  TestAgent agent_{Json{{"session_new",
                         {{"models",
                           {{"currentModelId", "h-1"},
                            {"availableModels", {{{"modelId", "h-1"}}, {{"modelId", "h-2"}}}}}}}}}};
  test_support::SshdFixture server_;
  std::string user_ = server_.authorize_self();
  fs::path config_ = server_.folder() / "config";
  test_support::ScopedEnvironment config_env_{"XDG_CONFIG_HOME", config_.native()};
  config::AppConfig settings_;
};

TEST_F(RemoteHermes, RunsTheAgentOnTheServerThroughSsh) {
  auto spec = agents::launch_spec(Kind::kHermes, settings_);
  ASSERT_TRUE(spec) << spec.error();
  EXPECT_EQ(spec->program, "/usr/bin/ssh");

  auto hello = agents::manager::probe(*spec, fs::path("/local/folder/unused"));
  ASSERT_TRUE(hello) << agents::manager::explain(*spec, hello.error());
  EXPECT_EQ((*hello)["protocolVersion"], 1);
  EXPECT_THAT(agent_.methods(), ElementsAre("initialize", "session/new"));
  EXPECT_EQ(agent_.received().at(1)["params"]["cwd"], "/srv/tarvik-workspace");
  EXPECT_EQ(agent_.events("started").at(0)["argv"], nlohmann::json::array({"acp"}));
  EXPECT_EQ(agent_.invalid(), std::vector<std::string>{});

  auto models = agents::models(Kind::kHermes, settings_);
  ASSERT_TRUE(models) << models.error();
  EXPECT_EQ(models->current, "h-1");
  EXPECT_EQ(models->options.size(), 2u);
}

TEST_F(RemoteHermes, AServerWithAnotherKeyIsRefused) {
  // The server's name with somebody else's key.
  std::string line = server_.known_hosts_line();
  line = line.substr(0, line.rfind(' ') + 1) +
         "AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl";
  trust(line);
  auto spec = agents::launch_spec(Kind::kHermes, settings_);
  ASSERT_TRUE(spec) << spec.error();
  auto hello = agents::manager::probe(*spec, std::nullopt);
  ASSERT_FALSE(hello);
  EXPECT_THAT(
      agents::manager::explain(*spec, hello.error()),
      testing::StartsWith("Hermes problem: it stopped with exit status 255. Last message: "));
  EXPECT_THAT(hello.error().clause(), testing::HasSubstr("Host key verification failed"));
  EXPECT_TRUE(agent_.received().empty());
}

}  // namespace
