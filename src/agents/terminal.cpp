// Terminal windows. The script is created exclusively under a random name, so
// two windows opened at once never share or overwrite a script, and nobody
// but the user can read or change it before it runs. The terminal runs it as
// a program of its own; no shell of ours reads the command.
#include "agents/terminal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/log.h"
#include "base/process.h"
#include "base/text.h"

namespace agents::terminal {

namespace fs = std::filesystem;

namespace {

std::string could_not_open(std::string_view reason) {
  return "The window could not open: " + std::string(reason);
}

std::string random_name() {
  boost::uuids::random_generator generator;
  std::string hex;
  for (char c : boost::uuids::to_string(generator()))
    if (c != '-') hex.push_back(c);
  return "tarvik-" + hex + ".command";
}

}  // namespace

std::string quoted(std::string_view word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'')
      out.append("'\\''");
    else
      out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

std::string command_line(const fs::path& program, const std::vector<std::string>& arguments) {
  std::string line = terminal::quoted(base::text::valid_utf8(program.native()));
  for (const auto& argument : arguments) {
    line.push_back(' ');
    line.append(terminal::quoted(argument));
  }
  return line;
}

std::string script_text(std::string_view command, std::string_view path) {
  std::string text;
  text.append("#!/bin/bash\n");
  text.append("rm -f \"$0\"\n");
  text.append("export PATH=").append(terminal::quoted(path)).append("\n");
  text.append("cd \"$HOME\"\n");
  text.append(command).append("\n");
  text.append("echo\n");
  text.append("exec \"${SHELL:-/bin/sh}\" -l\n");
  return text;
}

fs::path script_folder() {
  const char* tmpdir = std::getenv("TMPDIR");
  if (tmpdir != nullptr && *tmpdir != '\0') return fs::path(tmpdir);
  return fs::path("/tmp");
}

Status open_terminal(std::string_view command) {
  fs::path script = script_folder() / random_name();

  // The PATH the program's children get: the login shell's, adopted at
  // start-up, so the window finds the programs the program found.
  std::optional<std::string> path = base::process::child_path();
  std::string path_value;
  if (path && base::text::is_valid_utf8(*path)) path_value = *path;
  std::string text = script_text(command, path_value);

  int descriptor =
      ::open(script.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700);
  if (descriptor < 0) return fail(could_not_open(std::strerror(errno)));
  // The umask may have taken bits away; the owner must be able to run it.
  if (::fchmod(descriptor, 0700) != 0) {
    int error = errno;
    ::close(descriptor);
    return fail(could_not_open(std::strerror(error)));
  }
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t written = ::write(descriptor, rest.data(), rest.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      ::close(descriptor);
      return fail(could_not_open(std::strerror(error)));
    }
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  if (::close(descriptor) != 0) return fail(could_not_open(std::strerror(errno)));

  auto started = base::process::start_detached(
      {.program = "x-terminal-emulator", .args = {"-e", script.string()}},
      [](const base::process::Exit& exit) {
        if (!exit.success())
          base::log::line("[agent]", "the terminal window ended with {}", exit.describe());
      });
  if (!started) return fail(could_not_open(started.error()));
  return {};
}

}  // namespace agents::terminal
