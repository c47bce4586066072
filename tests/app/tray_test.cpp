// The tray menu and its two items, through the headless shell's tray.
#include "app/tray.h"

#include <gtest/gtest.h>

#include "shell/headless.h"
#include "shell/windows.h"

namespace {

TEST(TrayMenu, HoldsSettingsASeparatorAndQuit) {
  shell::TraySpec spec = app::tray::menu();
  EXPECT_EQ(spec.id, "main");
  EXPECT_EQ(spec.tooltip, "Tarvik");
  ASSERT_EQ(spec.items.size(), 3u);
  EXPECT_EQ(spec.items[0].id, "settings");
  EXPECT_EQ(spec.items[0].text, "Settings\xE2\x80\xA6");
  EXPECT_EQ(spec.items[1].id, "");
  EXPECT_EQ(spec.items[2].id, "quit");
  EXPECT_EQ(spec.items[2].text, "Quit Tarvik");
}

TEST(TrayMenu, ItemsOpenTheSettingsOrQuit) {
  shell::HeadlessApp app;
  app.create_windows(shell::configured_windows());
  ASSERT_TRUE(app.set_tray(app::tray::menu(),
                           [&app](const std::string& id) { app::tray::on_item(app, id); }));

  app.click_tray_item("nothing-here");
  EXPECT_EQ(app.operations("welcome"), std::vector<std::string>{"created"});
  EXPECT_FALSE(app.exit_code());

  // Signed out: the welcome window, not the settings.
  app.click_tray_item("settings");
  EXPECT_EQ(app.operations("welcome"),
            (std::vector<std::string>{"created", "show", "unminimize", "focus"}));
  EXPECT_EQ(app.operations("settings"), std::vector<std::string>{"created"});

  app.click_tray_item("quit");
  EXPECT_EQ(app.exit_code(), std::optional<int>(0));
}

}  // namespace
