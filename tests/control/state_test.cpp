// The control state of an Act-mode task on a clock of the test's own:
// phases, epochs, the grace window, questions one at a time, budgets with
// their check-ins, expiry, and the status the windows read.
#include "control/state.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "support/manual_clock.h"

namespace {

using namespace std::chrono_literals;
using control::state::Control;
using control::state::Phase;
using control_test::ManualClock;

class ControlStateTest : public ::testing::Test {
 protected:
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  Control control_{0, clock_};

  // Waits (real time, bounded) until a question is on the bar and answers
  // it; gives the question it answered.
  control::state::Question answer_next(bool allow, bool rest = false) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto status = control_.status();
      if (status.phase == Phase::Asking && status.question) {
        EXPECT_TRUE(control_.answer_for(status.question->id, allow, rest));
        return *status.question;
      }
      std::this_thread::sleep_for(1ms);
    }
    ADD_FAILURE() << "no question was asked";
    return {};
  }

  // Starts the task and counts `n` actions.
  void run_with_actions(std::uint32_t n) {
    control_.start();
    for (std::uint32_t i = 0; i < n; ++i) ASSERT_EQ(control_.count_action(), std::nullopt);
  }
};

TEST_F(ControlStateTest, ANewTaskCountsDownUntilItStarts) {
  EXPECT_EQ(control::state::to_json(control_.status()).dump(),
            R"({"phase":"countdown","epoch":0,"countdown":0,"caption":"","note":"","actions":0,)"
            R"("limit":60,"question":null,"auto":false})");
  auto ready = std::async(std::launch::async, [&] { return control_.ready(); });
  EXPECT_EQ(ready.wait_for(50ms), std::future_status::timeout);
  const auto started = clock_->now();
  EXPECT_TRUE(control_.start());
  EXPECT_EQ(ready.get(), 0u);
  // The grace window held the answer back by 700 ms.
  EXPECT_GE(clock_->now() - started, 700ms);
  EXPECT_FALSE(control_.start());
}

TEST_F(ControlStateTest, PausingRaisesTheEpochAndPausedTimeDoesNotRun) {
  control_.toggle();  // countdown: start
  clock_->advance(10s);
  control_.toggle();  // pause
  auto paused = control_.status();
  EXPECT_EQ(paused.phase, Phase::Paused);
  EXPECT_EQ(paused.epoch, 1u);
  EXPECT_EQ(paused.note, "Paused");
  clock_->advance(50s);
  control_.toggle();  // resume
  auto resumed = control_.status();
  EXPECT_EQ(resumed.phase, Phase::Running);
  EXPECT_EQ(resumed.epoch, 1u);
  EXPECT_EQ(resumed.note, "");
  EXPECT_EQ(resumed.running_total(clock_->now()), 10s);
  EXPECT_EQ(resumed.grace_until, clock_->now() + 700ms);
  EXPECT_TRUE(control_.pause("You moved the mouse"));
  EXPECT_EQ(control_.status().epoch, 2u);
  EXPECT_EQ(control_.status().note, "You moved the mouse");
}

TEST_F(ControlStateTest, TheFirstEndWinsAndLaterEditsAreIgnored) {
  control_.start();
  EXPECT_TRUE(control_.end(Phase::Stopped, "N"));
  EXPECT_FALSE(control_.end(Phase::Done, ""));
  control_.toggle();
  EXPECT_FALSE(control_.start());
  EXPECT_FALSE(control_.pause("Paused"));
  auto status = control_.status();
  EXPECT_EQ(status.phase, Phase::Stopped);
  EXPECT_EQ(status.note, "N");
  EXPECT_EQ(status.epoch, 1u);
  EXPECT_EQ(control_.ready(), std::nullopt);
  EXPECT_FALSE(control_.ask("Go?", ""));
}

