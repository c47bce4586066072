// Who may call which command, and which addresses the opener accepts.
#include "shell/permissions.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"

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

// The one table of cases the page's rule is tested against too.
TEST(OpenRule, OpensWhatTheSharedTableSaysAndNothingElse) {
  auto text = base::files::read_all(TARVIK_SOURCE_DIR "/tests/shell/testdata/open-addresses.json");
  ASSERT_TRUE(text) << text.error();
  auto table = base::json::parse_strict(*text);
  ASSERT_TRUE(table) << table.error();
  const auto& cases = (*table)["cases"];
  ASSERT_GT(cases.size(), 40u);
  for (const auto& row : cases) {
    std::string address = row["address"].get<std::string>();
    SCOPED_TRACE(address);
    auto result = shell::check_open_rule(address);
    EXPECT_EQ(result.has_value(), row["opens"].get<bool>());
    if (!result) {
      EXPECT_FALSE(result.error().empty());
    }
  }
}

TEST(OpenRule, RefusesTextThatIsNotUtf8AndNamesTheRuleAnAddressFails) {
  EXPECT_FALSE(shell::check_open_rule("https://\xff\xfe.example"));
  EXPECT_FALSE(shell::check_open_rule("https://e.com/\xed\xa0\x80"));  // a lone surrogate
  auto result = shell::check_open_rule("HTTPS://example.com");
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find(R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)"),
            std::string::npos);
}

}  // namespace
