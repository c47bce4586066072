// Failure values and the sentences the user reads for them.
#include "agents/failures.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using agents::LaunchSpec;
using agents::acp::Failure;
using agents::acp::Json;
using agents::acp::RpcError;

TEST(AgentFailures, ReadsAnyErrorValue) {
  struct Case {
    const char* error;
    RpcError read;
  };
  const Case cases[] = {
      {R"({"code":-32603,"message":"Internal error","data":{"details":"disk full"}})",
       {"Internal error: disk full", -32603}},
      {R"({"code":-32603,"data":{"details":"disk full"}})", {"unknown error: disk full", -32603}},
      {R"({"code":-32603,"message":"Internal error","data":{"details":5}})",
       {"Internal error", -32603}},
      {R"({"code":1,"message":"m","data":"details"})", {"m", 1}},
      {R"({"code":"-32000","message":"m"})", {"m", 0}},
      {R"({"code":-32000.5,"message":"m"})", {"m", 0}},
      {R"({"code":1e3,"message":"m"})", {"m", 0}},
      {R"({"code":9223372036854775808,"message":"m"})", {"m", 0}},
      {R"({"code":9223372036854775807,"message":7})", {"unknown error", 9223372036854775807}},
      {"null", {"unknown error", 0}},
      {"[1]", {"unknown error", 0}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(RpcError::from_value(Json::parse(c.error)), c.read) << c.error;
}

TEST(AgentFailures, ExplainsEachFailureWithTheAgentsName) {
  LaunchSpec claude;
  claude.name = "Claude Code";
  claude.sign_in_hint = "Open Settings and choose Sign in.";
  struct Case {
    Failure failure;
    std::string sentence;
  };
  const std::vector<Case> cases = {
      {Failure::text("it stopped unexpectedly"), "Claude Code problem: it stopped unexpectedly"},
      {Failure::rpc({"Authentication required", -32000}),
       "Claude Code is not signed in. Open Settings and choose Sign in."},
      {Failure::rpc({"OAuth token expired", -32000}),
       "Claude Code is not signed in. Open Settings and choose Sign in."},
      {Failure::rpc({"UNAUTHORIZED", -32000}),
       "Claude Code is not signed in. Open Settings and choose Sign in."},
      {Failure::rpc({"Authentication required", -32001}),
       "Claude Code reported a problem. Authentication required"},
      {Failure::rpc(RpcError::from_value(Json::parse(R"({"code":"-32000","message":"auth"})"))),
       "Claude Code reported a problem. auth"},
      {Failure::rpc(RpcError::from_value(nullptr)),
       "Claude Code reported a problem. unknown error"},
  };
  for (const Case& c : cases) EXPECT_EQ(agents::manager::explain(claude, c.failure), c.sentence);
}

struct RecordingUi : agents::manager::Ui {
  std::vector<std::pair<std::string, Json>> events;
  void emit(std::string_view event, const Json& payload) override {
    events.emplace_back(std::string(event), payload);
  }
  agents::manager::PendingAnswer ask(const agents::manager::Approval&) override { return nullptr; }
};

TEST(AgentFailures, AReportReachesThePageUnlessTheTurnWasDiscarded) {
  LaunchSpec codex;
  codex.name = "Codex";
  agents::manager::Turn turn;
  RecordingUi ui;
  agents::manager::report(turn, ui, codex, Failure::text("it stopped unexpectedly"));
  ASSERT_EQ(ui.events.size(), 1u);
  EXPECT_EQ(ui.events[0].first, "ai-error");
  EXPECT_EQ(ui.events[0].second, "Codex problem: it stopped unexpectedly");

  turn.stop(true);
  agents::manager::report(turn, ui, codex, Failure::text("it stopped unexpectedly"));
  EXPECT_EQ(ui.events.size(), 1u);
}

}  // namespace
