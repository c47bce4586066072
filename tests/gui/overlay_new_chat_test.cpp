// The real overlay page on a real X server with a real window manager
// (openbox), clicked and typed at with xdotool as a user does: after New chat
// on a long conversation the window goes back to its resting height, and a
// click in the strip the page no longer draws, while the window manager has
// not yet followed, leaves the text field the keyboard, so the question
// typed next is in it.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "app/router.h"
#include "app/window_manager.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "desktop_programs.h"
#include "platform/desktop.h"
#include "platform/fake/desk.h"
#include "shell/context.h"
#include "shell/gtk/gtk_app.h"
#include "shell/gtk/testing.h"
#include "support/long_answer.h"

namespace {

using namespace std::chrono_literals;
namespace testing_hooks = shell::gtk::testing;
using base::json::Json;

// What xwininfo says of a window's height, 0 when it cannot tell.
int height_of(std::int64_t window) {
  std::string info = output_of("xwininfo -id " + std::to_string(window));
  auto at = info.find("Height:");
  return at == std::string::npos ? 0 : std::atoi(info.c_str() + at + 7);
}

class OverlayNewChat : public ::testing::Test {
 protected:
  void SetUp() override {
    openbox_ = quiet("openbox", {"--replace"});
    ASSERT_TRUE(openbox_);
    for (int attempt = 0; attempt < 500 && !window_manager_running(); ++attempt)
      std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(window_manager_running());
    // With a compositing manager the whole window, clear margin included,
    // takes clicks (without one it is cut to its card).
    compositor_ = quiet("xcompmgr");
    ASSERT_TRUE(compositor_);
    char pattern[] = "/tmp/tarvik-new-chat-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    ::setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
    platform::install(platform::fake::Desk::create()->desktop());
  }
  void TearDown() override {
    platform::install(nullptr);
    compositor_.reset();
    openbox_.reset();
    for (int attempt = 0; attempt < 150 && window_manager_running(); ++attempt)
      std::this_thread::sleep_for(20ms);
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  static std::string evaluate(shell::gtk::GtkApp& app, const std::string& script) {
    auto value = testing_hooks::evaluate(app, "overlay", script);
    return value ? *value : "error: " + value.error();
  }
  // Polls a script until it answers true.
  static bool wait_true(shell::gtk::GtkApp& app, const std::string& script,
                        std::chrono::milliseconds bound = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
      if (evaluate(app, script) == "true") return true;
      std::this_thread::sleep_for(30ms);
    }
    return false;
  }

