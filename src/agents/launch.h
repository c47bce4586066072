// The supported outside agents and how each is started: which programs must
// be present, which one runs with which arguments and environment, which of
// its session modes ask the user before acting, and what to tell a user who
// is not signed in. `launch_spec` turns that table and the user's settings
// into one `LaunchSpec`, built fresh for every turn, probe and check; Hermes
// on the user's own server becomes an `ssh` command line instead. Plain
// functions of their arguments, the settings and the file system; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "config/config.h"

namespace agents {

// The supported agents, in the order Settings lists them.
enum class Kind { kClaude, kCodex, kAntigravity, kHermes };

inline constexpr Kind kAllKinds[] = {Kind::kClaude, Kind::kCodex, Kind::kAntigravity,
                                     Kind::kHermes};

// "claude", "codex", "antigravity", "hermes": the id the settings store and
// the Settings commands pass.
std::string_view kind_id(Kind kind);
// "Claude Code", "Codex", "Antigravity", "Hermes".
std::string_view display_name(Kind kind);

// The kind of an exact, case-sensitive id; any other text (the built-in
// assistant's "builtin" too) fails with "That is not an agent.".
Result<Kind> agent_kind(std::string_view id);

// One program that an agent needs.
struct Requirement {
  // The file name looked up with `find_program`.
  std::string_view program;
  // What to tell the user when it is missing: an install command, or where
  // the vendor's set-up page is.
  std::string_view install;
};

// The programs `kind` needs, in the order they are looked for.
std::vector<Requirement> requirements(Kind kind);

// How to start one outside agent as a child that speaks the Agent Client
// Protocol on its standard input and output.
struct LaunchSpec {
  // The agent's display name, shown in messages.
  std::string name;
  // The program file: the path the program search found, or `ssh`'s path
  // for Hermes on a server.
  std::filesystem::path program;
  // Its arguments, in order.
  std::vector<std::string> args;
  // Variables added to the child's environment, in order; no name twice.
  std::vector<std::pair<std::string, std::string>> env;
  // Session modes that ask the user before acting, the preferred one first.
  std::vector<std::string> asking_modes;
  // What the user should do when the agent says they are not signed in.
  std::string sign_in_hint;
  // Hermes on a server only: its workspace folder there, sent as the
  // session's working folder.
  std::optional<std::string> remote_workspace;
  // The model chosen in Settings for this agent; none when none is chosen.
  std::optional<std::string> model;

  // Adds a reverse tunnel so that an agent on the server reaches this
  // machine's loopback port `local_port` at the server's loopback port
  // `remote_port`: "-o ExitOnForwardFailure=yes -R 127.0.0.1:R:127.0.0.1:L"
  // goes in front of the first "--" (at the front when there is none).
  void forward(std::uint16_t remote_port, std::uint16_t local_port);
};

// The launch spec of `kind` under `settings`, or the sentence that tells the
// user what is missing ("Codex is not installed: `codex-acp` was not found.
// Install it with: ..."). Looks at the file system; starts nothing.
Result<LaunchSpec> launch_spec(Kind kind, const config::AppConfig& settings);

// The server form of Hermes: `ssh` logging in to the configured server and
// starting Hermes there with "bash -lc 'exec COMMAND acp'".
Result<LaunchSpec> remote_hermes(const config::AppConfig& settings);

// The agents' working folder from the setting `agent_folder`: the configured
// absolute folder (white space and surrounding double quotes removed), or,
// when none is configured, the "workspace" folder in the program's own
// folder, created when missing.
Result<std::filesystem::path> working_folder(std::string_view configured);

}  // namespace agents
