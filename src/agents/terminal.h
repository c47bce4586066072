// Terminal windows and shell quoting. Installing an agent, signing in to one
// in a terminal and setting Hermes up on the user's server all need a window
// where the user watches a command run and answers its prompts. The opener
// writes a small script that deletes itself when it starts, runs the command,
// and then leaves the user in their own login shell, and hands it to the
// desktop's terminal (`x-terminal-emulator -e SCRIPT`).
//
// Any thread may call these; `open_terminal` blocks only for the script write
// and the start of the terminal.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace agents::terminal {

// The word as one single-quoted shell word: every apostrophe becomes '\''.
// Nothing else needs escaping inside single quotes, line feeds included.
std::string quoted(std::string_view word);

// The program and its arguments, each quoted, joined by single spaces. A
// program path that is not valid UTF-8 is written with U+FFFD in place of
// the bytes that are not.
std::string command_line(const std::filesystem::path& program,
                         const std::vector<std::string>& arguments);

// The script text for `command`, with `path` exported as the window's PATH.
std::string script_text(std::string_view command, std::string_view path);

// Where the scripts go: $TMPDIR when it is set and not empty, else /tmp.
std::filesystem::path script_folder();

// Writes a new script "tarvik-{random}.command" in `script_folder()` (never
// replacing a file; mode 0700) with the PATH children get, and starts
// `x-terminal-emulator -e` on it without waiting. Success says only that the
// window was asked for. Every failure is "The window could not open: {}"
// with the system's text.
Status open_terminal(std::string_view command);

}  // namespace agents::terminal
