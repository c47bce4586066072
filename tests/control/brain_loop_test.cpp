// The hosted-model loop: a loopback chat-completions server answers with
// scripted function calls on the 0 to 1000 scale, the real action engine
// works a scripted desk, and the test reads what the model was sent, what
// the page received, what the desk did and what the audit holds. Also the
// loop's pure pieces: coordinate conversion, reply split, ageing out of
// screenshots and the task text.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "agents/screen_context.h"
#include "base/files.h"
#include "control/brain.h"
#include "control/control_ui.h"
#include "control/desktop.h"
#include "control/engine.h"
#include "control/session.h"
#include "control_fixture.h"
#include "history/history.h"
#include "platform/desktop.h"
#include "platform/fake/desk.h"
#include "providers/errors.h"
#include "shell/headless.h"
#include "support/http_stub.h"
#include "support/manual_clock.h"
#include "support/scoped_environment.h"

namespace {

using namespace std::chrono_literals;
using control::brain::Json;
using control::state::Phase;

// ---- Pure pieces ----

TEST(BrainCoordinates, ConvertFromTheThousandScaleToScreenshotPixels) {
  struct Case {
    Json args;
    std::string result;  // the converted object, or the sentence
  };
  // A 2880 by 1800 screen gives 1356 by 847 screenshots.
  const Case cases[] = {
      {{{"x", 500}, {"y", 999}}, R"({"x":678,"y":846})"},
      {{{"x", 1000}, {"y", 0}}, R"({"x":1355,"y":0})"},
      {{{"from_x", 0}, {"from_y", 1000}, {"to_x", 250.5}, {"to_y", 500}, {"purpose", "p"}},
       R"({"from_x":0,"from_y":846,"purpose":"p","to_x":339,"to_y":423})"},
      {{{"text", "no coordinates"}}, R"({"text":"no coordinates"})"},
      {{{"x", 1000.5}, {"y", 1}}, "`x` must be a number from 0 to 1000."},
      {{{"x", -1}}, "`x` must be a number from 0 to 1000."},
      {{{"x", "5"}}, "`x` must be a number from 0 to 1000."},
      {{{"x", 2000}, {"y", 2000}}, "`x` must be a number from 0 to 1000."},
      {{{"x", 5}, {"to_y", nullptr}}, "`to_y` must be a number from 0 to 1000."},
  };
  for (const Case& c : cases) {
    Json args = c.args;
    auto error = control::brain::to_pixels(args, 1356, 847);
    EXPECT_EQ(error ? *error : args.dump(), c.result) << c.args.dump();
  }
  Json not_object = Json::array({1, 2});
  EXPECT_FALSE(control::brain::to_pixels(not_object, 1356, 847));
  EXPECT_EQ(not_object, Json::array({1, 2}));
}

TEST(BrainSplit, KeepsTheActionNoteAndTheImage) {
  const Json image = {{"type", "image"}, {"mimeType", "image/png"}, {"data", "QUJD"}};
  const Json hint = {{"type", "text"},
                     {"text", "Clicked. Screenshot is 10x10. Give coordinates in its pixels."}};
  auto [text, url] = control::brain::split(Json::array({image, hint}));
  EXPECT_EQ(text, "Clicked.");
  EXPECT_EQ(url, "data:image/png;base64,QUJD");

  // Without an image the text stays whole.
  std::tie(text, url) = control::brain::split(Json::array({hint}));
  EXPECT_EQ(text, "Clicked. Screenshot is 10x10. Give coordinates in its pixels.");
  EXPECT_FALSE(url);

  // A later image without data clears the earlier one; texts join by lines.
  std::tie(text, url) = control::brain::split(Json::array(
      {image, Json{{"type", "text"}, {"text", " a"}}, Json{{"type", "image"}, {"data", 5}},
       Json{{"type", "text"}, {"text", "b "}}, Json{{"type", "other"}, {"text", "c"}}}));
  EXPECT_EQ(text, "a\nb");
  EXPECT_FALSE(url);
  std::tie(text, url) =
      control::brain::split(Json::array({Json{{"type", "image"}, {"data", "Zg=="}}}));
  EXPECT_EQ(url, "data:image/jpeg;base64,Zg==");
}

TEST(BrainScreenshots, OnlyTheTwoNewestImagesStay) {
  Json conversation = Json::array({Json{{"role", "system"}, {"content", "rules"}}});
  for (int i = 1; i <= 3; ++i) {
    conversation.push_back(Json{{"role", "tool"}, {"content", "Done."}});
    conversation.push_back(control::brain::with_screenshot(
        "shot " + std::to_string(i), "data:image/jpeg;base64,S" + std::to_string(i)));
  }
  control::brain::drop_old_screenshots(conversation);
  EXPECT_EQ(conversation[2]["content"][1],
            (Json{{"type", "text"}, {"text", "(An earlier screenshot, no longer shown.)"}}));
  EXPECT_EQ(conversation[2]["content"][0]["text"], "shot 1");
  EXPECT_EQ(conversation[4]["content"][1]["image_url"]["url"], "data:image/jpeg;base64,S2");
  EXPECT_EQ(conversation[6]["content"][1]["image_url"]["url"], "data:image/jpeg;base64,S3");
}

TEST(BrainTaskText, ThePromptTheLastSixTurnsAndTheScreenContext) {
  control::Task task;
  task.prompt = "Sort the list";
  EXPECT_EQ(control::managed_request(task), "Sort the list");
  EXPECT_EQ(control::earlier_chat({}), "");

  for (int i = 1; i <= 8; ++i)
    task.history.push_back(
        control::Earlier{i % 2 ? "user" : "assistant",
                         i == 8 ? std::string(700, 'z') : "turn " + std::to_string(i)});
  std::string block = control::earlier_chat(task.history);
  EXPECT_EQ(block,
            "\n\nEarlier in this chat, for reference only:\nuser: turn 3\nassistant: turn 4\n"
            "user: turn 5\nassistant: turn 6\nuser: turn 7\nassistant: " +
                std::string(600, 'z'));
  // Characters, not bytes.
  std::string accents;
  for (int i = 0; i < 700; ++i) accents += "\xC3\xA9";
  EXPECT_EQ(control::earlier_chat({control::Earlier{"user", accents}}),
            "\n\nEarlier in this chat, for reference only:\nuser: " + accents.substr(0, 1200));

  task.window_title = "Groceries - Editor";
  auto context = agents::screen_context(task.window_title, std::nullopt, std::nullopt);
  ASSERT_TRUE(context);
  EXPECT_EQ(control::managed_request(task), "Sort the list" + block + "\n\n" + *context);
}

TEST(BrainPrompt, SpeaksOfALinuxComputer) {
  std::string prompt = control::brain::system_prompt();
  EXPECT_TRUE(prompt.starts_with(
      "You operate the user's Linux computer for one task, using the functions given. The user is "
      "watching, and can pause or stop you.\n- Give every x and y on a scale from 0 to 1000"))
      << prompt;
  EXPECT_EQ(std::count(prompt.begin(), prompt.end(), '\n'), 10);
  EXPECT_EQ(prompt.find("Mac"), std::string::npos);
  EXPECT_EQ(prompt.find("Windows"), std::string::npos);
}

// ---- The loop ----

constexpr std::int64_t kEditor = 100, kBar = 200;

class NoStage final : public control::engine::Stage {
 public:
  void effect(std::string_view, std::int32_t, std::int32_t) override {}
  bool keep_clear(std::int32_t, std::int32_t) override { return false; }
};

Json stream_call(const std::string& id, const std::string& name, const std::string& arguments,
                 const std::string& text = "") {
  Json delta = {{"tool_calls",
                 {{{"index", 0},
                   {"id", id},
                   {"type", "function"},
                   {"function", {{"name", name}, {"arguments", arguments}}}}}}};
  if (!text.empty()) delta["content"] = text;
  return Json{{"choices", {{{"delta", delta}}}}};
}

class BrainLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The audit log goes to a folder of the test's own.
    char pattern[] = "/tmp/tarvik-brain-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    config_ = pattern;
    xdg_.emplace("XDG_CONFIG_HOME", config_.string());
    desk_ = platform::fake::Desk::create();
    platform::install(desk_->desktop());
    // 2000 by 1000 pixels: screenshots are 1516 by 758.
    desk_->set_displays({{0, 0, 2000, 1000, 1.0f}});
    desk_->set_windows({window(kBar, "tarvik", ::getpid(), 1700, 0, 300, 60, 3),
                        window(kEditor, "Gedit", 4242, 0, 0, 2000, 1000)},
                       kEditor);
    control_ = std::make_shared<control::state::Control>(0, clock_);
    engine_ = std::make_shared<control::engine::Engine>(
        control_, control::engine::Monitor{0, 0, 2000, 1000},
        std::make_shared<control::desktop::imp::Desktop>(), std::make_shared<NoStage>());
    session_ = std::make_shared<control::Session>();
    session_->control = control_;
    session_->engine = engine_;
    ui_ = std::make_unique<control::ControlUi>(app_, "", session_);

