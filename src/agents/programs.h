// Program search: the one way every part of the program finds an outside
// program by name (the agents, their adapters, npm, OpenSSH). It looks
// through the PATH that children get (the login shell's, once start-up has
// adopted it; see login_path.h) and then the well-known program folders, so a
// program in one of those is found even when the login shell could not be
// read. Pure look-ups on the file system; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace agents {

// The file named `name` in the first folder of `folders` that holds one this
// process may run (a regular file, symbolic links followed), as a shell
// picks it; when no folder holds a runnable one, the first regular file of
// that name, so that starting it says why it cannot run. Folders that are
// not absolute (an empty entry, ".", "bin") are skipped rather than read as
// the current folder. Nothing when no folder holds such a file.
std::optional<std::filesystem::path> find_in(const std::vector<std::filesystem::path>& folders,
                                             std::string_view name);

// `find_in` over the folders of the PATH for children (an unset PATH counts
// as empty), followed by `extra_dirs()`. `name` is a bare file name such as
// "claude" or "ssh".
std::optional<std::filesystem::path> find_program(std::string_view name);

}  // namespace agents
