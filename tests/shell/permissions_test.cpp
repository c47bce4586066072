// Who may call which command, and which addresses the opener accepts.
#include "shell/permissions.h"

#include <gtest/gtest.h>

namespace {

using shell::Caller;
using shell::PageOrigin;

TEST(CommandAccess, TheTableDecidesPluginCommandsAndOwnPagesReachProgramCommands) {
  struct Case {
    const char* window;
    const char* command;
    PageOrigin origin;
    bool allowed;
  };
  const Case cases[] = {
      {"overlay", "plugin:window|hide", PageOrigin::kOwn, true},
      {"settings", "plugin:window|close", PageOrigin::kOwn, false},
      {"welcome", "plugin:global-shortcut|register", PageOrigin::kOwn, false},
      {"overlay", "plugin:shell|execute", PageOrigin::kOwn, false},
      {"overlay", "plugin:shell|spawn", PageOrigin::kOwn, false},
      {"overlay", "plugin:shell|kill", PageOrigin::kOwn, false},
      {"overlay", "plugin:shell|stdin_write", PageOrigin::kOwn, false},
      {"toast", "plugin:shell|open", PageOrigin::kOwn, true},
      {"hud", "plugin:event|listen", PageOrigin::kOwn, true},
      {"controlbar", "plugin:event|unlisten", PageOrigin::kOwn, true},
      {"settings", "plugin:window|start_dragging", PageOrigin::kOwn, true},
      {"welcome", "plugin:window|internal_toggle_maximize", PageOrigin::kOwn, true},
      {"main", "plugin:app|version", PageOrigin::kOwn, true},
      {"overlay", "plugin:window|set_title", PageOrigin::kOwn, false},
      {"overlay", "plugin:webview|create_webview_window", PageOrigin::kOwn, false},
      {"overlay", "plugin:app|app_hide", PageOrigin::kOwn, false},
      {"overlay", "plugin:window|made_up_command", PageOrigin::kOwn, false},
      {"overlay", "plugin:window|", PageOrigin::kOwn, false},
      // Labels are compared whole and with letter case counting.
      {"Overlay", "plugin:event|listen", PageOrigin::kOwn, false},
      {"overlay ", "plugin:event|listen", PageOrigin::kOwn, false},
      {"over", "plugin:event|listen", PageOrigin::kOwn, false},
      {"popup", "plugin:event|listen", PageOrigin::kOwn, false},
      // Program commands skip the table, from the application's own pages only.
      {"popup", "get_config", PageOrigin::kOwn, true},
      {"hud", "get_config", PageOrigin::kOwn, true},
      {"overlay", "get_config", PageOrigin::kOther, false},
      {"overlay", "plugin:event|listen", PageOrigin::kOther, false},
  };
  auto table = shell::resolved_permission_table();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.window) + " " + c.command);
    auto result = shell::check_access(
        table, c.command, Caller{.window = c.window, .webview = c.window, .origin = c.origin});
    EXPECT_EQ(result.has_value(), c.allowed);
    if (!result) {
      EXPECT_NE(result.error().find(c.command), std::string::npos) << result.error();
    }
  }
}

TEST(CommandAccess, EveryGrantedKeyCoversTheSevenWindowsAndNothingMore) {
  auto table = shell::resolved_permission_table();
  const std::vector<std::string> seven = {"controlbar", "hud",   "main",   "overlay",
                                          "settings",   "toast", "welcome"};
  for (const auto& [key, grants] : table.granted) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(key.starts_with("plugin:"));
    for (const auto& label : seven)
      EXPECT_TRUE(shell::check_access(table, key, Caller{.window = label, .webview = ""}));
    EXPECT_FALSE(shell::check_access(table, key, Caller{.window = "popup", .webview = "popup"}));
  }
}

TEST(CommandAccess, ARefusalOutweighsAGrant) {
  shell::PermissionTable table;
  table.granted["plugin:window|show"].push_back({.windows = {"overlay"}, .webviews = {}});
  table.refused["plugin:window|show"].push_back({.windows = {"overlay"}, .webviews = {}});
  table.granted["plugin:window|hide"].push_back({.windows = {}, .webviews = {"overlay"}});
  EXPECT_FALSE(shell::check_access(table, "plugin:window|show",
                                   Caller{.window = "overlay", .webview = "overlay"}));
  // A web view label pattern grants as well as a window label pattern.
  EXPECT_TRUE(shell::check_access(table, "plugin:window|hide",
                                  Caller{.window = "x", .webview = "overlay"}));
}

TEST(OpenRule, OnlyMailTelephoneAndWebAddressesOpen) {
  struct Case {
    const char* address;
    bool opens;
  };
  const Case cases[] = {
      {"https://example.com/page?q=1", true},
      {"http://localhost:8080", true},
      {"https://ab", true},
      {"https://_x", true},
      {"https://\u00fcber.example", true},  // Unicode letters are word characters
      {"https://\u0661\u0662", true},       // and so are digits of any script
      {"mailto:someone@example.com", true},
      {"tel:0123456", true},
      {"https://a", false},  // a word character, then nothing more
      {"https://", false},
      {"HTTPS://example.com", false},
      {"Mailto:someone@example.com", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://example.com", false},
      {"tel:+44123", false},  // "+" is not a word character
      {" https://example.com", false},
      {"https://-x.example", false},
      {"https://a\nb", false},              // the last character may not be a line break
      {"https://\xff\xfe.example", false},  // not UTF-8
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto result = shell::check_open_rule(c.address);
    EXPECT_EQ(result.has_value(), c.opens);
    if (!result) {
      EXPECT_NE(result.error().find(R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)"),
                std::string::npos);
    }
  }
}

}  // namespace
