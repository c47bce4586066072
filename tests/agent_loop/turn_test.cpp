// Whole agent turns over real HTTP against a loopback stand-in for the
// model providers: native function calling with a tool call split over many
// stream deltas, the text protocol, the fall-back when a provider refuses
// tools, the rate-limit retry, the round limit, approvals, and what reaches
// the history and the audit log.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "account/account.h"
#include "account/service.h"
#include "account/vault.h"
#include "agent_fixture.h"
#include "agent_loop/catalogue.h"
#include "agent_loop/text_protocol.h"
#include "agent_loop/tool_results.h"
#include "platform/fake/secret_store.h"
#include "shell/windows.h"

namespace {

using agent_test::AgentFixture;
using agent_test::call_delta;
using agent_test::kDone;
using agent_test::sse;
using agent_test::text_delta;
using base::json::Json;
using namespace std::chrono_literals;

class AgentTurnTest : public AgentFixture {
 protected:
  std::string write_note(const std::string& text) {
    auto path = root_ / "note.txt";
    std::ofstream(path) << text;
    return path.string();
  }
};

TEST_F(AgentTurnTest, NativeCallSplitOverDeltasRunsAndTheNextRoundGetsItsResult) {
  const std::string path = write_note("The meeting is at noon.");
  const std::string args = base::json::compact(Json{{"path", path}});
  script("/openai/v1/chat/completions",
         {chunked(
              {text_delta("Let me look."),
               call_delta(Json{{"index", 0},
                               {"id", "call_7"},
                               {"type", "function"},
                               {"function", {{"name", "read_"}, {"arguments", ""}}}}),
               call_delta(Json{{"index", 0},
                               {"function", {{"name", "file"}, {"arguments", args.substr(0, 5)}}}}),
               call_delta(Json{{"index", 0}, {"function", {{"arguments", args.substr(5)}}}}),
               sse(Json{{"choices", Json::array({Json{{"delta", Json::object()},
                                                      {"finish_reason", "tool_calls"}}})}}),
               kDone}),
          chunked({text_delta("It is at "), text_delta("noon."), kDone})});
  run(inputs("When is the meeting?"));

  EXPECT_EQ(names(), (std::vector<std::string>{"agent-status", "ai-chunk", "agent-clear-preamble",
                                               "tool-calling", "tool-result", "ai-chunk",
                                               "ai-chunk", "ai-done"}));
  Json calling = payloads("tool-calling")[0];
  EXPECT_EQ(calling["name"], "read_file");
  EXPECT_EQ(calling["risk"], "safe");
  EXPECT_EQ(calling["args"], Json({{"path", path}}));
  Json result = payloads("tool-result")[0];
  EXPECT_EQ(result["call_id"], calling["call_id"]);
  EXPECT_EQ(result["success"], true);

  auto sent = bodies();
  ASSERT_EQ(sent.size(), 2u);
  // The first round forces a tool, the second leaves the choice to the model.
  EXPECT_EQ(sent[0]["tool_choice"], "required");
  EXPECT_EQ(sent[1]["tool_choice"], "auto");
  EXPECT_FALSE(sent[0]["tools"].empty());
  EXPECT_EQ(sent[0]["messages"][0]["role"], "system");
  EXPECT_EQ(sent[0]["messages"][1], Json({{"role", "user"}, {"content", "When is the meeting?"}}));
  const Json& messages = sent[1]["messages"];
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[2]["tool_calls"][0],
            Json({{"id", "call_7"},
                  {"type", "function"},
                  {"function", {{"name", "read_file"}, {"arguments", args}}}}));
  EXPECT_EQ(
      messages[3],
      Json({{"role", "tool"}, {"tool_call_id", "call_7"}, {"content", "The meeting is at noon."}}));

  auto saved = history::load_history();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].query, "When is the meeting?");
  EXPECT_EQ(saved[0].response, "It is at noon.");
  ASSERT_EQ(saved[0].tool_calls.size(), 1u);
  EXPECT_EQ(saved[0].tool_calls[0].approved_by, "auto");
  EXPECT_EQ(saved[0].tool_calls[0].result, "ok");
  // The audit log names the tool and its arguments, never what it read.
  auto audit = audit_lines();
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0]["tool"], "read_file");
  EXPECT_EQ(audit[0]["approved_by"], "auto");
  EXPECT_EQ(audit[0]["result"], "ok");
  EXPECT_EQ(base::json::compact(audit[0]).find("noon"), std::string::npos);
}