    stub_.on("POST", "/api/chat/completions",
             [this](const support::StubRequest&, support::StubWriter& reply) {
               auto next = script_.next();
               if (next)
                 next(reply);
               else if (endless_)
                 endless_(reply);
               else
                 reply.json(200, R"({"choices":[{"message":{"content":"  All done.  "}}]})");
             });
    model_.url = stub_.url("/api/chat/completions");
    model_.token = [this]() -> Result<std::string> { return "token-" + std::to_string(++tokens_); };
    model_.limits.retry_pause = 50ms;
  }
  void TearDown() override {
    platform::install(nullptr);
    xdg_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(config_, ignored);
  }
  // The audit log's lines as they stand now.
  std::vector<std::string> audit_lines() const {
    std::vector<std::string> lines;
    auto text = base::files::read_if_present(config_ / "tarvik" / "audit.log", 1u << 20);
    if (!text || !*text) return lines;
    std::string_view rest = **text;
    while (!rest.empty()) {
      std::size_t end = rest.find('\n');
      lines.emplace_back(rest.substr(0, end));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
    return lines;
  }

  // The next reply streams these values.
  void then_stream(std::vector<Json> values) {
    script_.then([values = std::move(values)](support::StubWriter& reply) {
      reply.start_chunked(200, {{"Content-Type", "text/event-stream"}});
      for (const Json& value : values) reply.chunk("data: " + value.dump() + "\n\n");
      reply.chunk("data: [DONE]\n\n");
      reply.end_chunked();
    });
  }
  void then(std::function<void(support::StubWriter&)> answer) { script_.then(std::move(answer)); }

  Result<std::string> run(std::string request = "Open the file") {
    return control::brain::run(model_, std::move(request), *engine_, *ui_, audit_);
  }
  std::vector<Json> bodies() const {
    std::vector<Json> out;
    for (const auto& request : stub_.requests()) out.push_back(Json::parse(request.body));
    return out;
  }
  // The events every window received, "name payload".
  std::vector<std::string> page() const {
    std::vector<std::string> out;
    for (const auto& event : app_.events())
      if (event.target.empty()) out.push_back(event.event + " " + event.payload.dump());
    return out;
  }

  std::filesystem::path config_;
  std::optional<test_support::ScopedEnvironment> xdg_;
  std::shared_ptr<control_test::ManualClock> clock_ = std::make_shared<control_test::ManualClock>();
  std::shared_ptr<platform::fake::Desk> desk_;
  std::shared_ptr<control::state::Control> control_;
  std::shared_ptr<control::engine::Engine> engine_;
  std::shared_ptr<control::Session> session_;
  shell::HeadlessApp app_;
  std::unique_ptr<control::ControlUi> ui_;
  std::vector<history::AuditEntry> audit_;
  control::brain::Managed model_;
  std::atomic<int> tokens_{0};
  ChatScript script_;
  std::function<void(support::StubWriter&)> endless_;
  support::HttpStub stub_;
};

