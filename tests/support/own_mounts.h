// A test that needs mounts of its own (a small tmpfs to fill, a folder made
// read-only) makes a private mount namespace in a child process: as root
// directly, else inside a user namespace of its own, where the caller is
// root. Only when neither can be made does the test skip, saying why. The
// command-line tests decide the same in tests/cli/support/needs.sh.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace support {

namespace own_mounts {

// Writes `text` to a file of /proc/self (the user namespace's maps).
inline bool write_proc(const char* file, const std::string& text) {
  int fd = ::open(file, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written;
}

}  // namespace own_mounts

// Moves the calling process into a mount namespace of its own whose mounts
// reach no other process. Call it in a single-threaded child (after fork):
// a user namespace cannot be entered by a process with other threads.
inline Status enter_own_mount_namespace() {
  if (::unshare(CLONE_NEWNS) != 0) {
    const int as_is = errno;
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
      return fail(std::string("no mount namespace of its own could be made (") +
                  std::strerror(as_is) + "), nor one in a user namespace (" + std::strerror(errno) +
                  ")");
    if (!own_mounts::write_proc("/proc/self/setgroups", "deny") ||
        !own_mounts::write_proc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !own_mounts::write_proc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
      return fail(std::string("the user namespace could not be mapped: ") + std::strerror(errno));
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return fail(std::string("the mounts could not be made private: ") + std::strerror(errno));
  return {};
}

// What `in_own_mounts` answers, before the reason, when the test cannot run.
constexpr std::string_view kCouldNotRun = "SKIP ";

// Runs `body` in a forked child inside a mount namespace of its own, so
// whatever it mounts (a small disk, a folder bound over another) is seen by
// no other process; answers what the body answered ("" when all held), or
// `kCouldNotRun` and why no namespace could be made, or why the child failed.
inline std::string in_own_mounts(const std::function<std::string()>& body) {
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) return "no pipe";
  pid_t child = ::fork();
  if (child < 0) return "no fork";
  if (child == 0) {
    ::close(pipe_ends[0]);
    std::string said;
    if (auto own = enter_own_mount_namespace(); !own)
      said = std::string(kCouldNotRun) + own.error();
    else
      said = body();
    (void)!::write(pipe_ends[1], said.data(), said.size());
    ::_exit(0);
  }
  ::close(pipe_ends[1]);
  std::string said;
  char buffer[4096];
  for (ssize_t got; (got = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;)
    said.append(buffer, static_cast<std::size_t>(got));
  ::close(pipe_ends[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status)) return "the child died";
  return said;
}

// Binds `source` at `target` in the calling process's mount namespace.
inline bool bind_mount(const std::filesystem::path& source, const std::filesystem::path& target) {
  return ::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

}  // namespace support
