// Shared by the GUI tests that look at the program's own windows on the X
// server: the embedded front end in real WebKitGTK windows, the real router
// and the setup hook (which shows the welcome: the user of a fresh settings
// folder is signed out), with the checks on a second thread. The Act control
// bar's page is told of a task that counts down, as when a task opens the
// bar, so that it paints its panel. The desktop layer is a scripted one.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "app/router.h"
#include "app/startup.h"
#include "platform/desktop.h"
#include "platform/fake/desk.h"
#include "shell/context.h"
// Last: it brings Xlib, whose macros would clash with the headers above.
#include "gtk_fixture.h"

namespace {

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tarvik-program-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    ::setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
    display_ = XOpenDisplay(nullptr);
    ASSERT_NE(display_, nullptr);
    // A scripted desk that allows input and capture, so the overlay shows
    // its card rather than a banner about desktop access.
    platform::install(platform::fake::Desk::create()->desktop());
  }
  void TearDown() override {
    platform::install(nullptr);
    paint_desktop(0);
    if (display_) XCloseDisplay(display_);
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  // Paints the root window one colour (0xRRGGBB). (The test's connection
  // stays open: an X server whose last client leaves starts afresh, and the
  // colour would go with it.)
  void paint_desktop(unsigned long colour) {
    if (!display_) return;
    Window root = DefaultRootWindow(display_);
    XSetWindowBackground(display_, root, colour);
    XClearWindow(display_, root);
    XSync(display_, False);
  }

  // The Act control bar as a task makes and shows it, at (x, y) points,
  // `height` points tall (300 while it counts down, 122 while the task runs).
  static void open_control_bar(GtkApp& app, double x, double y, double height) {
    shell::on_main(app, [&] {
      auto bar = app.create_window({.label = "controlbar",
                                    .title = "Tarvik controls",
                                    .width = 580,
                                    .height = height,
                                    .transparent = true,
                                    .always_on_top = true,
                                    .skip_taskbar = true,
                                    .shadow = false,
                                    .focus = false,
                                    .focusable = false,
                                    .has_position = true,
                                    .x = x,
                                    .y = y});
      if (bar) (void)(*bar)->show();
      return 0;
    });
  }

  // Runs the program with `context` here and `checks` on another thread,
  // which then ends it.
  void run_program(shell::ShellContext context, const std::function<void(GtkApp&)>& checks) {
    auto made = GtkApp::create(std::move(context));
    ASSERT_TRUE(made) << made.error();
    GtkApp& app = **made;
    auto state = std::make_shared<app::AppState>();
    auto control = std::make_shared<control::ControlState>();
    auto route = app::router::handler({.app = &app, .state = state, .control = control});
    app.set_command_handler([route](shell::Invocation call, shell::Reply reply) {
      if (call.command == "control_state") {
        reply.ok(Json{{"phase", "countdown"},
                      {"agent", "Tarvik"},
                      {"instruction", "Open the downloads folder"},
                      {"keys", {{"play", "Ctrl+Alt+Space"}, {"stop", "Ctrl+Alt+Q"}}}});
        return;
      }
      route(std::move(call), std::move(reply));
    });
    std::thread worker;
    int code = app.run([&]() -> Status {
      TRY_STATUS(app::startup::setup_hook(app));
      worker = std::thread([&] {
        checks(app);
        app.exit(0);
      });
      return {};
    });
    if (worker.joinable()) worker.join();
    // The pointer listener holds the application: it ends first, as at exit.
    app::startup::stop_desktop_sensing();
    EXPECT_EQ(code, 0);
  }

  std::filesystem::path root_;
  Display* display_ = nullptr;
};

}  // namespace
