// The agent connection against real child processes: the scripted agent on
// the protocol's SDK (which checks every message against the protocol's
// schema), and small shell agents where the test needs bytes the SDK would
// never write.
#include "agents/acp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/acp_agent.h"

namespace {

using namespace std::chrono_literals;
using agents::LaunchSpec;
using agents::acp::Connection;
using agents::acp::Failure;
using agents::acp::Incoming;
using agents::acp::Json;
using agents::acp::RpcError;
using support::TestAgent;
using testing::ElementsAre;
using testing::HasSubstr;

const Json kInitialize = {{"clientCapabilities", Json::object()},
                          {"protocolVersion", 1},
                          {"clientInfo", {{"name", "tarvik"}, {"version", "0.5.0"}}}};

// An agent written in shell: `script` runs under /bin/sh with the protocol on
// its standard streams.
LaunchSpec shell_agent(std::string script) {
  LaunchSpec spec;
  spec.name = "Codex";
  spec.program = "/bin/sh";
  spec.args = {"-c", std::move(script)};
  return spec;
}

Connection spawn(const LaunchSpec& spec) {
  auto connection = Connection::spawn(spec);
  if (!connection) ADD_FAILURE() << connection.error().clause();
  return std::move(*connection);
}

TEST(AcpConnection, TalksToTheSdkAgentWithValidMessagesInKeyOrder) {
  TestAgent agent(Json{{"initialize", {{"image", true}}}});
  LaunchSpec spec = agent.spec();
  spec.env = {{"NoDefaultCurrentDirectoryInExePath", "0"},
              {"TARVIK_TEST_AGENT_SCRIPT", agent.script_file().native()}};
  Connection connection = spawn(spec);

  auto hello = connection.call("initialize", kInitialize);
  ASSERT_TRUE(hello) << hello.error().clause();
  EXPECT_EQ((*hello)["protocolVersion"], 1);
  EXPECT_EQ((*hello)["agentCapabilities"]["promptCapabilities"]["image"], true);
  auto opened = connection.call("session/new", {{"cwd", "/tmp"}, {"mcpServers", Json::array()}});
  ASSERT_TRUE(opened) << opened.error().clause();
  EXPECT_EQ((*opened)["sessionId"], "s-1");
  ASSERT_TRUE(connection.notify("session/cancel", {{"sessionId", "s-1"}}));
  Connection::shutdown(std::move(connection));

  EXPECT_THAT(agent.methods(), ElementsAre("initialize", "session/new", "session/cancel"));
  EXPECT_EQ(agent.received().front()["id"], 1);
  EXPECT_EQ(agent.received()[1]["id"], 2);
  EXPECT_EQ(agent.invalid(), std::vector<std::string>{});
  auto started = agent.events("started").at(0);
  EXPECT_EQ(started["env"]["NoDefaultCurrentDirectoryInExePath"], "1");
  EXPECT_EQ(started["cwd"], std::getenv("HOME"));
}

TEST(AcpConnection, WhileACallWaitsItDeclinesPermissionsRefusesRequestsAndDropsNotifications) {
  TestAgent agent(Json{{"prompt",
                        {{"steps",
                          {{{"chunk", "dropped"}},
                           {{"permission", {{"toolCallId", "t1"}, {"title", "Run ls"}}}},
                           {{"request", "fs/read_text_file"},
                            {"params", {{"sessionId", "s-1"}, {"path", "/etc/hostname"}}}}}}}}});
  Connection connection = spawn(agent.spec());
  ASSERT_TRUE(connection.call("initialize", kInitialize));
  auto ended = connection.call(
      "session/prompt", {{"sessionId", "s-1"}, {"prompt", {{{"type", "text"}, {"text", "hi"}}}}});
  ASSERT_TRUE(ended) << ended.error().clause();
  EXPECT_EQ((*ended)["stopReason"], "end_turn");
  Connection::shutdown(std::move(connection));

  EXPECT_EQ(agent.events("permission-answer").at(0)["answer"],
            Json({{"outcome", {{"outcome", "cancelled"}}}}));
  auto refused = agent.events("request-error").at(0);
  EXPECT_EQ(refused["code"], -32601);
  EXPECT_EQ(agent.invalid(), std::vector<std::string>{});
}

TEST(AcpConnection, AnswersRequestsAsTheyWereAskedWhileWaiting) {
  // Raw requests the SDK would never send: ids of other types, and none.
  LaunchSpec spec = shell_agent(
      R"(read line
printf '%s\n' '{"jsonrpc":"2.0","id":5,"method":"session/request_permission","params":{}}'
printf '%s\n' '{"jsonrpc":"2.0","method":"session/request_permission","params":{}}'
printf '%s\n' '{"jsonrpc":"2.0","id":"x6","method":"terminal/create","params":{}}'
printf '%s\n' '{"jsonrpc":"2.0","method":"session/update","params":{}}'
read a; read b; read c
printf '%s\n' '{"jsonrpc":"2.0","id":1,"result":{"got":['"$a,$b,$c"']}}'
sleep 5)");
  Connection connection = spawn(spec);
  auto answer = connection.call("initialize", Json::object(), 10s);
  ASSERT_TRUE(answer) << answer.error().clause();
  EXPECT_EQ((*answer)["got"], Json::parse(R"([
      {"id":5,"jsonrpc":"2.0","result":{"outcome":{"outcome":"cancelled"}}},
      {"id":null,"jsonrpc":"2.0","result":{"outcome":{"outcome":"cancelled"}}},
      {"error":{"code":-32601,"message":"Method not found"},"id":"x6","jsonrpc":"2.0"}])"));
}

TEST(AcpConnection, ReadsOnlyTheAnswerWithItsOwnWholeNumberId) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;  // the agent's answer lines to request 1
    Json result;                     // the answer's result, when there is no error
    std::optional<RpcError> error;
  };
  const Case cases[] = {
      {"plain", {R"({"jsonrpc":"2.0","id":1,"result":{"ok":true}})"}, {{"ok", true}}, {}},
      {"text id and fraction dropped",
       {R"({"id":"1","result":1})", R"({"id":1.0,"result":2})", "42", R"({"id":1,"result":3})"},
       3,
       {}},
      {"neither result nor error", {R"({"id":1})"}, nullptr, {}},
      {"error wins over result",
       {R"({"id":1,"result":1,"error":{"code":-32603,"message":"Internal error","data":{"details":"disk full"}}})"},
       nullptr,
       RpcError{"Internal error: disk full", -32603}},
      {"null error", {R"({"id":1,"error":null})"}, nullptr, RpcError{"unknown error", 0}},
      {"noise ignored",
       {"", "   ", R"({"a":1} {"b":2})", "not json", R"({"id":1,"result":"fine"})"},
       "fine",
       {}},
      // Read as the protocol's SDKs read a line: the last of a repeated key.
      {"repeated keys",
       {R"({"id":1,"result":{"ok":false,"n":1,"ok":true},"result":{"ok":1,"ok":2},"id":1})"},
       {{"ok", 2}},
       {}},
      {"repeated id", {R"({"id":7,"result":"late","id":1})"}, "late", {}},
      {"too deep for the depth limit, then the answer",
       {R"({"id":1,"result":)" + std::string(300, '[') + std::string(300, ']') + "}",
        R"({"id":1,"result":"fine"})"},
       "fine",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestAgent agent(Json{{"lines", {{"initialize", c.lines}}}});
    Connection connection = spawn(agent.spec());
    auto answer = connection.call("initialize", kInitialize, 20s);
    if (c.error) {
      ASSERT_FALSE(answer);
      ASSERT_NE(answer.error().error(), nullptr) << answer.error().clause();
      EXPECT_EQ(*answer.error().error(), *c.error);
    } else {
      ASSERT_TRUE(answer) << answer.error().clause();
      EXPECT_EQ(*answer, c.result);
    }
  }
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = 0; (at = text.find(part, at)) != std::string::npos; ++at) ++count;
  return count;
}