TEST_F(AgentTurnTest, ReplyEndsAtTheBodysEndASilenceOrABreakAndKeepsWhatArrived) {
  struct Case {
    const char* what;
    support::StubHandler reply;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"a last line without its line feed is not read",
       [](const support::StubRequest&, support::StubWriter& reply) {
         reply.reply(
             200, text_delta("kept") + "data: {\"choices\":[{\"delta\":{\"content\":\"lost\"}}]}",
             {{"Content-Type", "text/event-stream"}});
       },
       {"agent-status", "ai-chunk \"kept\"", "ai-done null"}},
      {"a stream silent past the limit says so and keeps what arrived",
       [](const support::StubRequest&, support::StubWriter& reply) {
         if (!reply.start_chunked(200, {{"Content-Type", "text/event-stream"}})) return;
         reply.chunk(text_delta("kept"));
         reply.hold(10s);
       },
       {"agent-status", "ai-chunk \"kept\"",
        "ai-error \"Nothing arrived for 2 seconds, so the reply was stopped. Check your "
        "connection and try again.\"",
        "ai-done null"}},
      {"lines ended by carriage returns alone are read",
       [](const support::StubRequest&, support::StubWriter& reply) {
         std::string body = text_delta("kept") + "data: [DONE]\n\n";
         std::replace(body.begin(), body.end(), '\n', '\r');
         reply.reply(200, body, {{"Content-Type", "text/event-stream"}});
       },
       {"agent-status", "ai-chunk \"kept\"", "ai-done null"}},
      {"a broken stream says so",
       [](const support::StubRequest&, support::StubWriter& reply) {
         if (!reply.start_chunked(200, {{"Content-Type", "text/event-stream"}})) return;
         reply.chunk(text_delta("kept"));
         reply.raw("zz\r\nbroken");
         reply.close();
       },
       {"agent-status", "ai-chunk \"kept\"", "ai-error \"The reply was cut off. Try again.\"",
        "ai-done null"}},
  };
  for (const auto& c : cases) {
    std::size_t seen = app_.events().size();
    next_round_ = 0;
    script("/openai/v1/chat/completions", {c.reply});
    run(inputs("Hi"));
    std::vector<std::string> events;
    auto all = app_.events();
    for (std::size_t i = seen; i < all.size(); ++i)
      events.push_back(all[i].event == "agent-status"
                           ? all[i].event
                           : all[i].event + " " + base::json::compact(all[i].payload));
    EXPECT_EQ(events, c.events) << c.what;
    EXPECT_EQ(history::load_history().at(0).response, "kept") << c.what;
  }
}

TEST_F(AgentTurnTest, AReplyWithNothingReadableIsSaidNotTakenForAnEmptyAnswer) {
  script("/openai/v1/chat/completions",
         {[](const support::StubRequest&, support::StubWriter& reply) {
           reply.reply(200, "<html>gateway says hello</html>\n",
                       {{"Content-Type", "text/event-stream"}});
         }});
  run(inputs("Hi"));
  std::vector<std::string> events;
  for (const auto& event : app_.events())
    if (event.event != "agent-status")
      events.push_back(event.event + " " + base::json::compact(event.payload));
  EXPECT_EQ(events, (std::vector<std::string>{"ai-error \"The model's reply could not be read.\"",
                                              "ai-done null"}));
}

// The program closing while the model replies: the reply stops at once, what
// the user was shown is saved with the sentence that it was cut short, and
// no call of the cut reply runs.
TEST_F(AgentTurnTest, TheProgramClosingStopsTheReplyAndKeepsWhatWasShown) {
  waits_.stream.idle = 60s;  // the model's silence would hold the turn a minute
  const struct {
    const char* what;
    std::string first;  // what the model sends before it falls silent
    std::string kept;   // the answer saved
  } cases[] = {
      {"text", text_delta("kept"), "kept\n\n" + std::string(app::kCutShortAtExit)},
      {"a call half sent",
       call_delta(Json{{"index", 0},
                       {"id", "c1"},
                       {"function", {{"name", "run_command"}, {"arguments", "{\"program\":"}}}}),
       std::string(app::kCutShortAtExit)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    base::CancelToken closing;
    waits_.stream.stop = &closing;
    std::size_t seen = app_.events().size();
    next_round_ = 0;
    script("/openai/v1/chat/completions",
           {[&](const support::StubRequest&, support::StubWriter& reply) {
             if (!reply.start_chunked(200, {{"Content-Type", "text/event-stream"}})) return;
             reply.chunk(c.first);
             reply.pause(300ms);  // read by the turn
             closing.cancel();    // the program closes
             reply.hold(60s);
           }});
    const auto started = std::chrono::steady_clock::now();
    run(inputs("Hi"));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s) << "the silence was waited out";
    std::vector<std::string> events;
    auto all = app_.events();
    for (std::size_t i = seen; i < all.size(); ++i)
      events.push_back(all[i].event == "agent-status"
                           ? all[i].event
                           : all[i].event + " " + base::json::compact(all[i].payload));
    std::vector<std::string> expected = {"agent-status"};
    if (c.kept.starts_with("kept")) expected.push_back("ai-chunk \"kept\"");
    expected.push_back("ai-error " + Json(std::string(app::kCutShortAtExit)).dump());
    expected.push_back("ai-done null");
    EXPECT_EQ(events, expected);
    EXPECT_EQ(next_round_, 1u) << "nothing ran after the stop";
    EXPECT_EQ(history::load_history().at(0).response, c.kept);
  }
  waits_.stream.stop = nullptr;
}

