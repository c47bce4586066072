// A terminal window for real: the desktop's terminal (xterm here) opens on
// the X server, runs the command from the script, which is gone by then, and
// closes when the command ends the script before the login shell starts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "agents/terminal.h"
#include "base/process.h"
#include "support/scoped_environment.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::ScopedEnvironment;

// The ids of the windows of class XTerm that the X server shows now.
std::string xterm_windows() {
  auto ran = base::process::run(
      {.program = "xdotool", .args = {"search", "--onlyvisible", "--class", "XTerm"}}, "", 10s);
  return ran ? ran->output : std::string();
}

TEST(TerminalWindowOnTheDesktop, RunsTheCommandInAVisibleTerminal) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X server";
  fs::path root = fs::temp_directory_path() / ("tarvik-xterm-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "tmp");
  ScopedEnvironment tmpdir("TMPDIR", (root / "tmp").string());
  std::string before = xterm_windows();

  fs::path started = root / "started";
  fs::path finished = root / "finished";
  ASSERT_TRUE(agents::terminal::open_terminal("touch '" + started.string() + "'; sleep 2; touch '" +
                                              finished.string() + "'; exit")
                  .has_value());

  auto deadline = std::chrono::steady_clock::now() + 15s;
  while (!fs::exists(started) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(fs::exists(started)) << "the command did not run";
  EXPECT_TRUE(fs::is_empty(root / "tmp")) << "the script did not delete itself";
  std::string shown;
  while (std::chrono::steady_clock::now() < deadline && !fs::exists(finished)) {
    shown = xterm_windows();
    if (shown != before) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(shown, before) << "no terminal window was shown";

  while (!fs::exists(finished) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(fs::exists(finished));
  while (xterm_windows() != before && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(xterm_windows(), before) << "the window stayed open";
  fs::remove_all(root);
}

}  // namespace
