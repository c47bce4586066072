// Windows the window manager closes, on a real X server with a real window
// manager (openbox): Alt+F4 on the overlay, Settings and the welcome puts
// each away as it goes on its own, and each comes back as the user brings it
// (a shake, the tray, the welcome's own way) with the page it had; a
// taskbar's Close on the Act control bar stops the task as the bar's Stop
// does, and the next task's bar shows.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "account/account.h"
#include "account/service.h"
#include "account/vault.h"
#include "app/window_manager.h"
#include "control/desktop.h"
#include "control/engine.h"
#include "control/session.h"
#include "control/state.h"
#include "control/windows.h"
#include "desktop_programs.h"
#include "platform/fake/secret_store.h"
// Last: they bring Xlib, whose macros clash with the headers above.
#include "gtk_fixture.h"
#include "window_manager_fixture.h"

namespace {

std::int64_t active_window() {
  auto text = sh("xdotool getactivewindow");
  return text.empty() ? 0 : std::stoll(text);
}

// Whether the X server shows the window.
bool viewable(std::int64_t window) {
  return output_of("xwininfo -id " + std::to_string(window)).find("IsViewable") !=
         std::string::npos;
}

// Asks the window manager to close `window`, as a taskbar's Close button
// (or `wmctrl -c`) does: the _NET_CLOSE_WINDOW message to the root window.
void close_as_a_taskbar_does(std::int64_t window) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return;
  XEvent message{};
  message.xclient.type = ClientMessage;
  message.xclient.window = static_cast<::Window>(window);
  message.xclient.message_type = XInternAtom(display, "_NET_CLOSE_WINDOW", False);
  message.xclient.format = 32;
  message.xclient.data.l[0] = CurrentTime;
  message.xclient.data.l[1] = 2;  // from a pager or taskbar
  XSendEvent(display, DefaultRootWindow(display), False,
             SubstructureRedirectMask | SubstructureNotifyMask, &message);
  XSync(display, False);
  XCloseDisplay(display);
}

class WindowCloseTest : public WindowManagerAppTest {
 protected:
  void SetUp() override {
    WindowManagerAppTest::SetUp();
    // Signed in, so the tray's Settings… opens Settings.
    auto secrets = std::make_shared<platform::fake::MemorySecretStore>();
    auto account = std::make_shared<account::Account>(
        account::oauth::Clerk{.base = "http://127.0.0.1:9", .client_id = "tarvik"},
        std::make_shared<account::vault::Credentials>(secrets));
    ASSERT_TRUE(account->keep(account::Session{
        .refresh_token = "r", .email = "a@example.org", .verified_at = account::now_seconds()}));
    account::service::install(account);
    app_->set_close_handler([this](shell::CloseRequest& request) {
      app::window_manager::on_close_request(*app_, control_, request);
    });
  }
  std::int64_t number_of(std::string_view label) {
    auto window = app_->window(label);
    return window ? window->native_id().value_or(0) : 0;
  }

  control::ControlState control_;
};

TEST_F(WindowCloseTest, AltF4PutsAWindowAwayAndTheUserBringsItBack) {
  run_checks([&] {
    wait_until_pages_ready();
    struct Case {
      const char* label;
      std::function<void()> bring;  // as the user does
    };
    const Case cases[] = {
        {"overlay", [&] { app::window_manager::show_overlay(*app_, 600, 500); }},
        {"settings", [&] { app::window_manager::show_settings(*app_); }},
        {"welcome", [&] { app::window_manager::show_welcome(*app_); }},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.label);
      c.bring();
      const std::int64_t window = number_of(c.label);
      ASSERT_NE(window, 0);
      ASSERT_TRUE(eventually([&] { return active_window() == window; }, 20s))
          << "active: " << active_window();
      output_of("xdotool key alt+F4");
      EXPECT_TRUE(eventually([&] { return !viewable(window); }, 20s));
      ASSERT_EQ(number_of(c.label), window) << "the same window, kept";
      c.bring();
      EXPECT_TRUE(eventually([&] { return viewable(window) && active_window() == window; }, 20s))
          << "back, with the keyboard";
      (void)app_->window(c.label)->hide();
    }
    // Every page is the one it was: none was loaded again.
    EXPECT_EQ(recorder_.named("probe_ready").size(), 4u);

    // The control bar never takes the keyboard: a taskbar closes it. The
    // task stops as the bar's Stop stops it; its end takes the bar down,
    // and the next task's bar shows.
    auto session = std::make_shared<control::Session>();
    session->control = std::make_shared<control::state::Control>(3);
    session->stage = std::make_shared<control::AppStage>(*app_, 0, 0, 1920, 1080, 1);
    control_.replace(session);
    ASSERT_TRUE(control::open_windows(*app_, session->stage));
    std::int64_t bar = number_of("controlbar");
    ASSERT_NE(bar, 0);
    ASSERT_TRUE(eventually([&] { return viewable(bar); }, 20s));
    close_as_a_taskbar_does(bar);
    EXPECT_TRUE(eventually(
        [&] { return session->control->phase() == control::state::Phase::Stopped; }, 20s));
    EXPECT_EQ(number_of("controlbar"), bar) << "it goes with the task's end";
    control::take_down(*app_);
    control_.clear();
    ASSERT_TRUE(control::open_windows(*app_, session->stage));
    bar = number_of("controlbar");
    EXPECT_TRUE(eventually([&] { return bar != 0 && viewable(bar); }, 20s));
    control::take_down(*app_);
  });
}

}  // namespace