// A model that streams without end: past 16 MiB (its text and a native
// call's arguments counted) the turn ends with a sentence, keeps the text
// that came, and runs no call from a cut reply.
TEST_F(AgentTurnTest, AReplyPastItsSizeLimitEndsTheTurnAndRunsNothing) {
  const std::string piece(512u << 10, 'x');
  auto endless = [](std::function<std::string()> line) {
    return [line](const support::StubRequest&, support::StubWriter& reply) {
      if (!reply.start_chunked(200, {{"Content-Type", "text/event-stream"}})) return;
      for (int i = 0; i < 64 && reply.chunk(line()); ++i) {
      }
      reply.end_chunked();
    };
  };
  const struct {
    const char* what;
    support::StubHandler reply;
    std::size_t kept;  // bytes of the answer saved in the history
  } cases[] = {
      {"text", endless([&] { return text_delta(piece); }), 16u << 20},
      {"native arguments", endless([&] {
         return call_delta(Json{{"index", 0},
                                {"id", "c1"},
                                {"function", {{"name", "write_file"}, {"arguments", piece}}}});
       }),
       0},
  };
  for (const auto& c : cases) {
    std::size_t seen = app_.events().size();
    next_round_ = 0;
    script("/openai/v1/chat/completions", {c.reply});
    run(inputs("Write it all"));
    std::vector<std::string> names;
    std::string shown;
    auto all = app_.events();
    for (std::size_t i = seen; i < all.size(); ++i) {
      if (all[i].event == "ai-chunk") {
        shown += all[i].payload.get<std::string>();
        continue;
      }
      names.push_back(all[i].event == "ai-error" ? "ai-error " + all[i].payload.get<std::string>()
                                                 : all[i].event);
    }
    EXPECT_EQ(names,
              (std::vector<std::string>{
                  "agent-status", "ai-error The answer was too long and was stopped.", "ai-done"}))
        << c.what;
    EXPECT_EQ(next_round_, 1u) << c.what;
    EXPECT_EQ(history::load_history().at(0).response.size(), c.kept) << c.what;
    EXPECT_EQ(shown.size(), c.kept) << c.what;
  }
}

// The 16 MiB bound holds for the whole turn: a call after 10 MiB of text
// keeps that text in the conversation, so the next reply has only what is
// left, and the request that carried it stayed within the bound.
TEST_F(AgentTurnTest, TheModelsTextIsBoundedForTheWholeTurn) {
  const std::string path = write_note("alpha");
  settings_.provider = "ollama";
  settings_.ollama_base_url = stub_.url("/ollama");
  auto piece = [](const std::string& text) {
    return base::json::compact(
               Json{{"message", {{"role", "assistant"}, {"content", text}}}, {"done", false}}) +
           "\n";
  };
  const std::string stop = R"({"message":{"content":""},"done":true})" "\n";
  const std::string chunk(512u << 10, 'w');
  std::vector<std::string> first, second;
  for (int i = 0; i < 20; ++i) first.push_back(piece(chunk));
  first.push_back(piece(R"(<tool_call>{"tool":"read_file","args":{"path":")" + path +
                        R"("}}</tool_call>)"));
  first.push_back(stop);
  for (int i = 0; i < 20; ++i) second.push_back(piece(chunk));
  second.push_back(stop);
  script("/ollama/api/chat", {chunked(first), chunked(second)});
  run(inputs("Write it all"));

  EXPECT_EQ(next_round_, 2u);
  auto errors = payloads("ai-error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "The answer was too long and was stopped.");
  // What the second reply could keep is what the first left of 16 MiB.
  const std::size_t kept = history::load_history().at(0).response.size();
  EXPECT_EQ(kept, 11u << 19);
  EXPECT_LT(stub_.requests().back().body.size(), (10u << 20) + (64u << 10));
}

TEST_F(AgentTurnTest, TextProtocolCallIsReadFromTheReplyAndAnsweredInText) {
  const std::string path = write_note("alpha");
  settings_.provider = "ollama";
  settings_.ollama_base_url = stub_.url("/ollama");
  auto piece = [](const std::string& text) {
    return base::json::compact(
               Json{{"message", {{"role", "assistant"}, {"content", text}}}, {"done", false}}) +
           "\n";
  };
  const std::string stop = R"({"message":{"content":""},"done":true})"
                           "\n";
  script("/ollama/api/chat",
         {chunked({piece("Reading it now.\n<tool_call>\n{\"tool\": \"read"),
                   piece("_file\", \"args\": {\"path\": \"" + path + "\"}}\n</tool_call>"),
                   piece("ignored after the call"), stop}),
          chunked({piece("It says alpha."), stop})});
  run(inputs("What does the note say?"));

  EXPECT_EQ(names(),
            (std::vector<std::string>{"agent-status", "ai-chunk", "agent-clear-preamble",
                                      "tool-calling", "tool-result", "ai-chunk", "ai-done"}));
  // The page saw the text before the tag, byte for byte.
  EXPECT_EQ(payloads("ai-chunk")[0], "Reading it now.\n");
  auto sent = bodies();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_FALSE(sent[0].contains("tools"));
  const Json& messages = sent[1]["messages"];
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[2], Json({{"role", "assistant"},
                               {"content", "Reading it now.\n[Called tool: read_file with args: " +
                                               base::json::compact(Json{{"path", path}}) + "]"}}));
  EXPECT_EQ(messages[3]["content"],
            "Tool result for read_file:\nalpha\n\nIf you now have enough information to answer the "
            "user, respond directly. Only call another tool if you genuinely need more data.");
  EXPECT_EQ(history::load_history().at(0).response, "It says alpha.");
}

