// The Act-mode windows, shortcuts and watchers on a real X server with a real
// window manager (openbox): the control bar and the effects layer as xwininfo
// and xprop show them (place, size, depth, kept above, on every workspace,
// never focused), the effects layer left out without a compositing manager
// and letting clicks through with one (xcompmgr), the shortcuts pressed with
// xdotool (one chord held by another X client), the bar's height following
// the status, and the user moving the mouse taking control back.
#include <gtest/gtest.h>

#include <future>
#include <sstream>

#include "base/process.h"
#include "control/commands.h"
#include "control/desktop.h"
#include "control/engine.h"
#include "control/session.h"
#include "control/watch.h"
#include "control/windows.h"
#include "desktop_programs.h"
#include "gtk_fixture.h"
#include "platform/desktop.h"
#include "text_field_process.h"
#include "window_manager_fixture.h"

// Xlib last (gtk_fixture.h brings it); the keysym names.
#include <X11/keysym.h>

namespace {

using control::state::Phase;

// What xwininfo says of a window: "X Y WIDTH×HEIGHT depth D STATE".
std::string xwininfo(std::int64_t window) {
  std::istringstream lines(output_of("xwininfo -id " + std::to_string(window)));
  std::map<std::string, std::string> found;
  for (std::string line; std::getline(lines, line);) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    auto key = line.substr(0, colon);
    key.erase(0, key.find_first_not_of(' '));
    auto value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    found[key] = value;
  }
  return found["Absolute upper-left X"] + " " + found["Absolute upper-left Y"] + " " +
         found["Width"] + "×" + found["Height"] + " depth " + found["Depth"] + " " +
         found["Map State"];
}

// Whether `upper` is stacked above the top-level frame that holds `lower`.
bool stacked_above(std::int64_t upper, std::int64_t lower) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  ::Window root = DefaultRootWindow(display), parent = 0, unused = 0, *children = nullptr;
  unsigned count = 0;
  // Up from `lower` to the root's child that holds it.
  auto top = static_cast<::Window>(lower);
  while (XQueryTree(display, top, &unused, &parent, &children, &count) && parent != root) {
    if (children) XFree(children);
    children = nullptr;
    top = parent;
  }
  if (children) XFree(children);
  children = nullptr;
  int upper_at = -1, lower_at = -1;
  if (XQueryTree(display, root, &unused, &parent, &children, &count)) {
    for (unsigned i = 0; i < count; ++i) {  // bottom to top
      if (children[i] == static_cast<::Window>(upper)) upper_at = static_cast<int>(i);
      if (children[i] == top) lower_at = static_cast<int>(i);
    }
  }
  if (children) XFree(children);
  XCloseDisplay(display);
  return upper_at >= 0 && lower_at >= 0 && upper_at > lower_at;
}

class ActWindowsTest : public WindowManagerAppTest {
 protected:
  std::int64_t number_of(std::string_view label) {
    auto window = app_->window(label);
    if (!window) return 0;
    return window->native_id().value_or(0);
  }
};

