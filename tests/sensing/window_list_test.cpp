// The desktop summary built from the on-screen window list.
#include "sensing/window_list.h"

#include <gtest/gtest.h>

namespace {

platform::OnScreen window(std::string owner, std::string title, std::int64_t layer = 0,
                          std::int32_t pid = 100) {
  platform::OnScreen entry;
  entry.owner = std::move(owner);
  entry.name = std::move(title);
  entry.layer = layer;
  entry.pid = pid;
  return entry;
}

TEST(DesktopSummaryTest, OneRowPerApplicationAndTitle) {
  std::vector<platform::OnScreen> windows = {
      window("Gedit", "notes.txt"),
      window("Gedit", "notes.txt"),         // same application and title: one row
      window("gedit", "notes.txt"),         // owners differ only in case: one row
      window("Mousepad", "notes.txt"),      // another application: its own row
      window("Dock", "panel", 20),          // above layer 0
      window("Palette", "  "),              // no title
      window("Tarvik", "overlay"),          // our own name
      window("Gedit", "own window", 0, 7),  // our own process
      window("Setup.exe.exe", "Installer"),
      window("Explorer", "Program Manager"),
  };
  auto rows = context::summary_rows(windows, 7);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].owner, "Gedit");
  EXPECT_EQ(rows[1].owner, "Mousepad");
  EXPECT_EQ(rows[2].owner, "Setup");
  EXPECT_EQ(context::summary_text("notes.txt - Gedit", rows),
            "Active window: notes.txt - Gedit\nOpen windows, front first:\n- Gedit: notes.txt\n"
            "- Mousepad: notes.txt\n- Setup: Installer\n");
}

TEST(DesktopSummaryTest, CapsRowsAndTitles) {
  std::vector<platform::OnScreen> windows;
  for (int i = 0; i < 30; ++i) windows.push_back(window("App", "Window " + std::to_string(i)));
  std::string long_title;
  for (int i = 0; i < 300; ++i) long_title += "\u00e9";
  windows[0].name = long_title;
  // Any program can set its title to bytes that are not UTF-8 at all.
  windows[1].name = std::string(16384, '\x80');
  auto rows = context::summary_rows(windows, 1);
  ASSERT_EQ(rows.size(), 25u);
  EXPECT_EQ(rows[0].title, long_title.substr(0, 240));  // 120 two-byte characters
  EXPECT_EQ(rows[1].title, std::string(120, '\x80'));
  EXPECT_EQ(rows[24].title, "Window 24");
  EXPECT_EQ(context::summary_text(std::nullopt, {}), "");
}

}  // namespace
