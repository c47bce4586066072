// The login shell's PATH. A desktop session often starts programs with a
// shorter PATH than the user's terminal, so the folders where npm and the
// outside agents live are missing. At start-up the program asks the user's
// login shell for its PATH; the union of that, the PATH the program was
// started with, and the well-known program folders becomes the PATH for
// children of the process module (base/process.h), which every child process
// of the program gets and every program search looks through.
//
// The shell may take seconds to read its start-up files, so nothing waits
// for it but a child started before it has answered. The program's own
// environment is never changed: other threads exist by then. Any thread may
// call these functions.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace agents {

// Where outside agents and npm put their programs, in this order:
// ~/.local/bin (npm's fallback prefix of the install script),
// ~/.npm-global/bin (npm's documented per-user prefix), /usr/local/bin (npm's
// global prefix) and /home/linuxbrew/.linuxbrew/bin (Homebrew on Linux). The
// folders under the home folder are left out when it cannot be determined.
std::vector<std::filesystem::path> extra_dirs();

}  // namespace agents

namespace agents::login_path {

// Starts the login shell ($SHELL, else /bin/sh) as an interactive login shell
// that prints its PATH between two marks, and returns at once. A background
// thread waits about five seconds at most for the PATH (the shell's process
// group is ended when it takes longer) and hands the PATH for children over:
// the folders of the shell's PATH, then those of the current PATH, then
// `extra_dirs()`, keeping only absolute folders, each once at its first
// place. Children started meanwhile wait for it, within the same five
// seconds. Never fails; when the shell's PATH cannot be read it says so on
// standard error and still adds the extra folders. Called once, by start-up,
// before any other child is started.
void adopt_login_path();

// The PATH text between the first two marks of the shell's output, trimmed of
// white space; nothing when a mark is missing or the text is empty.
std::optional<std::string> between_marks(std::string_view text);

// The new PATH: the entries of the login shell's PATH, then those of the
// current PATH, then `extra`, keeping absolute folders only, each once (as a
// path: "/usr/bin/" equals "/usr/bin"), at its first place. Nothing when an
// entry cannot be joined because it holds a colon.
std::optional<std::string> merge_paths(std::optional<std::string_view> login_path,
                                       std::optional<std::string_view> current_path,
                                       const std::vector<std::filesystem::path>& extra);

}  // namespace agents::login_path