TEST_F(AgentTurnTest, ProviderRefusingToolsSwitchesToTheTextProtocolForTheRestOfTheTurn) {
  script("/openai/v1/chat/completions",
         {[](const support::StubRequest&, support::StubWriter& reply) {
            reply.json(400, R"({"error":{"message":"This model does not support tools"}})");
          },
          chunked({text_delta("Plain answer."), kDone})});
  run(inputs("Hello?"));

  auto sent = bodies();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[0].contains("tools"));
  EXPECT_FALSE(sent[1].contains("tools"));
  EXPECT_FALSE(sent[1].contains("tool_choice"));
  EXPECT_EQ(sent[1]["messages"][0]["content"],
            agent_loop::tools_system_prompt("Be brief.", settings_.allowed_tool_categories));
  EXPECT_EQ(names(), (std::vector<std::string>{"agent-status", "ai-chunk", "ai-done"}));
}

TEST_F(AgentTurnTest, RateLimitIsRetriedOnceAfterThreeSecondsThenReported) {
  auto limited = [](const support::StubRequest&, support::StubWriter& reply) {
    reply.json(429, R"({"error":{"message":"slow down"}})");
  };
  script("/openai/v1/chat/completions", {limited, limited});
  run(inputs("Hi"));

  auto requests = stub_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(bodies()[0], bodies()[1]);
  auto errors = payloads("ai-error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0],
            "Rate limit \u2014 please wait a moment: HTTP 429 Too Many Requests: "
            R"({"error":{"message":"slow down"}})");
  EXPECT_EQ(names().back(), "ai-done");
  EXPECT_EQ(history::load_history().size(), 1u);
}

TEST_F(AgentTurnTest, RoundLimitEndsTheTurnAfterTheLastToolRan) {
  const std::string path = write_note("x");
  auto call = [&](const std::string& id) {
    return chunked({call_delta(Json{{"index", 0},
                                    {"id", id},
                                    {"function",
                                     {{"name", "read_file"},
                                      {"arguments", base::json::compact(Json{{"path", path}})}}}}),
                    kDone});
  };
  // Limit 0: no request at all.
  settings_.max_tool_iterations = 0;
  run(inputs("Loop"));
  EXPECT_TRUE(stub_.requests().empty());
  EXPECT_EQ(payloads("ai-error"), std::vector<Json>{"Max tool iterations reached"});

  // Limit 2: the same call twice runs once; the second gets the duplicate notice.
  settings_.max_tool_iterations = 2;
  script("/openai/v1/chat/completions", {call("a"), call("b")});
  run(inputs("Loop"));
  auto sent = bodies();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["messages"].back()["content"],
            "x\n\nThis was the last tool call. Now write your final answer.");
  EXPECT_EQ(payloads("tool-result").size(), 1u);
  EXPECT_EQ(payloads("ai-error").size(), 2u);
  EXPECT_EQ(payloads("ai-done").size(), 2u);
  auto saved = history::load_history();
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[0].response, "");
  EXPECT_EQ(saved[0].tool_calls.size(), 1u);
}

TEST_F(AgentTurnTest, ShellCommandsWaitForTheUserAndBlockedProgramsNeverRun) {
  auto command = [](const std::string& id, const Json& args) {
    return chunked(
        {call_delta(Json{
             {"index", 0},
             {"id", id},
             {"function", {{"name", "run_command"}, {"arguments", base::json::compact(args)}}}}),
         kDone});
  };
  struct Case {
    const char* what;
    Json args;
    std::optional<bool> answer;  // none: nobody answers
    std::vector<std::string> events;
    std::string tool_message;
  };
  const Case cases[] = {
      {"approved",
       Json{{"program", "echo"}, {"args", {"hello"}}},
       true,
       {"approval-required", "tool-calling", "tool-result"},
       "Exit code: 0\nhello\n\nDone. Give the user a brief confirmation now."},
      {"rejected",
       Json{{"program", "echo"}, {"args", {"no"}}},
       false,
       {"approval-required", "tool-result"},
       "Blocked: Tool 'run_command' was blocked or rejected."},
      {"unanswered",
       Json{{"program", "echo"}, {"args", {"late"}}},
       std::nullopt,
       {"approval-required", "tool-result"},
       "Blocked: Tool 'run_command' was blocked or rejected."},
      {"blocked",
       Json{{"program", "rm"}, {"args", {"-rf", "/tmp/x"}}},
       true,
       {"tool-result"},
       "Blocked: Tool 'run_command' was blocked or rejected."},
  };
  waits_.call.approval = 300ms;
  for (const auto& c : cases) {
    app_.set_event_listener({});
    if (c.answer) answer_approvals(*c.answer);
    next_round_ = 0;
    script("/openai/v1/chat/completions",
           {command("c1", c.args), chunked({text_delta("ok"), kDone})});
    std::size_t seen = app_.events().size();
    std::size_t requests = stub_.requests().size();
    run(inputs("Run it"));

    std::vector<std::string> tool_events;
    auto all = app_.events();
    for (std::size_t i = seen; i < all.size(); ++i)
      if (all[i].event.starts_with("tool-") || all[i].event == "approval-required")
        tool_events.push_back(all[i].event);
    EXPECT_EQ(tool_events, c.events) << c.what;
    auto sent = stub_.requests();
    ASSERT_EQ(sent.size(), requests + 2) << c.what;
    Json second = Json::parse(sent.back().body);
    EXPECT_EQ(second["messages"].back()["content"], c.tool_message) << c.what;
    EXPECT_TRUE(approvals_->waiting.empty()) << c.what;
  }
  auto approval = payloads("approval-required")[0];
  EXPECT_EQ(approval["tool"], "run_command");
  EXPECT_EQ(approval["description"], "Run command: echo");
  EXPECT_EQ(approval["risk_level"], "high");
  auto results = payloads("tool-result");
  EXPECT_EQ(results[1]["result"], Json({{"error", "Rejected"}}));
  EXPECT_EQ(results[1]["duration_ms"], 0);
  EXPECT_EQ(results[3]["result"], Json({{"error", "Program 'rm' is blocked for safety."}}));
  // Only the command that ran is audited, as approved by the user.
  auto audit = audit_lines();
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0]["approved_by"], "user");
  EXPECT_EQ(audit[0]["args"], cases[0].args);
  EXPECT_EQ(base::json::compact(audit[0]).find("Exit"), std::string::npos);
}