TEST(AcpConnection, ALineThatIsNotJsonIsReportedAndSkipped) {
  testing::internal::CaptureStderr();
  {
    TestAgent agent(
        Json{{"lines", {{"initialize", {"", "  ", R"({} {})", R"({"id":1,"result":0})"}}}}});
    Connection connection = spawn(agent.spec());
    EXPECT_TRUE(connection.call("initialize", kInitialize, 20s));
  }
  std::string diagnostics = testing::internal::GetCapturedStderr();
  EXPECT_EQ(occurrences(diagnostics, "[agent] ignored a line that was not JSON"), 3u)
      << diagnostics;
  EXPECT_EQ(occurrences(diagnostics, "more lines that were not JSON"), 0u) << diagnostics;
}

// A line of many tiny values costs tens of times its size once built: one
// holding more values than a server's reply may is skipped unbuilt, like a
// line that is not JSON, and the agent's next answer is read.
TEST(AcpConnection, ALineOfTooManyValuesIsSkippedUnbuilt) {
  auto answer = [](std::size_t values) {
    std::string text = R"({"id":1,"result":[{})";
    for (std::size_t i = 1; i < values; ++i) text += ",{}";
    return text + "]}";
  };
  // Each object and each comma counts, and the envelope three more.
  const std::size_t most = (base::json::kMaxValues - 3) / 2;
  EXPECT_TRUE(agents::acp::read_message(answer(most)));
  EXPECT_FALSE(agents::acp::read_message(answer(most + 1)));
  testing::internal::CaptureStderr();
  {
    TestAgent agent(
        Json{{"lines", {{"initialize", {answer(6 * most), R"({"id":1,"result":"fine"})"}}}}});
    Connection connection = spawn(agent.spec());
    auto result = connection.call("initialize", kInitialize, 20s);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, "fine");
  }
  std::string diagnostics = testing::internal::GetCapturedStderr();
  EXPECT_EQ(occurrences(diagnostics, "[agent] ignored a line that was not JSON"), 1u)
      << diagnostics;
}

