// The desktop permissions against the real X server of the test desktop:
// Xvfb offers XTest and lets the root window be read, so both are granted.
#include "sensing/permissions.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/desktop.h"
#include "platform/x11/desktop.h"

namespace {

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

}  // namespace
