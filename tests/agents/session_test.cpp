// Session set-up against the scripted agent on the protocol's SDK: when the
// process and its session are kept, the handshake's checks, and the mode and
// model steps, read from what the agent actually received.
#include "agents/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "support/acp_agent.h"

namespace {

using namespace std::chrono_literals;
using agents::LaunchSpec;
using agents::acp::Failure;
using agents::manager::Json;
using agents::manager::Live;
using agents::manager::prepare;
using agents::manager::TurnRequest;
using support::TestAgent;
using testing::ElementsAre;

TurnRequest request_in(std::filesystem::path folder, bool new_session = false) {
  TurnRequest request;
  request.folder = std::move(folder);
  request.new_session = new_session;
  return request;
}

// The params of every received request of `method`.
std::vector<Json> params_of(const TestAgent& agent, const std::string& method) {
  std::vector<Json> found;
  for (auto& message : agent.received())
    if (message.value("method", "") == method) found.push_back(message["params"]);
  return found;
}

TEST(SessionSetUp, KeepsTheProcessAndSessionWhileSpecAndFolderStayTheSame) {
  TestAgent agent;
  LaunchSpec spec = agent.spec();
  std::optional<Live> slot;

  auto first = prepare(slot, spec, request_in("/tmp"));
  ASSERT_TRUE(first) << first.error().clause();
  EXPECT_TRUE(*first);
  ASSERT_TRUE(slot && slot->session_id);
  EXPECT_EQ(*slot->session_id, "s-1");
  pid_t pid = slot->connection.pid();

  // Same spec, the folder with a trailing separator, another environment and
  // other asking modes: nothing is sent at all.
  LaunchSpec same = spec;
  same.env.emplace_back("EXTRA", "1");
  same.asking_modes = {"default", "ask"};
  auto second = prepare(slot, same, request_in("/tmp/"));
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  EXPECT_THAT(agent.methods(), ElementsAre("initialize", "session/new"));

  // A new conversation: a new session on the same process, no handshake.
  auto third = prepare(slot, spec, request_in("/tmp", true));
  ASSERT_TRUE(third);
  EXPECT_TRUE(*third);
  EXPECT_EQ(slot->connection.pid(), pid);
  EXPECT_THAT(agent.methods(), ElementsAre("initialize", "session/new", "session/new"));

  // A process that died since is not noticed while its session is kept.
  ::kill(pid, SIGKILL);
  auto fourth = prepare(slot, spec, request_in("/tmp"));
  ASSERT_TRUE(fourth);
  EXPECT_FALSE(*fourth);

  // Another model (here: one instead of none) starts a new process.
  TestAgent other(
      Json{{"session_new",
            {{"models", {{"currentModelId", "m1"}, {"availableModels", {{{"modelId", "m1"}}}}}}}}});
  LaunchSpec with_model = other.spec();
  with_model.program = spec.program;
  with_model.args = spec.args;
  with_model.model = "m1";
  auto fifth = prepare(slot, with_model, request_in("/tmp"));
  ASSERT_TRUE(fifth) << fifth.error().clause();
  EXPECT_TRUE(*fifth);
  EXPECT_NE(slot->connection.pid(), pid);
  EXPECT_THAT(other.methods(), ElementsAre("initialize", "session/new"));
  EXPECT_EQ(agent.invalid(), std::vector<std::string>{});
  EXPECT_EQ(other.invalid(), std::vector<std::string>{});
}

TEST(SessionSetUp, TheHandshakeNeedsProtocolVersionOneAndReadsTheImageCapability) {
  struct Case {
    const char* result;  // the raw "initialize" result
    bool ok;
    bool images;
  };
  const Case cases[] = {
      {R"({"protocolVersion":2})", false, false},
      {R"({"protocolVersion":"1"})", false, false},
      {R"({"protocolVersion":1.0})", false, false},
      {R"({"agentCapabilities":{}})", false, false},
      {R"({"protocolVersion":1,"agentCapabilities":{}})", true, false},
      {R"({"protocolVersion":1,"agentCapabilities":{"promptCapabilities":{"image":"yes"}}})", true,
       false},
      {R"({"protocolVersion":1,"agentCapabilities":{"promptCapabilities":{"image":true}}})", true,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    TestAgent agent(Json{{"raw", {{"initialize", c.result}}}});
    std::optional<Live> slot;
    auto prepared = prepare(slot, agent.spec(), request_in("/tmp"));
    if (!c.ok) {
      ASSERT_FALSE(prepared);
      EXPECT_EQ(prepared.error(), Failure::text("it speaks a protocol version this app does not"));
      EXPECT_FALSE(slot);
      continue;
    }
    ASSERT_TRUE(prepared) << prepared.error().clause();
    EXPECT_EQ(slot->accepts_images, c.images);
  }
}

TEST(SessionSetUp, PicksAnAskingModeAndTheChosenModel) {
  const Json modes_auto = {{"currentModeId", "auto"},
                           {"availableModes",
                            {{{"id", "auto"}, {"name", "Auto"}},
                             {{"id", "read-only"}, {"name", "Read only"}},
                             {{"id", "ask"}, {"name", "Ask"}}}}};
  const Json models = {{"currentModelId", "m1"},
                       {"availableModels", {{{"modelId", "m1"}}, {{"modelId", "m2"}}}}};
  const Json config_options = {
      {{"id", "model-choice"},
       {"name", "Model"},
       {"category", "model"},
       {"type", "select"},
       {"currentValue", "m1"},
       {"options", {{{"value", "m1"}, {"name", "One"}}, {{"value", "m2"}}}}}};
  struct Case {
    const char* name;
    Json session_new;
    std::vector<std::string> asking_modes;
    std::optional<std::string> model;
    // The calls after "session/new": method and params.
    std::vector<std::pair<std::string, Json>> calls;
    std::optional<std::string> failure;
  };
  const std::vector<Case> cases = {
      {"no modes, no model", Json::object(), {"default"}, {}, {}, {}},
      {"current mode asks",
       {{"modes", {{"currentModeId", "ask"}, {"availableModes", modes_auto["availableModes"]}}}},
       {"read-only", "ask"},
       {},
       {},
       {}},
      {"switches to the first offered asking mode",
       {{"modes", modes_auto}},
       {"default", "ask", "read-only"},
       {},
       {{"session/set_mode", {{"modeId", "ask"}, {"sessionId", "s-1"}}}},
       {}},
      {"no asking mode offered",
       {{"modes", modes_auto}},
       {"default"},
       {},
       {},
       "it started in the `auto` mode and offers no mode that asks first, so it was not used"},
      {"model offered by the old field",
       {{"models", models}},
       {"default"},
       "m2",
       {{"session/set_model", {{"modelId", "m2"}, {"sessionId", "s-1"}}}},
       {}},
      {"model already current", {{"models", models}}, {"default"}, "m1", {}, {}},
      {"model offered by a configuration option wins",
       {{"models", models}, {"configOptions", config_options}},
       {"default"},
       "m2",
       {{"session/set_config_option",
         {{"configId", "model-choice"}, {"sessionId", "s-1"}, {"value", "m2"}}}},
       {}},
      {"no models at all",
       Json::object(),
       {"default"},
       "m2",
       {},
       "it no longer offers the model `m2`. Pick a model again in Settings"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestAgent agent(Json{{"session_new", c.session_new}});
    LaunchSpec spec = agent.spec();
    spec.asking_modes = c.asking_modes;
    spec.model = c.model;
    std::optional<Live> slot;
    auto prepared = prepare(slot, spec, request_in("/tmp"));
    if (c.failure) {
      ASSERT_FALSE(prepared);
      EXPECT_EQ(prepared.error(), Failure::text(*c.failure));
      ASSERT_TRUE(slot);  // the process stays, without a session
      EXPECT_FALSE(slot->session_id);
    } else {
      ASSERT_TRUE(prepared) << prepared.error().clause();
      EXPECT_TRUE(slot->session_id);
    }
    std::vector<std::pair<std::string, Json>> calls;
    for (auto& message : agent.received()) {
      std::string method = message.value("method", "");
      if (method != "initialize" && method != "session/new" && !method.empty())
        calls.emplace_back(method, message["params"]);
    }
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(agent.invalid(), std::vector<std::string>{});
  }
}

TEST(SessionSetUp, SendsTheScreenToolsEntryAndTheRemoteWorkspace) {
  TestAgent agent;
  LaunchSpec spec = agent.spec();
  spec.remote_workspace = "/home/me/tarvik-workspace";
  TurnRequest request = request_in("/tmp");
  agents::manager::ScreenTools tools;
  tools.server = "tarvik_0123abcd";
  tools.entry = {{"name", "tarvik_0123abcd"},
                 {"command", "/usr/bin/tarvik"},
                 {"args", {"--screen-tools", "4242"}},
                 {"env", {{{"name", "TARVIK_SCREEN_TOKEN"}, {"value", "t"}}}}};
  request.screen_tools = tools;
  std::optional<Live> slot;
  ASSERT_TRUE(prepare(slot, spec, request));
  auto opened = params_of(agent, "session/new").at(0);
  EXPECT_EQ(opened["cwd"], "/home/me/tarvik-workspace");
  EXPECT_EQ(opened["mcpServers"], Json::array({tools.entry}));
  EXPECT_EQ(agent.invalid(), std::vector<std::string>{});
}

TEST(SessionSetUp, FailuresLeaveTheSlotAsTheyShould) {
  {
    TestAgent agent(Json{{"raw", {{"session/new", R"({"modes":null})"}}}});
    std::optional<Live> slot;
    auto prepared = prepare(slot, agent.spec(), request_in("/tmp"));
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error(), Failure::text("it did not return a session"));
    EXPECT_TRUE(slot && !slot->session_id);
  }
  {
    TestAgent agent(
        Json{{"errors", {{"initialize", {{"code", -32000}, {"message", "Auth needed"}}}}}});
    std::optional<Live> slot;
    auto prepared = prepare(slot, agent.spec(), request_in("/tmp"));
    ASSERT_FALSE(prepared);
    EXPECT_TRUE(prepared.error().asks_to_sign_in());
    EXPECT_FALSE(slot);
  }
  {
    agents::LaunchSpec missing;
    missing.program = "/nonexistent/agent";
    std::optional<Live> slot;
    auto prepared = prepare(slot, missing, request_in("/tmp"));
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().clause(), "could not start it: No such file or directory");
    EXPECT_FALSE(slot);
  }
}

}  // namespace