TEST(AcpConnection, ManyLinesThatAreNotJsonAreCountedAndTheCountSaidAtTheEnd) {
  std::vector<std::string> lines(200, "not json");
  lines.push_back(R"({"id":1,"result":0})");
  testing::internal::CaptureStderr();
  {
    TestAgent agent(Json{{"lines", {{"initialize", lines}}}});
    Connection connection = spawn(agent.spec());
    EXPECT_TRUE(connection.call("initialize", kInitialize, 20s));
    Connection::shutdown(std::move(connection));
  }
  std::string diagnostics = testing::internal::GetCapturedStderr();
  EXPECT_EQ(occurrences(diagnostics, "[agent] ignored a line that was not JSON"), 5u)
      << diagnostics;
  EXPECT_EQ(occurrences(diagnostics, "[agent] ignored 195 more lines that were not JSON"), 1u)
      << diagnostics;
}

TEST(AcpConnection, ACallWithoutAnAnswerTimesOutAndTheConnectionStaysUsable) {
  TestAgent agent(Json{{"silent", {"initialize"}}});
  Connection connection = spawn(agent.spec());
  auto start = std::chrono::steady_clock::now();
  auto answer = connection.call("initialize", kInitialize, 1s);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), Failure::text("it did not answer `initialize` within 1 seconds"));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
  // The next request has the next id and is answered.
  auto opened = connection.call("session/new", {{"cwd", "/tmp"}, {"mcpServers", Json::array()}});
  ASSERT_TRUE(opened) << opened.error().clause();
  EXPECT_EQ(agent.received().at(1)["id"], 2);
}

TEST(AcpConnection, AStoppedAgentIsExplainedWithItsNewestNonBlankErrorLine) {
  struct Case {
    const char* name;
    const char* script;
    std::string clause;
  };
  const Case cases[] = {
      {"no error output", "read line; exit 1", "it stopped unexpectedly with exit status 1"},
      {"blank lines after the message",
       "read line; printf '  boom at start\\n\\n   \\n' >&2; exit 1",
       "it stopped with exit status 1. Last message:   boom at start"},
      {"a long line is cut", "read line; printf '%0500d\\n' 0 | tr 0 x >&2; exit 1",
       "it stopped with exit status 1. Last message: " + std::string(300, 'x')},
      {"the newest of 25 lines",
       "read line; for i in $(seq 1 25); do echo line$i >&2; done; exit 2",
       "it stopped with exit status 2. Last message: line25"},
      {"ended by a signal", "read line; echo dying >&2; kill -9 $$",
       "it stopped on signal 9. Last message: dying"},
      // Still running: how it ended is not known.
      {"the output is not UTF-8", "read line; printf 'bad\\377\\n' ; echo complaint >&2; sleep 5",
       "it stopped. Last message: complaint"},
      // A helper it started keeps both its pipes open after it died; its
      // end is what counts, in its group or out of it.
      {"a helper holds its pipes", "read line; sleep 60 & echo crashed >&2; exit 3",
       "it stopped with exit status 3. Last message: crashed"},
      {"a helper in a session of its own holds its pipes",
       "read line; setsid sleep 20 & echo crashed >&2; exit 3",
       "it stopped with exit status 3. Last message: crashed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connection connection = spawn(shell_agent(c.script));
    auto answer = connection.call("initialize", kInitialize, 10s);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), Failure::text(c.clause));
  }
}

