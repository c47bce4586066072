// The desktop permissions against the real X server of the test desktop:
// Xvfb offers XTest and lets the root window be read, so both are granted.
#include "sensing/permissions.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(DesktopPermissions, AreGrantedOnAnXServerWithXTestAndReadableRoot) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') GTEST_SKIP() << "needs the test desktop's X server";
  auto granted = permissions::current();
  EXPECT_TRUE(granted.accessibility);
  EXPECT_TRUE(granted.screen_recording);
}

}  // namespace
