// Installing and signing in outside agents from Settings. Installing opens a
// terminal window that runs the agent's npm install commands. Signing in
// runs the agent's own sign-in command: Claude Code and Codex in the
// background by default (their sign-in page opens in the user's browser;
// Claude Code reaches it through this program's page-opener start, see
// connect.h), everything else in a terminal window; Hermes on the user's
// server through `ssh` in a terminal window.
//
// Only the newest browser sign-in waits: a newer sign-in of this computer
// ends an older one's wait (answering success) and its command.
//
// `install` and the terminal forms block only for program searches, a script
// write and a process start; `in_browser` waits up to five minutes: call it
// from a worker.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agents/launch.h"
#include "base/result.h"
#include "config/config.h"

namespace agents::connect {

// Opens a terminal window that runs `program` with `arguments`, each quoted.
Status console(const std::filesystem::path& program, const std::vector<std::string>& arguments);

// The install script: npm falls back to ~/.local when its global folder is
// not writable, then the commands run one after another, each shown in the
// window ("$ COMMAND") before it runs, stopping at the first that fails.
std::string install_script(const std::vector<std::string>& commands);

// Opens a terminal window that installs the missing programs of `kind` that
// npm can install; "There is nothing Tarvik can install here." when there
// are none.
Status install(Kind kind);

// Signs `kind` in under `settings`: in a terminal window when `terminal` is
// set or the agent has no background sign-in, else in the background.
Status sign_in(Kind kind, const config::AppConfig& settings, bool terminal);

// How a background sign-in runs.
struct BrowserOptions {
  // How long the sign-in may take.
  std::chrono::milliseconds limit = std::chrono::minutes(5);
  // The program Claude Code's `BROWSER` names; this program's own executable
  // when not given.
  std::optional<std::filesystem::path> page_opener;
};

// Runs the sign-in command in the background and waits until it ends, the
// time is up, or a newer sign-in takes over.
Status in_browser(Kind kind, const std::filesystem::path& program,
                  const std::vector<std::string>& arguments, const BrowserOptions& options = {});

}  // namespace agents::connect
