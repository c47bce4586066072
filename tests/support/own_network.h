// A test that needs a fixed loopback port which something else on this
// machine holds (a local model server on Ollama's port, say) runs again in a
// network namespace of its own, where the port is free: the same test
// program, only that test, its output on the same terminal. The X display
// and the session bus stay reachable there, since they listen on files.
// The command-line tests decide the same in tests/cli/support/needs.sh.
#pragma once

#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"

extern char** environ;

namespace support {

// Set in the test program run again, which must not try once more.
inline constexpr const char* kOwnNetworkVariable = "TARVIK_OWN_NETWORK";

inline bool in_own_network() { return std::getenv(kOwnNetworkVariable) != nullptr; }

namespace own_network {

// Runs `argv` and answers its exit status, -1 when it could not run or
// ended by a signal.
inline int run(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace own_network

// Runs this test program again with `--gtest_filter=FILTER` in a network
// namespace of its own (as root, else in a user namespace too) with its
// loopback up, and answers its exit status; an error when no namespace
// could be made.
inline Result<int> run_in_own_network(const std::string& filter) {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return fail("this test program could not be found: " + error.message());
  for (std::string how : {"-n", "-rn"}) {
    if (own_network::run({"unshare", how, "ip", "link", "set", "lo", "up"}) != 0) continue;
    ::setenv(kOwnNetworkVariable, "1", 1);
    int code = own_network::run({"unshare", how, "sh", "-c",
                                 "ip link set lo up && exec \"$0\" --gtest_filter=\"$1\"",
                                 self.native(), filter});
    ::unsetenv(kOwnNetworkVariable);
    if (code < 0) return fail("the test run again did not end by itself");
    return code;
  }
  return fail("no network namespace of its own could be made (unshare and ip are needed)");
}

}  // namespace support
