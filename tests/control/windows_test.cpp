// The Act-mode windows and shortcuts on the headless shell: where the control
// bar and the effects layer go on a monitor (as the window operations the
// shell receives), the bar stepping out of the way of an action point, the
// effects in points, the windows built with and without a compositing
// manager and taken down again, and the shortcuts with their fall-backs
// steering a real Control.
#include "control/windows.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "shell/headless.h"
#include "support/manual_clock.h"

namespace {

using namespace std::chrono_literals;
using control::AppStage;
using control::PixelRect;
using control::state::Phase;

std::string last_placement(shell::HeadlessApp& app) {
  auto ops = app.operations("controlbar");
  std::vector<std::string> placement;
  for (auto it = ops.rbegin(); it != ops.rend() && placement.size() < 2; ++it)
    if (it->starts_with("set_outer_")) placement.insert(placement.begin(), *it);
  return fmt::format("{}", fmt::join(placement, ", "));
}

TEST(ControlWindowsTest, TheBarSitsNearTheTopOrBottomEdgeOfItsMonitor) {
  struct Case {
    const char* what;
    std::int32_t x, y;
    std::uint32_t width, height;
    double scale;
    bool tall, bottom;
    std::string placed;
  };
  const Case cases[] = {
      {"retina, short, top", 0, 0, 2880, 1800, 2, false, false,
       "set_outer_position 860 88, set_outer_size 1160 244"},
      {"retina, tall, top", 0, 0, 2880, 1800, 2, true, false,
       "set_outer_position 860 88, set_outer_size 1160 600"},
      {"retina, short, bottom", 0, 0, 2880, 1800, 2, false, true,
       "set_outer_position 860 1376, set_outer_size 1160 244"},
      {"retina, tall, bottom", 0, 0, 2880, 1800, 2, true, true,
       "set_outer_position 860 1020, set_outer_size 1160 600"},
      {"second monitor above and right", 1920, -200, 1280, 720, 1, false, false,
       "set_outer_position 2270 -156, set_outer_size 580 122"},
      {"narrower than the bar", 10, 0, 500, 400, 1, false, false,
       "set_outer_position 10 44, set_outer_size 580 122"},
      {"scale 1.5, products truncated", 0, 0, 1920, 1080, 1.5, false, true,
       "set_outer_position 525 762, set_outer_size 870 183"},
  };
  for (const auto& c : cases) {
    shell::HeadlessApp app;
    auto stage = std::make_shared<AppStage>(app, c.x, c.y, c.width, c.height, c.scale);
    ASSERT_TRUE(control::open_windows(app, stage)) << c.what;
    stage->set_tall(c.tall);
    // The only way to the bottom edge: an action point under the bar.
    if (c.bottom) {
      PixelRect bar = stage->bar_rect();
      ASSERT_TRUE(stage->keep_clear(bar.x, bar.y)) << c.what;
    }
    stage->place_bar();
    EXPECT_EQ(last_placement(app), c.placed) << c.what;
  }
}

TEST(ControlWindowsTest, AnActionPointNearTheBarMovesItToTheOtherEdgeAndBack) {
  shell::HeadlessApp app;
  auto stage = std::make_shared<AppStage>(app, 0, 0, 2880, 1800, 2);
  ASSERT_TRUE(control::open_windows(app, stage));
  // The bar is at (860, 88), 1160 × 244; the margin is 48 pixels.
  EXPECT_FALSE(stage->keep_clear(811, 100));   // one pixel beyond the margin
  EXPECT_FALSE(stage->keep_clear(2068, 100));  // right edge + margin is outside
  EXPECT_FALSE(stage->keep_clear(1000, 88 + 244 + 48));
  EXPECT_EQ(last_placement(app), "set_outer_position 860 88, set_outer_size 1160 244");

  EXPECT_TRUE(stage->keep_clear(812, 100));  // exactly the margin away: under
  EXPECT_TRUE(stage->bottom());
  EXPECT_EQ(last_placement(app), "set_outer_position 860 1376, set_outer_size 1160 244");
  // The old place is clear now; the new one is tested next.
  EXPECT_FALSE(stage->keep_clear(812, 100));
  EXPECT_TRUE(stage->keep_clear(1500, 1376 - 48));
  EXPECT_FALSE(stage->bottom());
  EXPECT_EQ(last_placement(app), "set_outer_position 860 88, set_outer_size 1160 244");
}

TEST(ControlWindowsTest, EffectsReachTheEffectsLayerInPointsFromTheMonitorsCorner) {
  shell::HeadlessApp app;
  AppStage stage(app, 1920, 100, 2880, 1800, 2);
  stage.effect("click", 2020, 300);
  stage.effect("aim", 1921, 101);
  stage.effect("key", 1900, 100);
  auto events = app.events();
  ASSERT_EQ(events.size(), 3u);
  for (const auto& event : events) {
    EXPECT_EQ(event.target, "hud");
    EXPECT_EQ(event.event, "control-effect");
  }
  EXPECT_EQ(events[0].payload.dump(), R"({"kind":"click","x":50.0,"y":100.0})");
  EXPECT_EQ(events[1].payload.dump(), R"({"kind":"aim","x":0.5,"y":0.5})");
  EXPECT_EQ(events[2].payload.dump(), R"({"kind":"key","x":-10.0,"y":0.0})");
}

TEST(ControlWindowsTest, TheEffectsLayerOnlyOpensWithACompositingManager) {
  for (bool compositing : {false, true}) {
    SCOPED_TRACE(compositing ? "composited" : "no compositor");
    shell::HeadlessApp app;
    app.set_compositing(compositing);
    auto stage = std::make_shared<AppStage>(app, 0, 0, 2880, 1800, 2);
    auto hud = control::open_windows(app, stage);
    ASSERT_TRUE(hud) << hud.error();
    EXPECT_EQ(*hud, 0);  // headless windows have no native number
    if (compositing) {
      EXPECT_EQ(app.operations("hud"),
                (std::vector<std::string>{"created", "raise", "set_outer_position 0 0",
                                          "set_outer_size 2880 1799",
                                          "set_ignore_cursor_events true", "show"}));
    } else {
      EXPECT_EQ(app.window("hud"), nullptr);
      EXPECT_TRUE(app.operations("hud").empty());
    }
    EXPECT_EQ(app.operations("controlbar"),
              (std::vector<std::string>{"created", "raise", "set_outer_position 860 88",
                                        "set_outer_size 1160 244", "show"}));
    EXPECT_TRUE(app.window("controlbar")->is_visible().value_or(false));

    control::register_keys(app, std::make_shared<control::state::Control>(3));
    EXPECT_EQ(app.shortcuts().size(), 4u);
    control::take_down(app);
    EXPECT_EQ(app.window("hud"), nullptr);
    EXPECT_EQ(app.window("controlbar"), nullptr);
    EXPECT_TRUE(app.shortcuts().empty());
    // The next task can open its windows again.
    EXPECT_TRUE(control::open_windows(app, stage));
  }
}

TEST(ControlWindowsTest, ABarThatCannotBeBuiltFailsTheStartWithTheOverlaySentence) {
  shell::HeadlessApp app;
  ASSERT_TRUE(app.create_window({.label = "controlbar", .title = "left over"}));
  auto stage = std::make_shared<AppStage>(app, 0, 0, 1920, 1080, 1);
  auto opened = control::open_windows(app, stage);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(),
            "The control overlay could not open: a window labelled controlbar already exists");
}

