// The desktop permissions against the real X server of the test desktop:
// Xvfb offers XTest and lets the root window be read, so both are granted.
#include "sensing/permissions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/desktop.h"
#include "platform/x11/connection.h"
#include "platform/x11/desktop.h"
#include "platform/x11/permissions.h"

// Xlib and GDK last: their macros clash with our headers.
// clang-format off
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <X11/Xlib.h>
// clang-format on

namespace {

using namespace std::chrono_literals;

TEST(DesktopPermissions, AreGrantedOnAnXServerWithXTestAndReadableRoot) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') GTEST_SKIP() << "needs the test desktop's X server";
  auto toolkit = platform::x11::private_toolkit_thread();
  ASSERT_TRUE(toolkit);
  platform::install(platform::x11::make_desktop(*toolkit));
  auto granted = permissions::current();
  platform::install(nullptr);
  EXPECT_TRUE(granted.accessibility);
  EXPECT_TRUE(granted.screen_recording);
}

// Xlib has one error handler for the whole process, and the toolkit sets
// and restores it around each error trap on its own thread. Probes run on
// other threads beside those traps (each task's start), and an error on one
// of our connections (a window gone between two requests) must return: a
// handler left passing errors on to itself never does, and whoever holds
// that connection hangs. Once the traps and probes are over, our handler is
// the one installed and records every error on its connection.
TEST(DesktopPermissions, ProbesBesideTheToolkitsErrorTrapsLeaveOurErrorHandlerWorking) {
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') GTEST_SKIP() << "needs the test desktop's X server";
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  GdkDisplay* toolkit = gdk_display_get_default();
  ASSERT_NE(toolkit, nullptr);
  // As the desktop layer does on the toolkit's thread.
  platform::x11::install_error_handler();
  // No window has this number: the server answers BadWindow.
  constexpr unsigned long kNoWindow = 0x3ffffff0;

  std::atomic<bool> done{false};
  std::atomic<int> probes{0}, returned{0};
  std::thread prober([&] {
    while (!done.load()) {
      if (platform::x11::probe_desktop_access().screen_capture) ++probes;
    }
  });
  std::thread failing([&] {
    auto connection = platform::x11::Connection::open();
    if (connection) {
      for (int i = 0; i < 1500; ++i) {
        XMapWindow((*connection)->display(), kNoWindow);
        (void)(*connection)->take_error();
        ++returned;
      }
    }
    done = true;
  });
  // The toolkit's traps, on its thread, while both run. A generous bound:
  // only an error that never returns comes near it.
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (!done.load() && std::chrono::steady_clock::now() < deadline) {
    gdk_x11_display_error_trap_push(toolkit);
    XSync(gdk_x11_display_get_xdisplay(toolkit), False);
    gdk_x11_display_error_trap_pop_ignored(toolkit);
  }
  if (!done.load()) {
    // The stuck thread cannot be joined: report and end here.
    std::fprintf(stderr, "an X error on our connection never returned (%d of 1500 did)\n",
                 returned.load());
    std::_Exit(1);
  }
  failing.join();
  prober.join();
  EXPECT_GT(probes.load(), 0) << "no probe could read the screen";

  auto connection = platform::x11::Connection::open();
  ASSERT_TRUE(connection);
  int recorded = 0;
  for (int i = 0; i < 50; ++i) {
    XMapWindow((*connection)->display(), kNoWindow);
    if ((*connection)->take_error()) ++recorded;
  }
  EXPECT_EQ(recorded, 50);
}

}  // namespace