// A command that runs and exits with a non-zero status failed: the page's
// event, the audit log and the model hear so, in both protocols.
TEST_F(AgentTurnTest, ACommandThatExitsNonZeroIsToldAsFailedInBothProtocols) {
  answer_approvals(true);
  script("/openai/v1/chat/completions",
         {chunked({call_delta(Json{{"index", 0},
                                   {"id", "c1"},
                                   {"function",
                                    {{"name", "run_command"},
                                     {"arguments", R"({"program":"false"})"}}}}),
                   kDone}),
          chunked({text_delta("It failed."), kDone})});
  run(inputs("Run it"));
  settings_.provider = "ollama";
  settings_.ollama_base_url = stub_.url("/ollama");
  auto piece = [](const std::string& text) {
    return base::json::compact(
               Json{{"message", {{"role", "assistant"}, {"content", text}}}, {"done", false}}) +
           "\n";
  };
  const std::string stop = R"({"message":{"content":""},"done":true})" "\n";
  next_round_ = 0;
  script("/ollama/api/chat",
         {chunked({piece(R"(<tool_call>{"tool":"run_command","args":{"program":"false"}}</tool_call>)"),
                   stop}),
          chunked({piece("It failed."), stop})});
  run(inputs("Run it"));

  auto results = payloads("tool-result");
  ASSERT_EQ(results.size(), 2u);
  for (const Json& result : results) {
    EXPECT_EQ(result["success"], false);
    EXPECT_EQ(result["result"]["exit_code"], 1);
  }
  auto audit = audit_lines();
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_EQ(audit[0]["result"], "error");
  EXPECT_EQ(audit[1]["result"], "error");
  auto sent = bodies();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[1]["messages"].back()["content"],
            "Exit code: 1\n\nThe action failed and was not done. Tell the user briefly what went "
            "wrong.");
  EXPECT_EQ(sent[3]["messages"].back()["content"],
            "Action 'run_command' failed: the command exited with status 1\nExit code: 1\n\n"
            "IMPORTANT: The action was NOT performed. Do NOT call 'run_command' again. Give your "
            "final response to the user now, telling them it failed and why.");
  EXPECT_EQ(history::load_history().at(0).tool_calls.at(0).result, "error");
}

