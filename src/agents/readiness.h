// Agent readiness reports: for the agent the user picked in Settings, whether
// it can be used now and, if not, what is missing: a state out of four, one
// sentence, and the steps that install missing programs. A check changes
// nothing: it searches for programs, runs the agents' status commands and
// short probes of their own, and reads the settings it was given (as the
// Settings form holds them, saved or not).
//
// The checks start child processes and wait for them (45 seconds at most per
// status command, two probes at most for Hermes): call them from a worker.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/acp.h"
#include "agents/launch.h"
#include "base/json.h"
#include "base/result.h"
#include "config/config.h"

namespace agents::connect {

// One install step.
struct Step {
  // The requirement's install text: an npm command or a pointer to the
  // vendor's instructions.
  std::string command;
  // Whether the program can run it in a terminal window: npm is there and
  // the text is an npm command.
  bool runnable = false;

  bool operator==(const Step&) const = default;
};

struct Report {
  enum class State { kNotInstalled, kNeedsSetup, kReady, kProblem };
  State state = State::kProblem;
  // One finished sentence for the user.
  std::string detail;
  // Empty except in the reports of `not_installed`.
  std::vector<Step> install;

  static Report needs_setup(std::string detail) {
    return {State::kNeedsSetup, std::move(detail), {}};
  }
  static Report ready(std::string detail) { return {State::kReady, std::move(detail), {}}; }
  static Report problem(std::string detail) { return {State::kProblem, std::move(detail), {}}; }

  bool operator==(const Report&) const = default;
};
// {"state": "not_installed" | "needs_setup" | "ready" | "problem", "detail":
// ..., "install": [{"command": ..., "runnable": ...}]}.
base::json::OrderedJson to_json(const Report& report);

// The report of `kind` under `settings`; Hermes on the user's server when the
// settings say so.
Report check(Kind kind, const config::AppConfig& settings);
Report check_remote(const config::AppConfig& settings);

// The requirements of `kind` whose program is not found, in table order.
std::vector<Requirement> missing(Kind kind);
// The not-installed report for those, with one install step each.
Report not_installed(Kind kind, const std::vector<Requirement>& missing);

// How a status command ended.
struct StatusRun {
  bool succeeded = false;
  // Its standard output as UTF-8 (invalid sequences replaced).
  std::string output;
};
inline constexpr std::chrono::seconds kStatusTime{45};
// Runs a status command in the home folder with no input, for at most
// `limit` ("It did not answer in time."; the command is killed). A start
// failure is "It could not be run: {}".
Result<StatusRun> quietly(const std::filesystem::path& program,
                          const std::vector<std::string>& arguments,
                          std::chrono::milliseconds limit = kStatusTime);

// What `claude auth status --json` says about the sign-in: its "loggedIn"
// member; nothing when that cannot be read.
std::optional<bool> claude_signed_in(std::string_view text);

// The Codex command-line program: `codex` on the search path, else the one
// the Codex connector's npm package carries beside `codex-acp`.
std::optional<std::filesystem::path> codex_program();

// Probes Hermes (twice, `pause` apart, when the first answer offers no
// usable sign-in method yet) and reports it ready with `ready_sentence`.
inline constexpr std::chrono::milliseconds kHermesProbePause{1500};
Report hermes_report(const LaunchSpec& spec, std::string_view ready_sentence,
                     std::chrono::milliseconds pause = kHermesProbePause);

// The report of a failed probe: a clause becomes `remote::explain`'s
// sentence, an error answer asking to sign in becomes `sign_in_sentence`,
// any other error answer its message.
Report into_report(acp::Failure failure, std::string_view sign_in_sentence);

}  // namespace agents::connect
