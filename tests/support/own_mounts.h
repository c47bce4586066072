// A test that needs mounts of its own (a small tmpfs to fill, a folder made
// read-only) makes a private mount namespace in a child process: as root
// directly, else inside a user namespace of its own, where the caller is
// root. Only when neither can be made does the test skip, saying why. The
// command-line tests decide the same in tests/cli/support/needs.sh.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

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

}  // namespace support