// What an agent wrote before it ended is still read when a helper it
// started keeps its pipes open (its input too, so writes still go
// through), and nothing after that waits for the helper.
TEST(AcpConnection, WhatAnAgentWroteBeforeItsEndIsReadWhoeverHoldsItsOutput) {
  Connection connection = spawn(shell_agent(
      R"(read line; sleep 60 <&0 & printf '{"jsonrpc":"2.0","id":1,"result":"last words"}\n'; exit 0)"));
  auto answer = connection.call("initialize", kInitialize, 30s);
  ASSERT_TRUE(answer) << answer.error().clause();
  EXPECT_EQ(*answer, "last words");
  auto after = connection.call("session/new", Json::object(), 30s);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), Failure::text("it stopped unexpectedly with exit status 0"));
}

// A session's mode changes are noted whoever reads them: a waiting call
// (which drops notifications), the stretch between turns (which drops all
// but requests), or the holder; another session's are not, and a mode the
// holder set itself counts from then on.
TEST(AcpConnection, ModeChangesOfTheWatchedSessionAreNotedWhoeverReadsThem) {
  auto change = [](const char* session, const char* mode) {
    return Json{{"jsonrpc", "2.0"},
                {"method", "session/update"},
                {"params",
                 {{"sessionId", session},
                  {"update", {{"sessionUpdate", "current_mode_update"}, {"currentModeId", mode}}}}}}
        .dump();
  };
  const std::string answer = R"({"jsonrpc":"2.0","id":1,"result":{}})";
  // Before the answer to a call, then after it, between turns.
  Connection connection =
      spawn(shell_agent("read line; echo '" + change("s-1", "ask") + "'; echo '" +
                        change("s-2", "full-access") + "'; echo '" + answer +
                        "'; read line; echo '" + change("s-1", "full-access") + "'; sleep 10"));
  connection.watch_mode("s-1", "default");
  EXPECT_EQ(connection.mode(), "default");
  ASSERT_TRUE(connection.call("initialize", kInitialize, 10s));
  EXPECT_EQ(connection.mode(), "ask");
  connection.between_turns(true);
  ASSERT_TRUE(connection.notify("session/cancel", Json::object()));
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (connection.mode() != "full-access" && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(connection.mode(), "full-access");
  connection.watch_mode("s-1", "default");
  EXPECT_EQ(connection.mode(), "default");
}

TEST(AcpConnection, ALastLineWithoutLineFeedIsStillRead) {
  Connection connection =
      spawn(shell_agent(R"(read line; printf '%s' '{"jsonrpc":"2.0","id":1,"result":"last"}')"));
  auto answer = connection.call("initialize", kInitialize, 10s);
  ASSERT_TRUE(answer) << answer.error().clause();
  EXPECT_EQ(*answer, "last");
  EXPECT_FALSE(connection.next());
}

TEST(AcpConnection, AProgramThatCannotStartIsReportedWithTheSystemsWords) {
  LaunchSpec spec;
  spec.program = "/nonexistent/agent";
  auto connection = Connection::spawn(spec);
  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error(), Failure::text("could not start it: No such file or directory"));
}

