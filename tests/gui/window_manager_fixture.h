// The GTK app fixture on a desktop with a real window manager (openbox) and
// the X11 desktop layer installed, its toolkit work run on the app's main
// thread.
#pragma once

#include <functional>
#include <optional>

#include "base/process.h"
#include "desktop_programs.h"
#include "gtk_fixture.h"
#include "platform/desktop.h"
#include "platform/x11/desktop.h"

namespace {

class WindowManagerAppTest : public GtkAppTest {
 protected:
  void SetUp() override {
    openbox_ = quiet("openbox", {"--replace"});
    ASSERT_TRUE(openbox_);
    ASSERT_TRUE(eventually(window_manager_running));
    GtkAppTest::SetUp();
    platform::install(platform::x11::make_desktop(platform::x11::MainThread{
        .run = [this](std::function<void()> work) { shell::on_main(*app_, work); },
        .is_current = [this] { return app_->on_main_thread(); },
    }));
  }
  void TearDown() override {
    platform::install(nullptr);
    GtkAppTest::TearDown();
    openbox_.reset();
    eventually([] { return !window_manager_running(); }, 3s);
  }

  std::optional<base::process::Child> openbox_;
};

}  // namespace
