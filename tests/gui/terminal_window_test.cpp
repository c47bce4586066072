// A terminal window for real: the desktop's terminal (whatever
// x-terminal-emulator is on this machine) opens on the X server, runs the
// command from the script, which is gone by then, and closes when the command
// ends the script before the login shell starts. A terminal of another class
// than xterm's (a stand-in x-terminal-emulator) is found the same way: by the
// new window that shows, not by its class.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "agents/terminal.h"
#include "base/process.h"
#include "support/scoped_environment.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::ScopedEnvironment;

// The ids of the windows the X server shows now.
std::set<std::string> visible_windows() {
  auto ran = base::process::run(
      {.program = "xdotool", .args = {"search", "--onlyvisible", "--class", "."}}, "", 10s);
  std::set<std::string> windows;
  std::istringstream lines(ran ? ran->output : std::string());
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) windows.insert(line);
  return windows;
}

// The class of a window, as xprop prints it.
std::string window_class(const std::string& id) {
  auto ran = base::process::run({.program = "xprop", .args = {"-id", id, "WM_CLASS"}}, "", 10s);
  return ran ? ran->output : std::string();
}

// Runs a command through open_terminal, with the folder `bin` first on the
// children's PATH when given, and checks that a new window showed while the
// command ran and went when it ended. Answers the new window's class.
std::string runs_in_a_window_that_shows_and_goes(const fs::path& root,
                                                 const std::optional<fs::path>& bin) {
  fs::remove_all(root);
  fs::create_directories(root / "tmp");
  ScopedEnvironment tmpdir("TMPDIR", (root / "tmp").string());
  if (bin) base::process::set_child_path(bin->string() + ":" + std::getenv("PATH"));
  const std::set<std::string> before = visible_windows();

  fs::path started = root / "started";
  fs::path finished = root / "finished";
  EXPECT_TRUE(agents::terminal::open_terminal("touch '" + started.string() + "'; sleep 2; touch '" +
                                              finished.string() + "'; exit")
                  .has_value());

  auto deadline = std::chrono::steady_clock::now() + 15s;
  while (!fs::exists(started) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(fs::exists(started)) << "the command did not run";
  EXPECT_TRUE(fs::is_empty(root / "tmp")) << "the script did not delete itself";
  std::set<std::string> shown;
  while (std::chrono::steady_clock::now() < deadline && !fs::exists(finished)) {
    for (const auto& window : visible_windows())
      if (!before.contains(window)) shown.insert(window);
    if (!shown.empty()) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_FALSE(shown.empty()) << "no terminal window was shown";
  std::string classes;
  for (const auto& window : shown) classes += window_class(window);

  while (!fs::exists(finished) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(fs::exists(finished));
  auto still_shown = [&] {
    auto now = visible_windows();
    for (const auto& window : shown)
      if (now.contains(window)) return true;
    return false;
  };
  while (still_shown() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(still_shown()) << "the window stayed open: " << classes;
  if (bin) base::process::set_child_path(std::nullopt);
  fs::remove_all(root);
  return classes;
}

TEST(TerminalWindowOnTheDesktop, RunsTheCommandInAVisibleTerminal) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X server";
  fs::path root = fs::temp_directory_path() / ("tarvik-terminal-" + std::to_string(::getpid()));

  // The machine's own terminal.
  runs_in_a_window_that_shows_and_goes(root, std::nullopt);

  // Another terminal: xterm under a class of its own, as x-terminal-emulator.
  fs::path bin = fs::temp_directory_path() / ("tarvik-terminal-bin-" + std::to_string(::getpid()));
  fs::create_directories(bin);
  std::ofstream(bin / "x-terminal-emulator") << "#!/bin/sh\nexec xterm -class TarvikTerm \"$@\"\n";
  fs::permissions(bin / "x-terminal-emulator", fs::perms::owner_all);
  std::string classes = runs_in_a_window_that_shows_and_goes(root, bin);
  EXPECT_NE(classes.find("TarvikTerm"), std::string::npos) << classes;
  fs::remove_all(bin);
}

}  // namespace