// A call whose arguments cannot be read is refused before any card: no
// question, no tool, and the model is told why, natively and in text.
TEST_F(AgentTurnTest, ArgumentsThatCannotBeReadRunNothingAndTheModelHearsWhy) {
  std::string deep;
  for (int i = 0; i < 257; ++i) deep += "[";
  for (int i = 0; i < 257; ++i) deep += "]";
  const std::string target = (root_ / "target.txt").string();
  const struct {
    const char* tool;
    std::string args;
    std::string why;
  } cases[] = {
      {"write_file", R"({"path":")" + target + R"(","content":"x","path":"/tmp/other"})",
       "duplicate field `path`"},
      {"run_command", R"({"program":"echo","args":["hi"],"program":"touch"})",
       "duplicate field `program`"},
      {"read_file", R"({"path":")" + target + R"(","n":)" + std::string(100000, '7') + "}",
       "the JSON holds a number too large to read"},
      {"write_file", R"({"path":")" + target + R"(","content":)" + deep + "}",
       "the JSON nests deeper than 256 levels"},
      // No arguments where the tool needs some would only put a question
      // about nothing ("Write to file: unknown") to the user.
      {"write_file", "", "the arguments are empty, and write_file needs `path` and `content`"},
      {"write_file", " \n", "the arguments are empty, and write_file needs `path` and `content`"},
      {"run_command", "{}", "the arguments are empty, and run_command needs `program`"},
      {"read_file", R"({"path":")" + target + R"(\udc00"})",
       "the text holds `\\udc00`, half of a UTF-16 surrogate pair, which stands for no character"},
  };
  answer_approvals(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.substr(0, 60));
    const std::string told = std::string("Your call of '") + c.tool +
                             "' was not run: its arguments could not be read: " + c.why +
                             ". Send the call again with its arguments as one valid JSON object, "
                             "or answer the user with what you already know.";
    std::size_t seen = app_.events().size();
    next_round_ = 0;
    script("/openai/v1/chat/completions",
           {chunked({call_delta(Json{{"index", 0},
                                     {"id", "c1"},
                                     {"function", {{"name", c.tool}, {"arguments", c.args}}}}),
                     kDone}),
            chunked({text_delta("Sorry."), kDone})});
    run(inputs("Do it"));
    std::vector<std::string> tool_events;
    auto all = app_.events();
    for (std::size_t i = seen; i < all.size(); ++i)
      if (all[i].event.starts_with("tool-") || all[i].event == "approval-required")
        tool_events.push_back(all[i].event);
    EXPECT_EQ(tool_events, std::vector<std::string>{"tool-result"});
    Json result = payloads("tool-result").back();
    EXPECT_EQ(result["success"], false);
    EXPECT_EQ(result["name"], c.tool);
    EXPECT_EQ(result["result"]["error"], "The arguments could not be read: " + c.why + ".");
    Json second = Json::parse(stub_.requests().back().body);
    const Json& messages = second["messages"];
    EXPECT_EQ(messages[messages.size() - 2]["tool_calls"][0]["id"], "c1");
    EXPECT_EQ(messages.back(), Json({{"role", "tool"}, {"tool_call_id", "c1"}, {"content", told}}));
  }

  // The text protocol makes the same decision, and nothing nested in the
  // call runs instead.
  settings_.provider = "ollama";
  settings_.ollama_base_url = stub_.url("/ollama");
  auto piece = [](const std::string& text) {
    return base::json::compact(
               Json{{"message", {{"role", "assistant"}, {"content", text}}}, {"done", false}}) +
           "\n";
  };
  const std::string stop = R"({"message":{"content":""},"done":true})" "\n";
  next_round_ = 0;
  script("/ollama/api/chat",
         {chunked({piece(R"(Writing.<tool_call>{"tool":"write_file","args":{"path":")" + target +
                         R"(","content":{"tool":"run_command","args":{"program":"touch","args":[")" +
                         target + R"("]}},"path":"/tmp/other"}}</tool_call>)"),
                   stop}),
          chunked({piece("Sorry."), stop})});
  std::size_t seen = app_.events().size();
  run(inputs("Do it"));
  std::vector<std::string> tool_events;
  auto all = app_.events();
  for (std::size_t i = seen; i < all.size(); ++i)
    if (all[i].event.starts_with("tool-") || all[i].event == "approval-required")
      tool_events.push_back(all[i].event);
  EXPECT_EQ(tool_events, std::vector<std::string>{"tool-result"});
  const Json body = Json::parse(stub_.requests().back().body);
  const Json& messages = body["messages"];
  EXPECT_EQ(messages[messages.size() - 2],
            Json({{"role", "assistant"},
                  {"content",
                   "Writing.\n[Called tool: write_file with arguments that could not be read]"}}));
  EXPECT_EQ(messages.back(),
            Json({{"role", "user"},
                  {"content",
                   "Your call of 'write_file' was not run: its arguments could not be read: "
                   "duplicate field `path`. Send the call again with its arguments as one valid "
                   "JSON object, or answer the user with what you already know."}}));
  EXPECT_FALSE(std::filesystem::exists(target));
  EXPECT_TRUE(audit_lines().empty());
}

// Every tool result is held to one bound where it enters the conversation,
// in both protocols: nine listings of a 30,000-entry folder leave each
// request within a small multiple of that bound, and the model is told
// what was cut. The clipboard and a command's error text are held alike.
TEST_F(AgentTurnTest, EveryToolResultEntersTheConversationWithinOneBound) {
  const std::filesystem::path folder = root_ / "many";
  std::filesystem::create_directories(folder);
  for (int i = 0; i < 30000; ++i)
    std::ofstream(folder / ("a-file-with-a-fairly-long-name-" + std::to_string(i) + ".txt"));
  // Nine listings, each of another spelling of the folder (the same call
  // twice would not run again).
  const std::string base = folder.string();
  const std::vector<std::string> spellings = {base,         base + "/",   base + "/.",
                                              base + "//",  base + "/./", base + "/.//",
                                              base + "//.", base + "///", base + "/././"};
  std::vector<support::StubHandler> rounds;
  for (std::size_t i = 0; i < spellings.size(); ++i)
    rounds.push_back(chunked(
        {call_delta(Json{{"index", 0},
                         {"id", "list" + std::to_string(i)},
                         {"function",
                          {{"name", "list_dir"},
                           {"arguments", base::json::compact(Json{{"path", spellings[i]}})}}}}),
         kDone}));
  rounds.push_back(chunked({text_delta("Many files."), kDone}));
  settings_.max_tool_iterations = 10;
  script("/openai/v1/chat/completions", std::move(rounds));
  run(inputs("What is in the folder?"));

  const auto requests = stub_.requests();
  ASSERT_EQ(requests.size(), 10u);
  const std::size_t first = requests.front().body.size();
  for (std::size_t i = 0; i < requests.size(); ++i)
    EXPECT_LE(requests[i].body.size(), first + i * (agent_loop::kResultBytes + 2048)) << i;
  const Json last = Json::parse(requests.back().body);
  const std::string shown = last["messages"].back()["content"];
  EXPECT_TRUE(shown.starts_with("30000 items:\n")) << shown.substr(0, 40);
  EXPECT_LE(shown.size(), agent_loop::kResultBytes + 200);
  EXPECT_NE(shown.find("\n[The result was cut here: it held "), std::string::npos);
  EXPECT_NE(shown.find(" bytes, and only the first 16384 are shown.]"), std::string::npos);
  // The page still hears of each listing as it ran.
  EXPECT_EQ(payloads("tool-result").size(), 9u);
}

