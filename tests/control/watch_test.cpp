// The watchers of a running task on the headless shell and the scripted desk:
// every status change reaches the effects layer and then the bar, the bar's
// height follows the countdown and questions, the final status is sent once;
// the pointer reaches the effects layer in points, also while it rests, and
// the user taking the mouse pauses the task.
#include "control/watch.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "control/desktop.h"
#include "control/engine.h"
#include "control/session.h"
#include "control/windows.h"
#include "platform/desktop.h"
#include "platform/fake/desk.h"
#include "shell/headless.h"

namespace {

using namespace std::chrono_literals;
using control::state::Phase;

class NoStage final : public control::engine::Stage {
 public:
  void effect(std::string_view, std::int32_t, std::int32_t) override {}
  bool keep_clear(std::int32_t, std::int32_t) override { return false; }
};

class WatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    desk_ = platform::fake::Desk::create();
    platform::install(desk_->desktop());
    desk_->set_displays({{100, 50, 2000, 1400, 1.0f}});
    desk_->set_pointer({130, 70});
    app_.set_compositing(true);
    session_ = std::make_shared<control::Session>();
    session_->control = std::make_shared<control::state::Control>(3);
    session_->stage = std::make_shared<control::AppStage>(app_, 100, 50, 2000, 1400, 2);
    session_->desk = std::make_shared<control::desktop::imp::Desktop>();
    session_->engine = std::make_shared<control::engine::Engine>(
        session_->control, control::engine::Monitor{100, 50, 2000, 1400}, session_->desk,
        std::make_shared<NoStage>());
    session_->info = {.instruction = "tidy the desk", .agent = "Tarvik", .keys = {}};
    ASSERT_TRUE(control::open_windows(app_, session_->stage));
  }
  void TearDown() override {
    session_->control->end(Phase::Stopped, "");
    // The pointer watcher notices at its next tick.
    std::this_thread::sleep_for(100ms);
    platform::install(nullptr);
  }

  std::vector<shell::EmittedEvent> named(const std::string& event) {
    std::vector<shell::EmittedEvent> found;
    for (auto& emitted : app_.events())
      if (emitted.event == event) found.push_back(emitted);
    return found;
  }
  bool eventually(const std::function<bool()>& condition) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!condition() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    return condition();
  }
  // The phases of the "control-state" events, as "target:phase".
  std::vector<std::string> states() {
    std::vector<std::string> seen;
    for (auto& event : named("control-state"))
      seen.push_back(event.target + ":" + event.payload["phase"].get<std::string>());
    return seen;
  }

  std::shared_ptr<platform::fake::Desk> desk_;
  shell::HeadlessApp app_;
  std::shared_ptr<control::Session> session_;
};

TEST_F(WatchTest, EveryStatusChangeReachesBothWindowsAndTheLastOneOnce) {
  control::watch(app_, session_);
  ASSERT_TRUE(eventually([&] { return states().size() == 2; }));
  EXPECT_TRUE(session_->stage->tall()) << "the countdown shows the tall bar";
  EXPECT_EQ(app_.operations("controlbar").back(), "set_outer_size 1160 600");
  auto first = named("control-state")[1].payload;
  EXPECT_EQ(first["instruction"], "tidy the desk");
  EXPECT_EQ(first["agent"], "Tarvik");
  EXPECT_EQ(first["countdown"], 3);

  session_->control->start();
  ASSERT_TRUE(eventually([&] { return states().size() == 4; }));
  EXPECT_FALSE(session_->stage->tall());
  EXPECT_EQ(app_.operations("controlbar").back(), "set_outer_size 1160 244");

  session_->control->end(Phase::Done, "All tidy.");
  ASSERT_TRUE(eventually([&] { return states().size() == 6; }));
  // After the final status the watcher is gone: later edits are not sent.
  session_->control->caption("late");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(states(),
            (std::vector<std::string>{"hud:countdown", "controlbar:countdown", "hud:running",
                                      "controlbar:running", "hud:done", "controlbar:done"}));
  EXPECT_EQ(named("control-state").back().payload["note"], "All tidy.");
}

TEST_F(WatchTest, ThePointerReachesTheEffectsLayerMovingOrResting) {
  control::watch(app_, session_);
  // (130, 70) on a monitor at (100, 50) with two pixels per point.
  ASSERT_TRUE(eventually([&] { return !named("control-pointer").empty(); }));
  auto first = named("control-pointer").front();
  EXPECT_EQ(first.target, "hud");
  EXPECT_EQ(first.payload.dump(), R"({"x":15.0,"y":10.0})");

  desk_->set_pointer({300, 450});
  ASSERT_TRUE(eventually([&] {
    return named("control-pointer").back().payload.dump() == R"({"x":100.0,"y":200.0})";
  }));
  // At rest the position is still sent now and then (every 15th look).
  std::size_t resting = named("control-pointer").size();
  EXPECT_TRUE(eventually([&] { return named("control-pointer").size() >= resting + 2; }));
  for (auto& event : named("control-pointer")) EXPECT_EQ(event.target, "hud");
}

TEST_F(WatchTest, TheUserTakingTheMouseDuringTheRunPausesTheTask) {
  session_->control->start();
  control::watch(app_, session_);
  // Past the grace window after the start, a move of the user's own.
  std::this_thread::sleep_for(900ms);
  desk_->set_pointer({600, 400});
  ASSERT_TRUE(eventually([&] { return session_->control->phase() == Phase::Paused; }));
  EXPECT_EQ(session_->control->status().note, "You moved the mouse");
  ASSERT_TRUE(
      eventually([&] { return states().size() >= 4 && states().back() == "controlbar:paused"; }));
}

TEST_F(WatchTest, BothWatchersEndWhenTheTaskEnds) {
  control::watch(app_, session_);
  ASSERT_TRUE(eventually([&] { return !named("control-pointer").empty(); }));
  session_->control->end(Phase::Stopped, "");
  std::this_thread::sleep_for(200ms);
  std::size_t events = app_.events().size();
  desk_->set_pointer({900, 900});
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(app_.events().size(), events);
}

}  // namespace