TEST_F(ActWindowsTest, TheBarAndTheEffectsLayerAsTheServerShowsThem) {
  run_checks([&] {
    auto stage = std::make_shared<control::AppStage>(*app_, 0, 0, 1920, 1080, 1);
    ASSERT_FALSE(app_->compositing());

    // No compositing manager: only the bar opens.
    auto hud = control::open_windows(*app_, stage);
    ASSERT_TRUE(hud) << hud.error();
    EXPECT_EQ(*hud, 0);
    EXPECT_EQ(app_->window("hud"), nullptr);
    std::int64_t bar = number_of("controlbar");
    ASSERT_NE(bar, 0);
    EXPECT_TRUE(eventually([&] { return xwininfo(bar) == "670 44 580×122 depth 32 IsViewable"; }))
        << xwininfo(bar);
    std::string props = output_of("xprop -id " + std::to_string(bar));
    // On every workspace: the window manager says so with the desktop
    // number "all" (openbox keeps no sticky state).
    for (const char* state :
         {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"})
      EXPECT_NE(props.find(state), std::string::npos) << state << "\n" << props;
    EXPECT_NE(props.find("Client accepts input or input focus: False"), std::string::npos) << props;
    EXPECT_NE(props.find("_NET_WM_DESKTOP(CARDINAL) = 4294967295"), std::string::npos) << props;
    EXPECT_NE(props.find("WM_WINDOW_ROLE(STRING) = \"controlbar\""), std::string::npos);
    EXPECT_NE(output_of("xwininfo -id " + std::to_string(bar)).find("Override Redirect State: no"),
              std::string::npos);
    EXPECT_NE(props.find("_NET_WM_NAME(UTF8_STRING) = \"Tarvik controls\""), std::string::npos);
    EXPECT_NE(output_of("xdotool getactivewindow"), std::to_string(bar) + "\n");
    control::take_down(*app_);
    EXPECT_TRUE(eventually([&] { return xwininfo(bar).find("IsViewable") == std::string::npos; }));

    // With one: the effects layer covers the monitor and lets clicks through.
    auto compositor = quiet("xcompmgr");
    ASSERT_TRUE(compositor);
    ASSERT_TRUE(eventually([&] { return app_->compositing(); }));
    auto left = TextFieldProcess::open("left-field", "left", 200, 500, "");
    auto right = TextFieldProcess::open("right-field", "right", 900, 500, "");
    const auto left_window = static_cast<std::int64_t>(left.window());
    const auto right_window = static_cast<std::int64_t>(right.window());
    output_of("xdotool windowactivate --sync " + std::to_string(right_window));
    ASSERT_TRUE(eventually([&] {
      return output_of("xdotool getactivewindow") == std::to_string(right_window) + "\n";
    }));

    hud = control::open_windows(*app_, stage);
    ASSERT_TRUE(hud) << hud.error();
    ASSERT_NE(*hud, 0);
    EXPECT_EQ(*hud, number_of("hud"));
    EXPECT_TRUE(eventually([&] { return xwininfo(*hud) == "0 0 1920×1079 depth 32 IsViewable"; }))
        << xwininfo(*hud);
    props = output_of("xprop -id " + std::to_string(*hud));
    // The window manager leaves the layer alone (its frame would catch the
    // clicks); it still says what it is.
    EXPECT_NE(
        output_of("xwininfo -id " + std::to_string(*hud)).find("Override Redirect State: yes"),
        std::string::npos);
    EXPECT_NE(props.find("_NET_WM_STATE_ABOVE"), std::string::npos) << props;
    EXPECT_NE(props.find("Client accepts input or input focus: False"), std::string::npos);
    EXPECT_NE(props.find("_NET_WM_NAME(UTF8_STRING) = \"Tarvik effects\""), std::string::npos);
    bar = number_of("controlbar");
    EXPECT_TRUE(eventually([&] { return xwininfo(bar) == "670 44 580×122 depth 32 IsViewable"; }))
        << xwininfo(bar);

    // A click on the left field, through the effects layer above it.
    EXPECT_TRUE(stacked_above(*hud, left_window));
    auto geometry = output_of("xdotool getwindowgeometry --shell " + std::to_string(left_window));
    int x = 0, y = 0;
    std::sscanf(geometry.substr(geometry.find("X=")).c_str(), "X=%d\nY=%d", &x, &y);
    output_of("xdotool mousemove " + std::to_string(x + 30) + " " + std::to_string(y + 15) +
              " click 1");
    EXPECT_TRUE(eventually([&] {
      return output_of("xdotool getactivewindow") == std::to_string(left_window) + "\n";
    })) << output_of("xdotool getmouselocation")
        << " left " << left_window << " hud " << *hud << " input rectangles "
        << XServer().input_rectangles(*hud);

    control::take_down(*app_);
    EXPECT_EQ(app_->window("hud"), nullptr);
    EXPECT_EQ(app_->window("controlbar"), nullptr);
    compositor.reset();
    EXPECT_TRUE(eventually([&] { return !app_->compositing(); }));
  });
}

TEST_F(ActWindowsTest, ShortcutsFromTheKeyboardSteerTheTaskAndAHeldChordFallsBack) {
  run_checks([&] {
    // Another X client holds Control+Alt+Space (with and without the locks).
    Display* other = XOpenDisplay(nullptr);
    ASSERT_NE(other, nullptr);
    KeyCode space = XKeysymToKeycode(other, XK_space);
    for (unsigned locks :
         {0u, unsigned{LockMask}, unsigned{Mod2Mask}, unsigned{LockMask | Mod2Mask}})
      XGrabKey(other, space, ControlMask | Mod1Mask | locks, DefaultRootWindow(other), False,
               GrabModeAsync, GrabModeAsync);
    // The keyboard focus may have gone with an earlier test's window: a key
    // then reaches nobody, grabs included.
    XSetInputFocus(other, PointerRoot, RevertToPointerRoot, CurrentTime);
    XSync(other, False);

    auto control = std::make_shared<control::state::Control>(3);
    ::testing::internal::CaptureStderr();
    control::Keys keys = control::register_keys(*app_, control);
    std::string written = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(keys.play, "Ctrl+Alt+P");
    EXPECT_EQ(keys.stop, "Ctrl+Alt+Q");
    EXPECT_EQ(keys.allow, "Ctrl+Alt+Y");
    EXPECT_EQ(keys.deny, "Ctrl+Alt+N");
    EXPECT_NE(written.find("[control] Ctrl+Alt+Space is not available: "), std::string::npos)
        << written;

    auto phase_becomes = [&](Phase phase) {
      return eventually([&] { return control->phase() == phase; });
    };
    output_of("xdotool key ctrl+alt+p");
    EXPECT_TRUE(phase_becomes(Phase::Running));
    output_of("xdotool key ctrl+alt+p");
    EXPECT_TRUE(phase_becomes(Phase::Paused));
    output_of("xdotool key ctrl+alt+p");
    EXPECT_TRUE(phase_becomes(Phase::Running));

    for (bool allow : {true, false}) {
      auto answer = std::async(std::launch::async, [&] { return control->ask("Risky", "rm"); });
      if (!phase_becomes(Phase::Asking)) {
        control->end(Phase::Stopped, "");  // lets the question go
        FAIL() << "no question on the bar";
      }
      output_of(allow ? "xdotool key ctrl+alt+y" : "xdotool key ctrl+alt+n");
      ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
      EXPECT_EQ(answer.get(), allow);
      EXPECT_FALSE(control->status().automatic);
    }

    output_of("xdotool key ctrl+alt+q");
    EXPECT_TRUE(phase_becomes(Phase::Stopped));

    control::take_down(*app_);
    // Released: the chord can be had again.
    EXPECT_TRUE(app_->register_shortcut("<Control><Alt>q", [] {}));
    EXPECT_TRUE(app_->unregister_shortcut("<Control><Alt>q"));
    XCloseDisplay(other);
  });
}

TEST_F(ActWindowsTest, TheBarFollowsTheStatusAndMovingTheMouseTakesControlBack) {
  run_checks([&] {
    output_of("xdotool mousemove 10 10");
    auto session = std::make_shared<control::Session>();
    session->control = std::make_shared<control::state::Control>(3);
    session->stage = std::make_shared<control::AppStage>(*app_, 0, 0, 1920, 1080, 1);
    session->desk = std::make_shared<control::desktop::imp::Desktop>();
    session->engine = std::make_shared<control::engine::Engine>(
        session->control, control::engine::Monitor{0, 0, 1920, 1080}, session->desk,
        session->stage);
    session->info = {.instruction = "tidy up", .agent = "Tarvik", .keys = {}};
    ASSERT_TRUE(control::open_windows(*app_, session->stage));
    const std::int64_t bar = number_of("controlbar");
    control::watch(*app_, session);

    // Tall through the countdown, short once the bar's Begin started the task.
    EXPECT_TRUE(eventually([&] { return xwininfo(bar) == "670 44 580×300 depth 32 IsViewable"; }))
        << xwininfo(bar);
    ASSERT_TRUE(control::commands::control_begin(session, "controlbar", {.all = false}));
    EXPECT_EQ(session->control->phase(), Phase::Running);
    EXPECT_TRUE(eventually([&] { return xwininfo(bar) == "670 44 580×122 depth 32 IsViewable"; }))
        << xwininfo(bar);

    // Past the grace after the start, the user takes the mouse.
    std::this_thread::sleep_for(900ms);
    output_of("xdotool mousemove 600 600");
    EXPECT_TRUE(eventually([&] { return session->control->phase() == Phase::Paused; }));
    EXPECT_EQ(session->control->status().note, "You moved the mouse");

    session->control->end(Phase::Stopped, "");
    control::take_down(*app_);
    std::this_thread::sleep_for(100ms);  // the pointer watcher's last tick
  });
}

}  // namespace