TEST(AcpConnection, TimedNextGivesUpAtItsDeadlineOnStopAndWhenWoken) {
  TestAgent agent(Json{{"silent", {"initialize"}}});
  Connection connection = spawn(agent.spec());
  EXPECT_EQ(connection.next(std::chrono::steady_clock::now() + 50ms).kind,
            Incoming::Kind::kWaiting);
  connection.wake();
  EXPECT_EQ(connection.next(std::chrono::steady_clock::now() + 10s).kind, Incoming::Kind::kWaiting);
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  auto answer = connection.call("initialize", kInitialize, 30s, stop.get_token());
  stopper.join();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), Failure::text(std::string(agents::acp::kAbandoned)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(AcpConnection, ShutdownEndsTheAgentAndEverythingInItsGroup) {
  struct Case {
    const char* name;
    bool ignore_end;
    std::chrono::milliseconds at_least;
  };
  const Case cases[] = {{"leaves when its input ends", false, 0ms},
                        {"ignores the end of its input", true, 2s}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestAgent agent(Json{{"spawn_helper", true}, {"ignore_end", c.ignore_end}});
    Connection connection = spawn(agent.spec());
    ASSERT_TRUE(connection.call("initialize", kInitialize));
    auto pids = agent.pids();
    ASSERT_EQ(pids.size(), 2u);
    auto start = std::chrono::steady_clock::now();
    Connection::shutdown(std::move(connection));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, 4s);
    EXPECT_TRUE(support::all_gone(pids, 2s));
  }
}

TEST(AcpConnection, DroppingAConnectionKillsItsGroupAtOnce) {
  TestAgent agent(Json{{"spawn_helper", true}, {"ignore_end", true}});
  std::vector<pid_t> pids;
  {
    Connection connection = spawn(agent.spec());
    ASSERT_TRUE(connection.call("initialize", kInitialize));
    pids = agent.pids();
  }
  EXPECT_TRUE(support::all_gone(pids, 1s));
}

// Between turns nobody takes what the agent writes: an agent that answers
// and then writes a flood of notifications, answers and requests makes us
// keep only its requests, at most 16 and 1 MiB of them, for the next turn;
// the rest is dropped and said in one line when the next turn begins.
TEST(AcpConnection, BetweenTurnsOnlyAFewRequestsAreKept) {
  struct Case {
    const char* name;
    int requests;
    std::size_t request_bytes;  // the size of each request's padding
    int kept;
  };
  const Case cases[] = {
      {"many small requests", 20, 0, 16},
      {"requests of 100 KiB", 12, 100 << 10, 10},
      {"a request past the whole bound", 1, 2 << 20, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string script = R"(read line
echo '{"jsonrpc":"2.0","id":1,"result":{}}'
big=$(head -c 65536 /dev/zero | tr '\0' a)
pad=$(head -c )" + std::to_string(c.request_bytes) +
                               R"( /dev/zero | tr '\0' p)
i=0
while [ $i -lt 100 ]; do
  echo "{\"jsonrpc\":\"2.0\",\"method\":\"session/update\",\"params\":{\"t\":\"$big\"}}"
  i=$((i+1))
done
echo '{"jsonrpc":"2.0","id":9,"result":{}}'
i=0
while [ $i -lt )" + std::to_string(c.requests) +
                               R"( ]; do
  echo "{\"id\":\"r$i\",\"jsonrpc\":\"2.0\",\"method\":\"session/request_permission\",\"params\":{\"p\":\"$pad\"}}"
  i=$((i+1))
done
)";
    testing::internal::CaptureStderr();
    {
      Connection connection = spawn(shell_agent(script));
      ASSERT_TRUE(connection.call("initialize", kInitialize, 20s));
      connection.between_turns(true);
      std::vector<std::string> kept;
      for (;;) {
        Incoming incoming = connection.next(std::chrono::steady_clock::now() + 20s);
        ASSERT_NE(incoming.kind, Incoming::Kind::kWaiting);
        if (incoming.kind == Incoming::Kind::kEnded) break;
        kept.push_back(incoming.message["id"].get<std::string>());
      }
      ASSERT_EQ(kept.size(), static_cast<std::size_t>(c.kept));
      for (int i = 0; i < c.kept; ++i) EXPECT_EQ(kept[i], "r" + std::to_string(i));
      connection.between_turns(false);
      connection.between_turns(false);  // a second end says nothing more
    }
    std::string diagnostics = testing::internal::GetCapturedStderr();
    EXPECT_EQ(occurrences(diagnostics, "the agent wrote between turns"), 1u) << diagnostics;
    EXPECT_EQ(occurrences(diagnostics,
                          "dropped " + std::to_string(101 + c.requests - c.kept) + " lines"),
              1u)
        << diagnostics;
  }
}

}  // namespace
