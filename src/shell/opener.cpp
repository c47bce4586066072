// xdg-open as a child process: posix_spawnp with its own process group, the
// default signal mask and dispositions, and no descriptor of ours beyond the
// standard three, so nothing of Tarvik leaks into the browser it starts.
#include "shell/opener.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/log.h"
#include "base/pool.h"

extern char** environ;

namespace shell {

Status open_with_desktop(std::string_view address) {
  if (address.empty()) return fail("There is no address to open.");
  // An argument starting with "-" would be read as an option of xdg-open.
  if (address.front() == '-')
    return fail("The address " + std::string(address) + " cannot be opened.");
  if (address.find('\0') != std::string_view::npos)
    return fail("The address cannot be opened: it holds a NUL character.");

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t no_signals, default_signals;
  sigemptyset(&no_signals);
  sigemptyset(&default_signals);
  sigaddset(&default_signals, SIGPIPE);
  sigaddset(&default_signals, SIGCHLD);
  posix_spawnattr_setsigmask(&attributes, &no_signals);
  posix_spawnattr_setsigdefault(&attributes, &default_signals);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::string program = "xdg-open";
  std::string argument(address);
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = 0;
  int error = posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0)
    return fail("The address could not be opened: xdg-open could not start (" +
                std::string(std::strerror(error)) + ").");

  base::spawn_blocking([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      base::log::line("[shell]", "xdg-open ended with status {}", status);
  });
  return {};
}

}  // namespace shell