  std::optional<base::process::Child> openbox_;
  std::optional<base::process::Child> compositor_;
  std::filesystem::path root_;
};

TEST_F(OverlayNewChat, AClickWhereNothingIsDrawnLeavesTheFieldTheKeyboard) {
  const std::string reply = test_support::long_answer(6000);
  Json saved = Json::array({Json{{"id", "long"},
                                 {"timestamp", "2026-03-01T10:00:00Z"},
                                 {"content_type", "text"},
                                 {"context_preview", ""},
                                 {"query", "Explain it all"},
                                 {"response", reply},
                                 {"tool_calls", Json::array()}}});
  ASSERT_TRUE(base::files::write_atomic(root_ / "tarvik" / "history.json", saved.dump()));

  auto made = shell::gtk::GtkApp::create(shell::build_shell_context());
  ASSERT_TRUE(made) << made.error();
  shell::gtk::GtkApp& app = **made;
  auto state = std::make_shared<app::AppState>();
  auto control = std::make_shared<control::ControlState>();
  app.set_command_handler(app::router::handler({.app = &app, .state = state, .control = control}));
  std::vector<std::string> typed;
  std::string focused_after;
  int rest_height = 0;
  auto checks = [&] {
    const std::string field = "document.querySelector('[aria-label=\"Message\"]')";
    ASSERT_TRUE(wait_true(app, field + " !== null"));
    app::window_manager::show_overlay(app, 700, 700);
    ASSERT_TRUE(wait_true(app,
                          "document.visibilityState === 'visible' && "
                          "document.activeElement === " +
                              field));
    const std::int64_t window = app.window("overlay")->native_id().value_or(0);
    ASSERT_NE(window, 0);
    // The long conversation, opened from the history panel: the window
    // grows to its tallest.
    evaluate(app,
             "window.dispatchEvent(new KeyboardEvent('keydown', "
             "{ key: 'h', ctrlKey: true, bubbles: true })); 1");
    ASSERT_TRUE(wait_true(app, "document.querySelector('[class*=\"_historyEntry_\"]') !== null"));
    evaluate(app, "document.querySelector('[class*=\"_historyEntry_\"]').click(); 1");
    ASSERT_TRUE(wait_true(app, "document.querySelector('[aria-label=\"New chat\"]') !== null"));
    for (int attempt = 0; attempt < 500 && height_of(window) < 400; ++attempt)
      std::this_thread::sleep_for(20ms);
    ASSERT_GE(height_of(window), 400);
    ASSERT_TRUE(
        wait_true(app, "(" + field + ".focus(), document.activeElement === " + field + ")"));

    // Where the page meets each press.
    evaluate(app,
             "window.__presses = []; addEventListener('mousedown', (e) => "
             "window.__presses.push(e.target.tagName + '.' + e.target.className), true); 1");

    // Where the window is on the screen (its top-left corner stays put as
    // it shrinks).
    auto geometry = output_of("xdotool getwindowgeometry --shell " + std::to_string(window));
    int x = 0, y = 0;
    std::sscanf(geometry.substr(geometry.find("X=")).c_str(), "X=%d\nY=%d", &x, &y);
    // A real click on the clear margin around the card at (dx, dy) of the
    // window (a compositing manager runs, so the whole window takes
    // clicks), then a question: what the field holds, and where the page
    // met the press.
    auto click_then_type = [&](int dx, int dy, const std::string& text) {
      output_of("xdotool mousemove " + std::to_string(x + dx) + " " + std::to_string(y + dy) +
                " click 1");
      wait_true(app, "window.__presses.length > 0", 10s);
      std::string press = evaluate(app, "JSON.stringify(window.__presses.pop() ?? null)");
      output_of("xdotool type --delay 20 " + text);
      wait_true(app, field + ".value === '" + text + "'", 10s);
      std::string value = evaluate(app, field + ".value");
      evaluate(app, field + ".value = ''; 1");
      return press + " " + value;
    };
    typed.push_back(click_then_type(220, 1, "one"));  // above the tall card

    // New chat: the window goes back to its resting height; a click on the
    // margin below the card, then one above it.
    evaluate(app, "document.querySelector('[aria-label=\"New chat\"]').click(); 1");
    for (int attempt = 0; attempt < 500 && height_of(window) > 200; ++attempt)
      std::this_thread::sleep_for(20ms);
    rest_height = height_of(window);
    std::this_thread::sleep_for(300ms);  // past the field's own focusing after New chat
    typed.push_back(click_then_type(220, 149, "two"));
    typed.push_back(click_then_type(2, 60, "three"));
    focused_after = evaluate(app,
                             "document.activeElement?.getAttribute('aria-label') ?? "
                             "document.activeElement?.tagName");
  };
  std::thread thread;
  int code = app.run([&]() -> Status {
    thread = std::thread([&] {
      checks();
      app.exit(0);
    });
    return {};
  });
  if (thread.joinable()) thread.join();
  EXPECT_EQ(code, 0);
  // Each press reached the page where it draws nothing (its root, around
  // the card), and the field kept the keyboard.
  EXPECT_EQ(typed.size(), 3u);
  for (const std::string& each : typed) {
    EXPECT_NE(each.find("DIV._root_"), std::string::npos) << each;
    EXPECT_EQ(each.substr(each.rfind(' ') + 1).front(), '"') << each;
  }
  EXPECT_NE(typed.at(0).find("\"one\""), std::string::npos) << typed.at(0);
  EXPECT_NE(typed.at(1).find("\"two\""), std::string::npos) << typed.at(1);
  EXPECT_NE(typed.at(2).find("\"three\""), std::string::npos) << typed.at(2);
  EXPECT_EQ(focused_after, "\"Message\"");
  EXPECT_EQ(rest_height, 152);
}

}  // namespace
