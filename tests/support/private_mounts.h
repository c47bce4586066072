// Mounts seen by one test alone: a forked child with a mount namespace of its
// own, where a test can bind a folder over another (a private folder shown
// at another path, a folder swapped for a mount during a question) without
// touching the machine's view of the files. Needs the right to make a mount
// namespace (root here); without it the body does not run and "SKIP" comes
// back.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

namespace test_support {

// Binds `source` at `target` in the calling process's mount namespace.
inline bool bind_mount(const std::filesystem::path& source, const std::filesystem::path& target) {
  return ::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

// Runs `body` in a child process with a private mount namespace; answers
// what the body answered ("" when all held), "SKIP" when no namespace could
// be made, or why the child failed.
inline std::string in_private_mounts(const std::function<std::string()>& body) {
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) return "no pipe";
  pid_t child = ::fork();
  if (child < 0) return "no fork";
  if (child == 0) {
    ::close(pipe_ends[0]);
    std::string said = "SKIP";
    if (::unshare(CLONE_NEWNS) == 0 &&
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0)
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

}  // namespace test_support