TEST(ControlWindowsTest, ATakenChordFallsBackToTheNextCandidateOrToNoShortcut) {
  shell::HeadlessApp app;
  // Another holder of the first play chord, then of both.
  ASSERT_TRUE(app.register_shortcut("<Control><Alt>space", [] {}));
  ::testing::internal::CaptureStderr();
  control::Keys keys = control::register_keys(app, std::make_shared<control::state::Control>(3));
  std::string written = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(keys.play, "Ctrl+Alt+P");
  EXPECT_EQ(keys.stop, "Ctrl+Alt+Q");
  EXPECT_EQ(keys.allow, "Ctrl+Alt+Y");
  EXPECT_EQ(keys.deny, "Ctrl+Alt+N");
  EXPECT_EQ(written,
            "[control] Ctrl+Alt+Space is not available: The shortcut <Control><Alt>space is "
            "already registered.\n");

  control::take_down(app);
  ASSERT_TRUE(app.register_shortcut("<Control><Alt>space", [] {}));
  ASSERT_TRUE(app.register_shortcut("<Control><Alt>p", [] {}));
  ::testing::internal::CaptureStderr();
  keys = control::register_keys(app, std::make_shared<control::state::Control>(3));
  written = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(keys.play, std::nullopt);
  EXPECT_EQ(keys.stop, "Ctrl+Alt+Q");
  EXPECT_NE(written.find("[control] Ctrl+Alt+Space is not available: "), std::string::npos);
  EXPECT_NE(written.find("[control] Ctrl+Alt+P is not available: "), std::string::npos);
}

class ShortcutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    control_ = std::make_shared<control::state::Control>(3, clock_);
    keys_ = control::register_keys(app_, control_);
  }
  void press(const std::string& chord) { ASSERT_TRUE(app_.press_shortcut(chord)) << chord; }

  // Asks a question on another thread and waits (bounded) until it is on the bar.
  std::future<bool> ask() {
    auto answer = std::async(std::launch::async, [this] { return control_->ask("Risky", "rm"); });
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (control_->phase() != Phase::Asking && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    EXPECT_EQ(control_->phase(), Phase::Asking);
    return answer;
  }

  shell::HeadlessApp app_;
  std::shared_ptr<control_test::ManualClock> clock_ = std::make_shared<control_test::ManualClock>();
  std::shared_ptr<control::state::Control> control_;
  control::Keys keys_;
};

TEST_F(ShortcutTest, PlayTogglesAndStopEnds) {
  press("<Control><Alt>space");
  EXPECT_EQ(control_->phase(), Phase::Running);
  press("<Control><Alt>space");
  EXPECT_EQ(control_->phase(), Phase::Paused);
  EXPECT_EQ(control_->status().note, "Paused");
  press("<Control><Alt>space");
  EXPECT_EQ(control_->phase(), Phase::Running);
  press("<Control><Alt>q");
  EXPECT_EQ(control_->phase(), Phase::Stopped);
  EXPECT_EQ(control_->status().note, "");
  // Nothing brings a stopped task back.
  press("<Control><Alt>space");
  EXPECT_EQ(control_->phase(), Phase::Stopped);
}

TEST_F(ShortcutTest, AllowAndDenyAnswerTheQuestionOnTheBarOnly) {
  control_->start();
  auto before = control_->watch().second;
  press("<Control><Alt>y");
  press("<Control><Alt>n");
  EXPECT_EQ(control_->watch().second, before) << "no question: nothing changes";

  auto allowed = ask();
  press("<Control><Alt>y");
  ASSERT_EQ(allowed.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(allowed.get());
  EXPECT_FALSE(control_->status().automatic) << "a shortcut never allows the rest";

  auto denied = ask();
  press("<Control><Alt>n");
  ASSERT_EQ(denied.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(denied.get());
  EXPECT_EQ(control_->phase(), Phase::Running);
}

}  // namespace