TEST_F(ControlStateTest, AnswersMatchTheirQuestionAndYesToAllSetsAuto) {
  control_.start();
  auto first = std::async(std::launch::async, [&] { return control_.ask("One?", "d"); });
  auto asked = answer_next(false, true);
  EXPECT_EQ(asked.id, 1u);
  EXPECT_FALSE(first.get());
  EXPECT_FALSE(control_.status().automatic);         // no with "rest" is only a no
  EXPECT_FALSE(control_.answer_for(1, true, true));  // late answer

  auto second = std::async(std::launch::async, [&] { return control_.ask("Two?", ""); });
  EXPECT_EQ(answer_next(true, true).id, 2u);
  EXPECT_TRUE(second.get());
  EXPECT_TRUE(control_.status().automatic);
}

TEST_F(ControlStateTest, QuestionsWaitInLineAndForTheTaskToRun) {
  control_.start();
  control_.toggle();  // paused
  auto first = std::async(std::launch::async, [&] { return control_.ask("First?", ""); });
  std::this_thread::sleep_for(50ms);
  auto second = std::async(std::launch::async, [&] { return control_.ask("Second?", ""); });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(control_.status().phase, Phase::Paused);  // nothing posted while paused
  control_.toggle();
  auto one = answer_next(true);
  EXPECT_EQ(one.title, "First?");
  EXPECT_EQ(one.id, 1u);
  auto two = answer_next(false);
  EXPECT_EQ(two.title, "Second?");
  EXPECT_EQ(two.id, 2u);
  EXPECT_TRUE(first.get());
  EXPECT_FALSE(second.get());
}

TEST_F(ControlStateTest, AnUnansweredQuestionCountsAsNoAfterTwoMinutes) {
  auto clock = std::make_shared<ManualClock>(20ms);
  Control control(0, clock);
  control.start();
  const auto asked_at = clock->now();
  EXPECT_FALSE(control.ask("Anyone?", ""));
  EXPECT_GE(clock->now() - asked_at, 120s);
  auto status = control.status();
  EXPECT_EQ(status.phase, Phase::Running);
  EXPECT_EQ(status.last_answer, control::state::Answer::No);
}

