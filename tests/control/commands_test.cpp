// The control bar's commands on a real Control: Begin (with and without
// allowing every risky step) only from the bar and only in the countdown,
// answers only for the pending question, stop and toggle from any window,
// and the view as the page receives it; without a task each answers null
// and does nothing.
#include "control/commands.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/json.h"
#include "control/session.h"
#include "support/manual_clock.h"

namespace {

using namespace std::chrono_literals;
using control::state::Phase;
namespace commands = control::commands;

std::string text(const Result<shell::Answer>& answer) {
  return answer ? base::json::compact(*answer) : "ERR " + answer.error();
}

class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session_->control = std::make_shared<control::state::Control>(3, clock_);
    session_->info = {.instruction = "file the invoices",
                      .agent = "Tarvik",
                      .keys = {.play = "Ctrl+Alt+P", .stop = "Ctrl+Alt+Q"}};
    session_->origin = {.x = 10, .y = 20, .width = 440, .height = 152};
  }
  control::state::Status status() const { return session_->control->status(); }

  std::shared_ptr<control_test::ManualClock> clock_ = std::make_shared<control_test::ManualClock>();
  std::shared_ptr<control::Session> session_ = std::make_shared<control::Session>();
};

TEST_F(CommandsTest, WithoutATaskEveryCommandAnswersNull) {
  std::shared_ptr<control::Session> none;
  EXPECT_EQ(text(commands::control_begin(none, "controlbar", {.all = true})), "null");
  EXPECT_EQ(text(commands::control_answer(none, "controlbar", {.id = 1, .allow = true})), "null");
  EXPECT_EQ(text(commands::control_stop(none)), "null");
  EXPECT_EQ(text(commands::control_toggle(none)), "null");
  EXPECT_EQ(text(commands::control_state(none)), "null");
}

TEST_F(CommandsTest, BeginStartsTheCountdownFromTheBarOnly) {
  EXPECT_EQ(text(commands::control_begin(session_, "overlay", {.all = true})), "null");
  EXPECT_EQ(status().phase, Phase::Countdown);
  EXPECT_FALSE(status().automatic);

  EXPECT_EQ(text(commands::control_begin(session_, "controlbar", {.all = true})), "null");
  EXPECT_EQ(status().phase, Phase::Running);
  EXPECT_TRUE(status().automatic);

  // A second Begin, all or not, changes nothing once the task runs.
  session_->control = std::make_shared<control::state::Control>(3, clock_);
  ASSERT_TRUE(commands::control_begin(session_, "controlbar", {.all = false}));
  auto version = session_->control->watch().second;
  ASSERT_TRUE(commands::control_begin(session_, "controlbar", {.all = true}));
  EXPECT_FALSE(status().automatic);
  EXPECT_EQ(session_->control->watch().second, version);
}

TEST_F(CommandsTest, AnAnswerCountsOnlyForThePendingQuestionFromTheBar) {
  session_->control->start();
  auto asked = std::async(std::launch::async, [&] { return session_->control->ask("Risky", "x"); });
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (status().phase != Phase::Asking && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(status().phase, Phase::Asking);
  std::uint64_t id = status().question->id;

  ASSERT_TRUE(commands::control_answer(session_, "hud", {.id = id, .allow = true, .rest = true}));
  ASSERT_TRUE(commands::control_answer(session_, "controlbar", {.id = id + 1, .allow = true}));
  EXPECT_EQ(status().phase, Phase::Asking) << "not from the hud, not for another question";

  ASSERT_TRUE(
      commands::control_answer(session_, "controlbar", {.id = id, .allow = true, .rest = true}));
  ASSERT_EQ(asked.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(asked.get());
  EXPECT_TRUE(status().automatic) << "allow with rest switches every later question to yes";
}

TEST_F(CommandsTest, ToggleAndStopWorkFromAnyWindowAndStateIsTheView) {
  ASSERT_TRUE(commands::control_toggle(session_));
  EXPECT_EQ(status().phase, Phase::Running);
  ASSERT_TRUE(commands::control_toggle(session_));
  EXPECT_EQ(status().phase, Phase::Paused);

  auto view = commands::control_state(session_);
  ASSERT_TRUE(view);
  EXPECT_EQ(base::json::compact(*view),
            R"({"phase":"paused","epoch":1,"countdown":3,"caption":"","note":"Paused","actions":0,)"
            R"("limit":60,"question":null,"auto":false,"instruction":"file the invoices",)"
            R"("agent":"Tarvik","keys":{"play":"Ctrl+Alt+P","stop":"Ctrl+Alt+Q","allow":null,)"
            R"("deny":null},"origin":{"x":10.0,"y":20.0,"width":440.0,"height":152.0}})");

  ASSERT_TRUE(commands::control_stop(session_));
  EXPECT_EQ(status().phase, Phase::Stopped);
  EXPECT_EQ(status().note, "");
  ASSERT_TRUE(commands::control_stop(session_));  // twice: nothing more
  EXPECT_EQ(status().epoch, 2u);
}

}  // namespace
