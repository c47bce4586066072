// The overlay and the keyboard on a real X server with a real window manager
// (openbox) and two other windows: putting the overlay away gives the
// keyboard back to the window it was summoned over, unless a click on
// another window put it away (with and without a compositing manager), and
// a desktop tool that hides the overlay for a moment brings it back where it
// was, with the keyboard it had.
#include <string>

#include "agent_loop/tool_call.h"
#include "app/state.h"
#include "app/window_manager.h"
#include "config/config.h"
#include "control/state.h"
#include "text_field_process.h"
// Last: they bring Xlib, whose macros clash with the headers above.
#include "gtk_fixture.h"
#include "window_manager_fixture.h"

namespace {

using Field = TextFieldProcess;

Field open_field_at(const std::string& klass, int x, int y) {
  return TextFieldProcess::open(klass, klass + " window", x, y, "");
}

std::int64_t active_window() {
  auto text = sh("xdotool getactivewindow");
  return text.empty() ? 0 : std::stoll(text);
}

class OverlayFocusTest : public WindowManagerAppTest {
 protected:
  std::int64_t overlay_id() { return app_->window("overlay")->native_id().value_or(0); }
  // Shows the overlay as a shake over `target` does and waits until it has
  // the keyboard.
  bool summon_over(std::int64_t target, std::int32_t x, std::int32_t y) {
    control::TARGET.store(target);
    app::window_manager::show_overlay(*app_, x, y);
    return eventually([&] { return overlay_id() != 0 && active_window() == overlay_id(); });
  }
};

TEST_F(OverlayFocusTest, PuttingTheOverlayAwayGivesTheKeyboardBackToTheWindowItWasSummonedOver) {
  run_checks([&] {
    Field editor = open_field_at("editor", 100, 100);
    Field browser = open_field_at("browser", 700, 400);
    const auto editor_id = static_cast<std::int64_t>(editor.window());
    const auto browser_id = static_cast<std::int64_t>(browser.window());
    ASSERT_NE(editor_id, 0);
    ASSERT_NE(browser_id, 0);
    sh("xdotool windowactivate --sync " + std::to_string(editor_id));
    sh("xdotool windowactivate --sync " + std::to_string(browser_id));

    // Summoned over the browser; the window manager's last focus before the
    // overlay is then the editor (the user went there and came back).
    ASSERT_TRUE(summon_over(browser_id, 900, 600));
    sh("xdotool windowactivate --sync " + std::to_string(editor_id));
    (void)app_->window("overlay")->focus();
    ASSERT_TRUE(eventually([&] { return active_window() == overlay_id(); }));

    app::window_manager::hide_overlay(*app_);
    EXPECT_TRUE(eventually([&] { return active_window() == browser_id; }))
        << "active: " << active_window() << ", browser: " << browser_id;
  });
  control::TARGET.store(0);
}

TEST_F(OverlayFocusTest, AClickOnAnotherWindowThatPutsTheOverlayAwayLeavesTheKeyboardThere) {
  run_checks([&] {
    Field editor = open_field_at("editor", 100, 100);
    Field browser = open_field_at("browser", 700, 400);
    const auto editor_id = static_cast<std::int64_t>(editor.window());
    const auto browser_id = static_cast<std::int64_t>(browser.window());
    ASSERT_NE(editor_id, 0);
    ASSERT_NE(browser_id, 0);
    for (bool composited : {false, true}) {
      SCOPED_TRACE(composited ? "with a compositor" : "without a compositor");
      std::optional<base::process::Child> compositor;
      if (composited) compositor = quiet("xcompmgr");
      sh("xdotool windowactivate --sync " + std::to_string(browser_id));
      ASSERT_TRUE(summon_over(browser_id, 900, 600));

      // The user clicks into the editor; the overlay, losing the keyboard,
      // is put away as its page does on a blur.
      sh("xdotool mousemove 200 130 click 1");
      ASSERT_TRUE(eventually([&] { return active_window() == editor_id; }))
          << "the click did not reach the editor: " << active_window();
      EXPECT_FALSE(app::window_manager::hide_overlay(*app_));
      // The keyboard stays where the user put it (the old fault took it
      // back to the browser within 100 ms).
      EXPECT_FALSE(eventually([&] { return active_window() != editor_id; }, 800ms))
          << "the keyboard went to " << active_window();

      // Escape on the overlay (the keyboard on it) still gives it back.
      ASSERT_TRUE(summon_over(browser_id, 900, 600));
      EXPECT_TRUE(app::window_manager::hide_overlay(*app_));
      EXPECT_TRUE(eventually([&] { return active_window() == browser_id; }))
          << "active: " << active_window();
    }
  });
  control::TARGET.store(0);
}

TEST_F(OverlayFocusTest, ADesktopToolBringsTheOverlayBackWhereItWasWithTheKeyboard) {
  run_checks([&] {
    Field editor = open_field_at("editor", 100, 100);
    const auto editor_id = static_cast<std::int64_t>(editor.window());
    ASSERT_NE(editor_id, 0);
    ASSERT_TRUE(summon_over(editor_id, 1200, 700));
    auto overlay = app_->window("overlay");
    auto place = [&] {
      auto at = overlay->outer_position();
      return at ? std::pair{at->x, at->y} : std::pair{-1, -1};
    };
    const auto before = place();
    ASSERT_EQ(before, (std::pair<std::int32_t, std::int32_t>{1220, 612}));

    // The agent clicks into the editor: the click takes the keyboard there.
    config::AppConfig settings = config::builtin();
    app::Approvals approvals;
    std::string question = "Click the editor";
    std::vector<history::AuditEntry> audit;
    agent_loop::Emit emit = [](std::string_view, const base::json::Json&) {};
    agent_loop::CallScope scope{.app = *app_,
                                .emit = emit,
                                .settings = settings,
                                .approvals = approvals,
                                .question = question,
                                .audit = audit,
                                .waits = {.after_hiding = std::chrono::milliseconds(300)}};
    agent_loop::run_tool_and_record(scope, "c1", "click_at", {{"x", 150}, {"y", 130}}, "user");

    EXPECT_TRUE(eventually([&] { return overlay->is_visible().value_or(false); }));
    EXPECT_TRUE(eventually([&] { return place() == before; }))
        << "at (" << place().first << ", " << place().second << ")";
    EXPECT_TRUE(eventually([&] { return active_window() == overlay_id(); }))
        << "the keyboard is on " << active_window();
  });
  control::TARGET.store(0);
}

}  // namespace