TEST_F(BrainLoopTest, AClickOnTheThousandScaleLandsOnTheScreenAndTheModelSeesTheResult) {
  control_->start();
  then_stream({stream_call("call-1", "click", R"({"x":500,"y":500,"purpose":"Open it"})",
                           "I will open it.")});
  auto result = run();
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, "All done.");

  // 500 of 1000 is pixel 758 of 1516 and 379 of 758: the screen's middle.
  auto log = desk_->input_log();
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(log.end() - 3, log.end()),
            (std::vector<std::string>{"move 1000 500", "down left", "up left"}));

  auto sent = bodies();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(stub_.requests()[0].header("Authorization"), "Bearer token-1");
  EXPECT_EQ(stub_.requests()[1].header("Authorization"), "Bearer token-2");
  EXPECT_EQ(sent[0]["tools"], control::brain::functions());
  EXPECT_EQ(sent[0]["stream"], true);
  const Json& first = sent[0]["messages"];
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0], (Json{{"role", "system"}, {"content", control::brain::system_prompt()}}));
  EXPECT_EQ(first[1]["role"], "user");
  EXPECT_EQ(first[1]["content"][0],
            (Json{{"type", "text"}, {"text", "Open the file\n\nThe screen now:"}}));
  EXPECT_EQ(first[1]["content"][1]["type"], "image_url");
  EXPECT_TRUE(first[1]["content"][1]["image_url"]["url"].get<std::string>().starts_with(
      "data:image/jpeg;base64,/9j/"));

  const Json& second = sent[1]["messages"];
  ASSERT_EQ(second.size(), 5u);
  EXPECT_EQ(second[2], (Json{{"role", "assistant"},
                             {"content", "I will open it."},
                             {"tool_calls",
                              {{{"id", "call-1"},
                                {"type", "function"},
                                {"function",
                                 {{"name", "click"},
                                  {"arguments", R"({"x":500,"y":500,"purpose":"Open it"})"}}}}}}}));
  // The engine's pixel hint is not for this model.
  EXPECT_EQ(second[3], (Json{{"role", "tool"},
                             {"tool_call_id", "call-1"},
                             {"content", "Done. This is the screen now."}}));
  EXPECT_EQ(second[4]["content"][0]["text"], "The screen after that:");
  EXPECT_EQ(second[4]["content"][1]["type"], "image_url");

  // The page saw the call on the model's scale and its result; no text.
  auto events = page();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(
      events[0],
      R"(tool-calling {"args":{"purpose":"Open it","x":500,"y":500},"call_id":"call-1","name":"click","risk":"screen"})");
  EXPECT_TRUE(events[1].starts_with(R"(tool-result {"call_id":"call-1","duration_ms":)"))
      << events[1];
  EXPECT_TRUE(events[1].ends_with(R"(,"name":"click","result":{},"success":true})")) << events[1];

  ASSERT_EQ(audit_.size(), 1u);
  EXPECT_EQ(audit_[0].tool, "click");
  EXPECT_EQ(audit_[0].args, (Json{{"x", 500}, {"y", 500}, {"purpose", "Open it"}}));
  EXPECT_EQ(audit_[0].result, "ok");
  EXPECT_EQ(audit_[0].approved_by, "play");
  EXPECT_EQ(control_->status().caption, "Thinking");
}