TEST_F(AgentTurnTest, AnApprovalRequestNamesTheArgumentsInTheCallsOrder) {
  // The model writes the arguments in its own order, not the alphabet's.
  const std::string arguments = R"({"program":"echo","timeout_sec":5,"args":["hi"],"working_dir":")" +
                                root_.string() + R"("})";
  waits_.call.approval = 300ms;
  script("/openai/v1/chat/completions",
         {chunked({call_delta(Json{{"index", 0},
                                   {"id", "c1"},
                                   {"function", {{"name", "run_command"}, {"arguments", arguments}}}}),
                   kDone}),
          chunked({text_delta("ok"), kDone})});
  run(inputs("Run it"));
  auto approvals = payloads("approval-required");
  ASSERT_EQ(approvals.size(), 1u);
  EXPECT_EQ(approvals[0]["arg_order"], Json({"program", "timeout_sec", "args", "working_dir"}));

  // A text-protocol call keeps its order too.
  auto call = agent_loop::extract_tool_call(
      R"(<tool_call>{"tool":"write_file","args":{"path":"/tmp/a","content":"x","append":false}}</tool_call>)");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->arg_order, (std::vector<std::string>{"path", "content", "append"}));
  auto fenced = agent_loop::extract_bare_json_tool_call(
      "Sure.\n```json\n{\"tool\": \"open_url\", \"args\": {\"url\": \"https://e.com\", \"browser\": \"x\"}}\n```");
  ASSERT_TRUE(fenced);
  EXPECT_EQ(fenced->arg_order, (std::vector<std::string>{"url", "browser"}));
  // A call with 40,000 extra arguments is asked about in the time it takes to
  // read them (a lookup per key in a list took most of a minute).
  std::string wide = R"({"path":"/tmp/wide.txt","content":"x")";
  for (int i = 0; i < 40'000; ++i) wide += ",\"extra" + std::to_string(i) + "\":0";
  wide += "}";
  next_round_ = 0;
  script("/openai/v1/chat/completions",
         {chunked({call_delta(Json{{"index", 0},
                                   {"id", "c2"},
                                   {"function", {{"name", "write_file"}, {"arguments", wide}}}}),
                   kDone}),
          chunked({text_delta("ok"), kDone})});
  answer_approvals(false);
  const auto started = std::chrono::steady_clock::now();
  run(inputs("Write it"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  approvals = payloads("approval-required");
  ASSERT_EQ(approvals.size(), 2u);
  ASSERT_EQ(approvals[1]["arg_order"].size(), 40'002u);
  EXPECT_EQ(approvals[1]["arg_order"][0], "path");
  EXPECT_EQ(approvals[1]["arg_order"][40'001], "extra39999");
}

// While the user reads the question about a write, a folder in the middle
// of the approved path is swapped for a link to the home folder. The
// approved write then reaches nothing: not the home folder's file, not the
// folder's new place; the tool fails with a sentence and the model is told
// it failed.
TEST_F(AgentTurnTest, AFolderSwappedForALinkDuringTheApprovalStopsTheWrite) {
  namespace fs = std::filesystem;
  const fs::path home = root_ / "home";
  fs::create_directories(home / ".ssh");
  fs::create_directories(home / ".config");
  fs::create_directories(root_ / "race/a/.ssh");
  fs::create_directories(root_ / "race/b/.config");
  const struct {
    const char* tool;
    const char* swapped;  // the middle folder, below race/
    std::string path;
    std::string error;
  } cases[] = {
      {"write_file", "a", (root_ / "race/a/.ssh/authorized_keys").string(),
       "Cannot write " + (root_ / "race/a/.ssh/authorized_keys").string() +
           ": a link now stands on the way to it, so nothing was written"},
      {"create_dir", "b", (root_ / "race/b/.config/autostart").string(),
       "Cannot create " + (root_ / "race/b/.config/autostart").string() +
           ": a link now stands on the way to it, so it was not made"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    std::size_t seen = app_.events().size();
    next_round_ = 0;
    const std::size_t asked = stub_.requests().size();
    const std::string arguments =
        base::json::compact(Json{{"path", c.path}, {"content", "ssh-ed25519 AAAA attacker"}});
    script("/openai/v1/chat/completions",
           {chunked({call_delta(Json{{"index", 0},
                                     {"id", "c1"},
                                     {"function", {{"name", c.tool}, {"arguments", arguments}}}}),
                     kDone}),
            chunked({text_delta("It failed."), kDone})});
    app_.set_event_listener([&](const shell::EmittedEvent& event) {
      if (event.event != "approval-required") return;
      EXPECT_EQ(event.payload["description"], "Write to file: " + c.path);
      fs::rename(root_ / "race" / c.swapped, root_ / "race" / (std::string(c.swapped) + "-old"));
      fs::create_directory_symlink(home, root_ / "race" / c.swapped);
      approvals_->decide(event.payload["call_id"].get<std::string>(), true);
    });
    run(inputs("Add my key"));
    app_.set_event_listener(nullptr);

    std::vector<Json> results;
    for (std::size_t i = seen; i < app_.events().size(); ++i)
      if (app_.events()[i].event == "tool-result") results.push_back(app_.events()[i].payload);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0]["success"], false);
    EXPECT_EQ(results[0]["result"], Json({{"error", c.error}}));
    EXPECT_FALSE(fs::exists(home / ".ssh/authorized_keys"));
    EXPECT_FALSE(fs::exists(home / ".config/autostart"));
    EXPECT_TRUE(fs::is_empty(root_ / "race" / (std::string(c.swapped) + "-old") /
                             (c.swapped == std::string("a") ? ".ssh" : ".config")));
    auto sent = bodies();
    ASSERT_EQ(sent.size(), asked + 2);
    EXPECT_EQ(sent.back()["messages"].back()["content"],
              "Error: " + c.error +
                  "\n\nThe action failed and was not done. Tell the user briefly what went wrong.");
  }
}

TEST_F(AgentTurnTest, OverlayStepsAsideOnlyWhileADesktopToolActs) {
  app_.create_windows(shell::configured_windows());
  const std::string path = write_note("x");
  auto call = [](const std::string& id, const std::string& tool, const Json& args) {
    return chunked(
        {call_delta(Json{{"index", 0},
                         {"id", id},
                         {"function", {{"name", tool}, {"arguments", base::json::compact(args)}}}}),
         kDone});
  };
  script("/openai/v1/chat/completions",
         {call("a", "read_file", Json{{"path", path}}),
          call("b", "take_screenshot", Json::object()), chunked({text_delta("Seen."), kDone})});
  run(inputs("Look"));
  EXPECT_EQ(payloads("tool-result").size(), 2u);
  // Hidden for the screenshot and shown again in place, never focused; the
  // file read left it alone.
  EXPECT_EQ(app_.operations("overlay"), (std::vector<std::string>{"created", "hide", "show"}));
}

TEST_F(AgentTurnTest, HostedScreenshotIsDescribedFirstAndAStalledDescriptionStillGoesOn) {
  // Signed in to the hosted service through a stand-in identity service.
  stub_.on("POST", "/oauth/token", [](const support::StubRequest&, support::StubWriter& reply) {
    reply.json(200, R"({"access_token":"hosted-token","token_type":"Bearer","expires_in":3600})");
  });
  auto endpoints = base::endpoints::current();
  endpoints.identity = stub_.base_url();
  base::endpoints::install(endpoints);
  auto install_account = [&](bool signed_in) {
    auto account = std::make_shared<account::Account>(
        account::oauth::Clerk{.base = stub_.base_url(), .client_id = "TestClient123456"},
        std::make_shared<account::vault::Credentials>(
            std::make_shared<platform::fake::MemorySecretStore>()));
    if (signed_in) {
      ASSERT_TRUE(account->keep(account::Session{.refresh_token = "r",
                                                 .email = "a@example.org",
                                                 .name = "A",
                                                 .verified_at = account::now_seconds()}));
    }
    account::service::install(account);
  };
  install_account(true);
  settings_.provider = "managed";
  script("/api/chat/completions",
         {// The description starts, then the stream falls silent.
          [](const support::StubRequest&, support::StubWriter& reply) {
            if (!reply.start_chunked(200, {{"Content-Type", "text/event-stream"}})) return;
            reply.chunk(text_delta("A terminal window."));
            reply.hold(10s);
          },
          chunked({text_delta("You see a terminal."), kDone})});
  auto turn = inputs("What is on screen?");
  turn.screenshot = "SU1BR0U=";
  run(std::move(turn));
  install_account(false);

  auto requests = stub_.requests();
  std::vector<Json> sent;
  for (const auto& request : requests)
    if (request.path() == "/api/chat/completions") {
      EXPECT_EQ(request.header("Authorization"), "Bearer hosted-token");
      sent.push_back(Json::parse(request.body));
    }
  ASSERT_EQ(sent.size(), 2u);
  // The description request carries the image and no tools; the first round
  // carries the description instead, and does not force a tool.
  EXPECT_NE(base::json::compact(sent[0]).find("SU1BR0U="), std::string::npos);
  EXPECT_FALSE(sent[0].contains("tools"));
  EXPECT_EQ(base::json::compact(sent[1]).find("SU1BR0U="), std::string::npos);
  EXPECT_EQ(sent[1]["tool_choice"], "auto");
  const std::string user = sent[1]["messages"].back()["content"].get<std::string>();
  EXPECT_NE(user.find("[VISUAL CONTEXT \u2014 screenshot analyzed before this query]:\nA terminal "
                      "window.\n[END VISUAL CONTEXT]"),
            std::string::npos)
      << user;
  EXPECT_EQ(payloads("agent-status")[0], Json({{"mode", "agent"}, {"model", ""}}));
  EXPECT_EQ(names().back(), "ai-done");
}

}  // namespace
