// Whose PRIMARY is, on a real X server: a GTK program owns its selections
// through a hidden window of its own, so the owner counts as the program's
// window when the same process made it; another client's selection does not.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "desktop_programs.h"
#include "platform/desktop.h"
#include "platform/x11/desktop.h"
#include "text_field_process.h"

namespace {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& condition) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return condition();
}

TEST(SelectionOwner, IsTheWindowsOwnProcessOrNot) {
  auto toolkit = platform::x11::private_toolkit_thread();
  ASSERT_TRUE(toolkit);
  platform::install(platform::x11::make_desktop(*toolkit));
  auto clipboard = platform::current()->clipboard;

  TextFieldProcess field = TextFieldProcess::open("owner-field", "owner field", 100, 100,
                                                  "highlighted in the field");
  const auto window = static_cast<std::int64_t>(field.window());
  ASSERT_NE(window, 0);
  // Select all: the field's process takes PRIMARY through its hidden window.
  sh("xdotool windowfocus --sync " + std::to_string(window) + " key ctrl+a");
  EXPECT_TRUE(eventually([&] {
    return read_pipe("timeout 5 xclip -o -selection primary 2>/dev/null") ==
           "highlighted in the field";
  }));
  EXPECT_TRUE(clipboard->owned_by(platform::Selection::kPrimary, window));

  // Another client highlights something: PRIMARY is no longer the field's.
  sh("printf %s elsewhere | xclip -selection primary -i >/dev/null 2>&1");
  EXPECT_TRUE(eventually([&] {
    return read_pipe("timeout 5 xclip -o -selection primary 2>/dev/null") == "elsewhere";
  }));
  EXPECT_FALSE(clipboard->owned_by(platform::Selection::kPrimary, window));
  EXPECT_FALSE(clipboard->owned_by(platform::Selection::kPrimary, 0));
  platform::install(nullptr);
}

}  // namespace