// Each action's line is in the audit log as soon as the action has ended,
// before the model answers again, so a crash later in the task loses no
// record of what was done; and it is written once.
TEST_F(BrainLoopTest, EachActionIsInTheAuditLogAsItEnds) {
  control_->start();
  then_stream({stream_call("call-1", "click", R"({"x":500,"y":500,"purpose":"Open it"})")});
  std::vector<std::string> while_the_model_thinks;
  then([&](support::StubWriter& reply) {
    while_the_model_thinks = audit_lines();
    reply.json(200, R"({"choices":[{"message":{"content":"Opened."}}]})");
  });
  auto result = run();
  ASSERT_TRUE(result.has_value()) << result.error();
  ASSERT_EQ(while_the_model_thinks.size(), 1u);
  const std::string& line = while_the_model_thinks[0];
  EXPECT_TRUE(line.starts_with(
      R"({"approved_by":"play","args":{"purpose":"Open it","x":500,"y":500},"duration_ms":)"))
      << line;
  EXPECT_NE(line.find(R"(,"result":"ok","tool":"click","ts":")"), std::string::npos) << line;
  EXPECT_EQ(audit_lines(), while_the_model_thinks) << "written once";
  ASSERT_EQ(audit_.size(), 1u) << "and kept for the task's history";
}

TEST_F(BrainLoopTest, AFailedStepSkipsTheRestOfItsReplyOnly) {
  control_->start();
  then_stream({Json{
      {"choices",
       {{{"delta",
          {{"tool_calls",
            {{{"index", 0},
              {"id", "a"},
              {"function", {{"name", "screenshot"}, {"arguments", "  "}}}},
             {{"index", 1}, {"id", "b"}, {"function", {{"name", "Click"}, {"arguments", "{}"}}}},
             {{"index", 2},
              {"id", "c"},
              {"function", {{"name", "wait"}, {"arguments", "{}"}}}}}}}}}}}}});
  then_stream({stream_call("d", "move", R"({"x":1000.5,"y":1})")});
  then_stream({stream_call("e", "move", "[1]")});
  then_stream({stream_call("f", "key", R"({"keys":"ctrl+alt+q"})")});
  desk_->clear_input_log();
  auto result = run();
  ASSERT_TRUE(result.has_value()) << result.error();

  auto sent = bodies();
  ASSERT_EQ(sent.size(), 5u);
  auto tool_texts = [](const Json& messages) {
    std::vector<std::string> out;
    for (const Json& message : messages)
      if (message["role"] == "tool") out.push_back(message["content"]);
    return out;
  };
  EXPECT_EQ(
      tool_texts(sent[1]["messages"]),
      (std::vector<std::string>{"Done.", "There is no `Click` function. Use only the ones given.",
                                "Not done, because an earlier step failed."}));
  // The next reply starts with the flag cleared: its call is tried.
  EXPECT_EQ(tool_texts(sent[4]["messages"]),
            (std::vector<std::string>{
                "Done.", "There is no `Click` function. Use only the ones given.",
                "Not done, because an earlier step failed.", "`x` must be a number from 0 to 1000.",
                "The arguments were not a JSON object. Send the call again.",
                "That shortcut belongs to the user's own controls. It cannot be pressed."}));
  // Only the screenshot moved nothing; the rest never reached the desk.
  EXPECT_TRUE(desk_->input_log().empty());

  // Audit lines only for what the engine ran.
  ASSERT_EQ(audit_.size(), 2u);
  EXPECT_EQ(audit_[0].tool, "screenshot");
  EXPECT_EQ(audit_[0].args, Json::object());
  EXPECT_EQ(audit_[0].result, "ok");
  EXPECT_EQ(audit_[1].tool, "key");
  EXPECT_EQ(audit_[1].result, "error");
  EXPECT_EQ(audit_[1].approved_by, "play");

  // The refused conversion is closed on the page as failed.
  std::vector<std::string> results;
  for (const auto& line : page())
    if (line.starts_with("tool-result")) results.push_back(line);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(
      results[1],
      R"(tool-result {"call_id":"d","duration_ms":0,"name":"move","result":{"error":"`x` must be a number from 0 to 1000."},"success":false})");
  EXPECT_TRUE(results[2].find(R"("success":false)") != std::string::npos) << results[2];
}

TEST_F(BrainLoopTest, TheModelNeverSeesMoreThanTwoScreenshots) {
  control_->start();
  for (const char* id : {"s1", "s2", "s3"}) then_stream({stream_call(id, "screenshot", "{}")});
  ASSERT_TRUE(run().has_value());
  auto sent = bodies();
  ASSERT_EQ(sent.size(), 4u);
  for (const Json& body : sent) {
    int images = 0;
    for (const Json& message : body["messages"])
      if (message["content"].is_array())
        for (const Json& part : message["content"]) images += part["type"] == "image_url";
    EXPECT_LE(images, 2);
  }
  EXPECT_EQ(sent[3]["messages"][1]["content"][1],
            (Json{{"type", "text"}, {"text", "(An earlier screenshot, no longer shown.)"}}));
}

TEST_F(BrainLoopTest, EightyRequestsAtMost) {
  control_->start();
  endless_ = [](support::StubWriter& reply) {
    reply.reply(200, "data: " + stream_call("x", "nothing", "{}").dump() + "\n\n",
                {{"Content-Type", "text/event-stream"}});
  };
  auto result = run();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "The task took too many steps, so it was ended.");
  EXPECT_EQ(stub_.requests().size(), 80u);
}

TEST_F(BrainLoopTest, HowTheLoopEnds) {
  // The first look finds no screen: its sentence, and no request.
  control_->start();
  desk_->set_capture_failure("There is no X display.");
  EXPECT_EQ(run().error(), "The screen could not be captured: There is no X display.");
  desk_->set_capture_failure(std::nullopt);

  // Replies with nothing in them, or refused.
  then([](support::StubWriter& reply) {
    reply.json(200, R"({"choices":[{"message":{"content":" \n "}}]})");
  });
  EXPECT_EQ(run().error(), "The assistant sent an empty reply. Try again.");
  then([](support::StubWriter& reply) { reply.json(503, "{}"); });
  EXPECT_EQ(run().error(), providers::plain_error(503, "{}"));
  EXPECT_EQ(stub_.requests().size(), 2u);

  // A stop while the model thinks ends the loop at once, quietly.
  then([](support::StubWriter& reply) { reply.hold(20s); });
  auto pending = std::async(std::launch::async, [this] { return run(); });
  ASSERT_TRUE(stub_.wait_for_requests(3));
  control_->end(Phase::Stopped, "");
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  auto stopped = pending.get();
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(*stopped, "");

  // A stopped task asks nothing more.
  EXPECT_EQ(run().value_or("(error)"), "");
  EXPECT_EQ(stub_.requests().size(), 3u);
  EXPECT_TRUE(page().empty());
}

}  // namespace
