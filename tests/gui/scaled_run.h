// GTK takes its scale factor from GDK_SCALE once per process, so a test of a
// display at twice the scale runs this test program again, with GDK_SCALE=2,
// for the running test only (its name taken from the running test itself, so
// a renamed test still runs).
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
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

// Runs the running test again at twice the scale; answers whether that run
// passed (bounded: a hang is a failure).
inline bool passes_at_twice_the_scale() {
  std::vector<std::string> environment;
  for (char** each = environ; *each; ++each)
    if (std::string_view(*each).rfind("GDK_SCALE=", 0) != 0) environment.emplace_back(*each);
  environment.emplace_back("GDK_SCALE=2");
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