TEST_F(ControlStateTest, AStopWhileAskingAnswersNo) {
  control_.start();
  auto asked = std::async(std::launch::async, [&] { return control_.ask("Sure?", ""); });
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (control_.phase() != Phase::Asking && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  control_.end(Phase::Stopped, "");
  EXPECT_FALSE(asked.get());
  EXPECT_EQ(control_.status().question, std::nullopt);
}

TEST_F(ControlStateTest, CheckInsOfferMoreActionsUpToTheCeiling) {
  run_with_actions(60);
  EXPECT_TRUE(control_.needs_check_in());
  auto going = std::async(std::launch::async, [&] { return control_.check_in(); });
  auto question = answer_next(true);
  EXPECT_EQ(question.title, "It has taken 60 actions over 1 min. Keep going?");
  EXPECT_EQ(question.detail,
            "Allow 60 more actions. If it is not finished then, you will be asked again.");
  EXPECT_TRUE(going.get());
  auto granted = control_.status();
  EXPECT_EQ(granted.limit, 120u);
  EXPECT_EQ(granted.time_limit, 1200s);
  EXPECT_FALSE(control_.needs_check_in());
}

TEST_F(ControlStateTest, CheckInNearTheCeilingOffersTheRestAndAtItStops) {
  control_.start();
  for (int grant = 0; grant < 3; ++grant) {
    while (!control_.needs_check_in()) ASSERT_EQ(control_.count_action(), std::nullopt);
    auto going = std::async(std::launch::async, [&] { return control_.check_in(); });
    answer_next(true);
    EXPECT_TRUE(going.get());
  }
  EXPECT_EQ(control_.status().limit, 240u);
  // At 200 actions the time budget (40 min by now) runs out first.
  while (control_.status().actions < 200) ASSERT_EQ(control_.count_action(), std::nullopt);
  clock_->advance(41min);
  ASSERT_TRUE(control_.needs_check_in());
  auto going = std::async(std::launch::async, [&] { return control_.check_in(); });
  auto question = answer_next(true);
  EXPECT_EQ(question.title, "It has taken 200 actions over 41 min. Keep going?");
  EXPECT_EQ(question.detail,
            "Allow 40 more actions. If it is not finished then, you will be asked again.");
  EXPECT_TRUE(going.get());
  EXPECT_EQ(control_.status().limit, 240u);
  while (!control_.needs_check_in()) ASSERT_EQ(control_.count_action(), std::nullopt);
  EXPECT_FALSE(control_.check_in());  // at 240, no question
  auto status = control_.status();
  EXPECT_EQ(status.phase, Phase::Stopped);
  EXPECT_EQ(status.note, "Stopped after 240 actions.");
  EXPECT_EQ(status.asked, 4u);
}

TEST_F(ControlStateTest, ADeclinedCheckInStopsTheTask) {
  run_with_actions(60);
  auto going = std::async(std::launch::async, [&] { return control_.check_in(); });
  answer_next(false);
  EXPECT_FALSE(going.get());
  EXPECT_EQ(control_.status().note, "Stopped after 60 actions, as you chose.");
}

TEST_F(ControlStateTest, CountingStopsAtTheActionOrTimeBudget) {
  run_with_actions(60);
  EXPECT_EQ(control_.count_action(), "Stopped after 60 actions.");
  EXPECT_EQ(control_.status().phase, Phase::Stopped);

  auto clock = std::make_shared<ManualClock>();
  Control timed(0, clock);
  timed.start();
  clock->advance(600s);
  EXPECT_TRUE(timed.needs_check_in());
  EXPECT_EQ(timed.count_action(), "Stopped after 10 minutes.");
}

TEST_F(ControlStateTest, ExpiryComesTwoMinutesPastTheTimeBudget) {
  control_.start();
  clock_->advance(11min + 59s);
  control_.expire();
  EXPECT_EQ(control_.phase(), Phase::Running);
  clock_->advance(1s);
  control_.expire();
  auto status = control_.status();
  EXPECT_EQ(status.phase, Phase::Stopped);
  EXPECT_EQ(status.note, "Stopped after 12 minutes.");
}

TEST_F(ControlStateTest, CaptionsAndDetailsAreCut) {
  control_.caption(std::string(500, 'x') + "é");
  EXPECT_EQ(control_.status().caption, std::string(140, 'x'));
  control_.caption("éé");
  EXPECT_EQ(control_.status().caption, "éé");
  EXPECT_EQ(control::state::shown(std::string(6000, 'a')), std::string(6000, 'a'));
  EXPECT_EQ(control::state::shown(std::string(6000, 'a') + "é"),
            std::string(6000, 'a') + "\n\n[Cut here: 1 more characters are not shown.]");
}

TEST_F(ControlStateTest, TheViewFollowsTheStatusWithTheTasksOwnFields) {
  control::View view;
  view.status = control_.status();
  view.instruction = "Open the report";
  view.agent = "Tarvik";
  view.keys = {
      .play = std::nullopt, .stop = "Ctrl+Alt+Q", .allow = "Ctrl+Alt+Y", .deny = "Ctrl+Alt+N"};
  view.origin = {10, 20.5, 400, 300};
  EXPECT_EQ(control::to_json(view).dump(),
            R"({"phase":"countdown","epoch":0,"countdown":0,"caption":"","note":"","actions":0,)"
            R"("limit":60,"question":null,"auto":false,"instruction":"Open the report",)"
            R"("agent":"Tarvik","keys":{"play":null,"stop":"Ctrl+Alt+Q","allow":"Ctrl+Alt+Y",)"
            R"("deny":"Ctrl+Alt+N"},"origin":{"x":10.0,"y":20.5,"width":400.0,"height":300.0}})");
}

}  // namespace
