// GTK takes its scale factor from GDK_SCALE once per process, so a test of a
// display at twice the scale runs this test program again, with GDK_SCALE=2,
// for the running test only (its name taken from the running test itself, so
// a renamed test still runs): on the test desktop's own display, or on an
// Xvfb of its own at 3840x2160, the screen that scale is usually chosen for.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace {

// Whether this is the run at twice the scale.
inline bool scaled_run() {
  const char* scale = std::getenv("GDK_SCALE");
  return scale && std::string_view(scale) == "2";
}

enum class ScaledScreen { kTestDesktop, kUltraHd };

// An Xvfb of 3840x2160 that picks a free display itself; stopped when this
// ends.
class UltraHdServer {
 public:
  UltraHdServer() {
    char pattern[] = "/tmp/tarvik-uhd-XXXXXX";
    if (!::mkdtemp(pattern)) return;
    folder_ = pattern;
    std::string number = (folder_ / "display").string();
    // -noreset: a server that resets as its last client leaves turns away
    // whoever connects meanwhile.
    std::string command =
        "exec Xvfb -displayfd 3 -screen 0 3840x2160x24 -nolisten tcp -noreset 3>" + number +
        " >/dev/null 2>&1";
    char shell[] = "/bin/sh", flag[] = "-c";
    char* args[] = {shell, flag, command.data(), nullptr};
    if (::posix_spawn(&pid_, "/bin/sh", nullptr, nullptr, args, environ) != 0) {
      pid_ = 0;
      return;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (display_.empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::ifstream in(number);
      std::getline(in, display_);
    }
  }
  ~UltraHdServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
  }
  // ":N", or empty when the server did not start.
  std::string display() const { return display_.empty() ? "" : ":" + display_; }

 private:
  std::filesystem::path folder_;
  pid_t pid_ = 0;
  std::string display_;
};

// Runs the running test again at twice the scale on `screen`; answers whether
// that run passed (bounded: a hang is a failure). Its output goes where ours
// goes.
inline bool passes_at_twice_the_scale(ScaledScreen screen = ScaledScreen::kTestDesktop) {
  std::optional<UltraHdServer> server;
  if (screen == ScaledScreen::kUltraHd) {
    server.emplace();
    if (server->display().empty()) return false;
  }
  std::vector<std::string> environment;
  for (char** each = environ; *each; ++each) {
    std::string_view entry(*each);
    if (entry.starts_with("GDK_SCALE=") || (server && entry.starts_with("DISPLAY="))) continue;
    environment.emplace_back(entry);
  }
  environment.emplace_back("GDK_SCALE=2");
  if (server) environment.emplace_back("DISPLAY=" + server->display());
  std::vector<char*> env;
  for (auto& entry : environment) env.push_back(entry.data());
  env.push_back(nullptr);
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter =
      std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  char* args[] = {self.data(), filter.data(), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, self.c_str(), nullptr, nullptr, args, env.data()) != 0) return false;
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(170);
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace
