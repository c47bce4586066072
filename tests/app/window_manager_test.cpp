// Window placement and window steps on the headless shell: where the overlay
// lands for scripted displays, what putting it away does, and which window a
// signed-out user gets for the settings.
#include "app/window_manager.h"

#include <gtest/gtest.h>

#include <limits>

#include "shell/headless.h"
#include "shell/windows.h"

namespace {

using app::window_manager::overlay_position;
using shell::Monitor;

// A display with its bounds and work area in physical pixels.
Monitor display(int x, int y, int width, int height, int work_x, int work_y, int work_width,
                int work_height, double scale = 1.0) {
  return Monitor{.name = "display",
                 .x = x,
                 .y = y,
                 .width = width,
                 .height = height,
                 .work_x = work_x,
                 .work_y = work_y,
                 .work_width = work_width,
                 .work_height = work_height,
                 .scale_factor = scale};
}

TEST(OverlayPlacement, StaysBesideThePointerInsideItsDisplaysWorkArea) {
  const Monitor laptop = display(0, 0, 1440, 900, 0, 25, 1440, 875);
  const Monitor left_of_laptop = display(-1920, 0, 1920, 1080, -1920, 0, 1920, 1040);
  const Monitor narrow = display(0, 0, 400, 900, 0, 0, 400, 900);
  const Monitor retina = display(0, 0, 2880, 1800, 0, 50, 2880, 1750, 2.0);
  const Monitor uhd = display(0, 0, 3840, 2160, 0, 0, 3840, 2160, 2.0);
  const Monitor uhd_right = display(1440, 0, 3840, 2160, 1440, 0, 3840, 2160, 2.0);
  struct Case {
    const char* what;
    std::vector<Monitor> displays;
    int x, y;
    std::int64_t expected_x, expected_y;
  };
  const Case cases[] = {
      {"plain offset", {laptop}, 100, 100, 120, 60},
      {"far right edge", {laptop}, 1439, 300, 1440 - 448, 260},
      {"near the top", {laptop}, 300, 10, 320, 25 + 8},
      {"near the bottom", {laptop}, 300, 899, 320, 25 + 875 - 468},
      {"display to the left", {laptop, left_of_laptop}, -100, 500, -1920 + 1920 - 448, 460},
      {"top of the left display", {laptop, left_of_laptop}, -500, 5, -480, 8},
      {"gap between displays uses the first", {laptop, left_of_laptop}, 3000, 100, 1440 - 448, 60},
      {"work area too narrow", {narrow}, 200, 300, 8, 260},
      {"scaled display: the pointer's pixels become points", {retina}, 2878, 20, 1440 - 448,
       25 + 8},
      {"scale 2, a shake near the top left", {uhd}, 500, 500, 250 + 20, 250 - 40},
      {"scale 2, a shake low in the middle", {uhd}, 1900, 1400, 950 + 20, 1080 - 468},
      {"scale 2, far right", {uhd}, 3839, 1000, 1920 - 448, 500 - 40},
      {"scale 2 beside scale 1: the pointer on the scaled one", {laptop, uhd_right}, 1440 + 1000,
       600, 720 + 500 + 20, 300 - 40},
      {"scale 2 beside scale 1: the pointer on the plain one", {uhd_right, laptop}, 1000, 600,
       1440 - 448, 25 + 875 - 468},
      {"no displays", {}, 100, 100, 120, 60},
  };
  for (const auto& c : cases) {
    auto position = overlay_position(c.x, c.y, c.displays);
    EXPECT_EQ(position.x, c.expected_x) << c.what;
    EXPECT_EQ(position.y, c.expected_y) << c.what;
  }
}

TEST(OverlayPlacement, PhysicalPixelsBecomePointsTruncatedAndSaturated) {
  using app::window_manager::to_points;
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  EXPECT_EQ(to_points(2879, 2.0), 1439);
  EXPECT_EQ(to_points(-3, 2.0), -1);  // toward zero, not down
  EXPECT_EQ(to_points(1000, 1.5), 666);
  EXPECT_EQ(to_points(1e12, 1.0), kMax);
  EXPECT_EQ(to_points(-1e12, 1.0), kMin);
  EXPECT_EQ(to_points(0, 0.0), 0);  // 0/0 is not a number
  EXPECT_EQ(to_points(5, 0.0), kMax);
}

class WindowManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { app_.create_windows(shell::configured_windows()); }
  shell::HeadlessApp app_;
};

TEST_F(WindowManagerTest, ShowingTheOverlayPlacesShowsAndFocusesItWithoutResizing) {
  app_.set_monitors({display(0, 0, 1440, 900, 0, 25, 1440, 875)});
  app::window_manager::show_overlay(app_, 100, 100);
  EXPECT_EQ(app_.operations("overlay"),
            (std::vector<std::string>{"created", "set_position 120 60", "show", "focus"}));
}

TEST_F(WindowManagerTest, HidingTheOverlayRestoresItsSizeAndGivesBackTheFocus) {
  app::window_manager::resize_overlay(app_, 300);
  app::window_manager::show_overlay(app_, 100, 100);
  app::window_manager::hide_overlay(app_);
  auto steps = app_.operations("overlay");
  ASSERT_GE(steps.size(), 3u);
  EXPECT_EQ(steps[1], "set_size 440 300");
  EXPECT_EQ(std::vector<std::string>(steps.end() - 2, steps.end()),
            (std::vector<std::string>{"set_size 440 152", "hide"}));
  EXPECT_EQ(app_.operations("app"), std::vector<std::string>{"hide_application"});
}

TEST_F(WindowManagerTest, HidingTheOverlayWhileAnotherWindowIsOpenKeepsTheFocus) {
  ASSERT_TRUE(app_.window("settings")->show());
  app::window_manager::show_overlay(app_, 100, 100);
  app::window_manager::hide_overlay(app_);
  EXPECT_EQ(app_.operations("overlay").back(), "hide");
  EXPECT_TRUE(app_.operations("app").empty());
}

TEST_F(WindowManagerTest, SignedOutSettingsShowTheWelcomeWindowInstead) {
  app::window_manager::show_settings(app_);
  EXPECT_EQ(app_.operations("welcome"),
            (std::vector<std::string>{"created", "show", "unminimize", "focus"}));
  EXPECT_EQ(app_.operations("settings"), std::vector<std::string>{"created"});
}

// A window of the start found gone when it is to be shown is made again
// (the user asked to see it); every other operation on a missing window does
// nothing.
TEST(WindowManagerWithoutWindows, ShowingMakesAWindowAgainAndEveryOtherOperationDoesNothing) {
  shell::HeadlessApp app;
  app::window_manager::resize_overlay(app, 200);
  app::window_manager::hide_settings(app);
  EXPECT_TRUE(app.operations("overlay").empty());
  EXPECT_TRUE(app.operations("settings").empty());
  // Nothing is visible, so putting the (missing) overlay away still hands
  // the focus back.
  app::window_manager::hide_overlay(app);
  EXPECT_EQ(app.operations("app"), std::vector<std::string>{"hide_application"});

  app::window_manager::show_overlay(app, 1, 1);
  EXPECT_EQ(app.operations("overlay"),
            (std::vector<std::string>{"created", "set_position 21 8", "show", "focus"}));
  // Signed out: the welcome instead, made too.
  app::window_manager::show_settings(app);
  EXPECT_EQ(app.operations("welcome"),
            (std::vector<std::string>{"created", "show", "unminimize", "focus"}));
  EXPECT_TRUE(app.operations("settings").empty());
}

}  // namespace
