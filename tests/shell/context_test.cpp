// The application context: its version parsing and the icon drawn in code.
#include "shell/context.h"

#include <gtest/gtest.h>

namespace {

TEST(SemanticVersion, OnlyThreePlainNumbersParse) {
  struct Case {
    const char* text;
    bool parses;
  };
  const Case cases[] = {{"0.5.0", true},
                        {"10.20.30", true},
                        {"1.2", false},
                        {"1.2.3.4", false},
                        {"01.2.3", false},
                        {"1.2.x", false},
                        {"-1.2.3", false},
                        {"1..3", false},
                        {"", false},
                        {"1.2.3 ", false},
                        {"99999999999999999999.0.0", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto version = shell::parse_semantic_version(c.text);
    EXPECT_EQ(version.has_value(), c.parses);
    if (version) {
      EXPECT_EQ(version->text(), c.text);
    }
  }
}

TEST(ShellContext, TheDefaultIconIsAnOpaqueShapeOnAClearSquare) {
  auto context = shell::build_shell_context();
  const auto& icon = context.default_window_icon;
  ASSERT_EQ(icon.width, 32);
  ASSERT_EQ(icon.height, 32);
  ASSERT_EQ(icon.rgba.size(), 4096u);
  auto pixel = [&](int x, int y) { return &icon.rgba[(y * 32 + x) * 4]; };
  EXPECT_EQ(pixel(0, 0)[3], 0);  // corners are clear
  EXPECT_EQ(pixel(31, 31)[3], 0);
  EXPECT_EQ(pixel(16, 16)[3], 255);  // the middle is opaque white
  EXPECT_EQ(pixel(16, 16)[0], 255);
  EXPECT_EQ(pixel(4, 16)[3], 255);  // the edge of the square is opaque colour
  EXPECT_LT(pixel(4, 16)[1], 200);
  EXPECT_EQ(context.package.version.text(), context.config.identity.version);
}

}  // namespace
