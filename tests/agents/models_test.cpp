// The models an agent offers, and the short-lived probe and model list that
// Settings uses, against the scripted agent on the protocol's SDK.
#include "agents/models.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/process.h"
#include "support/acp_agent.h"
#include "support/scoped_environment.h"

namespace {

using namespace std::chrono_literals;
using agents::manager::model_offer;
using agents::manager::ModelList;
using agents::manager::ModelOffer;
using agents::manager::ModelOption;
using base::json::Json;
using support::TestAgent;
using testing::ElementsAre;

TEST(ModelOffer, ReadsConfigurationOptionsBeforeTheOldModelsField) {
  const Json models = {{"currentModelId", "old"}, {"availableModels", {{{"modelId", "old"}}}}};
  struct Case {
    const char* name;
    Json result;
    std::optional<ModelOffer> offer;
  };
  const std::vector<Case> cases = {
      {"by category, grouped options flattened",
       {{"models", models},
        {"configOptions",
         {{{"id", "mode"}, {"category", "mode"}, {"options", Json::array()}},
          {{"id", "pick"},
           {"category", "model"},
           {"currentValue", "b"},
           {"options",
            {{{"value", "a"}, {"name", "A"}},
             {{"name", "Group"},
              {"options", {{{"value", "b"}}, {{"options", {{{"value", "c"}, {"name", "C"}}}}}}}},
             {{"value", 5}}}}}}}},
       ModelOffer{{"b", {{"a", "A"}, {"b", "b"}, {"c", "C"}}}, "pick"}},
      {"by the id model",
       {{"configOptions", {{{"id", "model"}, {"options", {{{"value", "x"}}}}}}}},
       ModelOffer{{"", {{"x", "x"}}}, "model"}},
      {"no model option: the old field",
       {{"models", models}, {"configOptions", {{{"id", "mode"}, {"category", "mode"}}}}},
       ModelOffer{{"old", {{"old", "old"}}}, std::nullopt}},
      {"model option without a text id: nothing",
       {{"models", models}, {"configOptions", {{{"id", 3}, {"category", "model"}}}}},
       std::nullopt},
      {"no current model",
       {{"models", {{"availableModels", {{{"modelId", "m"}}}}}}},
       ModelOffer{{"", {{"m", "m"}}}, std::nullopt}},
      {"empty list", {{"models", {{"availableModels", Json::array()}}}}, std::nullopt},
      {"nothing", Json::object(), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(model_offer(c.result), c.offer) << c.name;
}

TEST(AgentProbe, ClosesItsAgentAndSendsASessionOnlyWithAFolder) {
  TestAgent agent(Json{{"spawn_helper", true}});
  auto hello = agents::manager::probe(agent.spec(), std::nullopt);
  ASSERT_TRUE(hello) << hello.error().clause();
  EXPECT_EQ((*hello)["protocolVersion"], 1);
  EXPECT_THAT(agent.methods(), ElementsAre("initialize"));
  EXPECT_TRUE(support::all_gone(agent.pids(), 1s));

  TestAgent with_folder;
  ASSERT_TRUE(agents::manager::probe(with_folder.spec(), std::filesystem::path("/tmp")));
  EXPECT_THAT(with_folder.methods(), ElementsAre("initialize", "session/new"));
  EXPECT_EQ(with_folder.received().at(1)["params"]["mcpServers"], Json::array());
  EXPECT_EQ(with_folder.invalid(), std::vector<std::string>{});
}

// Settings for `agent_models` with Codex's program as a stand-in for the
// test agent, in a throw-away configuration folder.
class AgentModels : public testing::Test {
 protected:
  void SetUp() override {
    base::process::set_child_path(bin_.native() + ":" + std::getenv("PATH"));
  }
  void TearDown() override {
    base::process::set_child_path(std::nullopt);
    std::error_code ignored;
    std::filesystem::remove_all(home_, ignored);
  }

  std::filesystem::path home_ = [] {
    char pattern[] = "/tmp/tarvik-models-XXXXXX";
    return std::filesystem::path(::mkdtemp(pattern));
  }();
  std::filesystem::path bin_ = home_ / "bin";
  test_support::ScopedEnvironment config_{"XDG_CONFIG_HOME", (home_ / "config").native()};
};

TEST_F(AgentModels, ListsTheOfferedModelsForSettingsOnly) {
  TestAgent agent(Json{{"session_new",
                        {{"models",
                          {{"currentModelId", "gpt-a"},
                           {"availableModels",
                            {{{"modelId", "gpt-a"}, {"name", "A"}}, {{"modelId", "gpt-b"}}}}}}}}});
  agent.stand_in(bin_, "codex-acp");
  config::AppConfig settings = config::builtin();

  auto answer = agents::agent_models("settings", "codex", settings);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(
      answer->dump(),
      R"({"current":"gpt-a","options":[{"id":"gpt-a","name":"A"},{"id":"gpt-b","name":"gpt-b"}]})");
  // The session went to the default workspace, which now exists.
  EXPECT_EQ(agent.received().at(1)["params"]["cwd"], (home_ / "config/tarvik/workspace").native());
  EXPECT_TRUE(support::all_gone(agent.pids(), 1s));

  EXPECT_EQ(agents::agent_models("overlay", "codex", settings).error(),
            "Only Settings can do this.");
  EXPECT_EQ(agents::agent_models("settings", "builtin", settings).error(), "That is not an agent.");
}

TEST_F(AgentModels, AnAgentWithoutModelsAnswersAnEmptyList) {
  TestAgent agent;
  agent.stand_in(bin_, "codex-acp");
  auto answer = agents::agent_models("settings", "codex", config::builtin());
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->dump(), R"({"current":"","options":[]})");
}

TEST_F(AgentModels, AProgramThatCannotStartIsWordedWithTheAgentsName) {
  std::filesystem::create_directories(bin_);
  std::ofstream(bin_ / "codex-acp") << "not a program";  // found, but not executable
  auto answer = agents::agent_models("settings", "codex", config::builtin());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Codex problem: could not start it: Permission denied");

  std::filesystem::remove(bin_ / "codex-acp");
  config::AppConfig settings = config::builtin();
  settings.agent_folder = "Projects";
  TestAgent agent;
  agent.stand_in(bin_, "codex-acp");
  EXPECT_EQ(agents::agent_models("settings", "codex", settings).error(),
            "The agent's folder does not exist: Projects");
}

}  // namespace
