// Agent readiness reports. Every outcome of a check is a report, never an
// error: the page shows the sentence as it is.
#include "agents/readiness.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include "agents/hosts.h"
#include "agents/models.h"
#include "agents/output_text.h"
#include "agents/programs.h"
#include "agents/remote.h"
#include "base/process.h"

namespace agents::connect {

namespace fs = std::filesystem;
using base::json::Json;

namespace {

std::string_view state_name(Report::State state) {
  switch (state) {
    case Report::State::kNotInstalled:
      return "not_installed";
    case Report::State::kNeedsSetup:
      return "needs_setup";
    case Report::State::kReady:
      return "ready";
    case Report::State::kProblem:
      return "problem";
  }
  return "problem";
}

std::optional<fs::path> home_folder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/')
    return fs::path(home);
  if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr)
    return fs::path(entry->pw_dir);
  return std::nullopt;
}

// Whether an "initialize" result offers a sign-in method other than the
// terminal one: Hermes lists only "terminal" methods until it has an AI
// provider set up.
bool offers_provider(const Json& result) {
  if (!result.is_object()) return false;
  auto methods = result.find("authMethods");
  if (methods == result.end() || !methods->is_array()) return false;
  for (const Json& method : *methods) {
    if (!method.is_object()) return true;
    auto type = method.find("type");
    if (type == method.end() || !type->is_string() || type->get<std::string>() != "terminal")
      return true;
  }
  return false;
}

Report check_claude() {
  auto claude = find_program("claude");
  if (!claude) return Report::problem("Claude Code disappeared.");
  auto status = quietly(*claude, {"auth", "status", "--json"});
  if (!status) return Report::problem(status.error());
  std::optional<bool> signed_in = claude_signed_in(status->output);
  if (!signed_in)
    return Report::problem("Claude Code's sign-in state could not be read. Update Claude Code.");
  if (*signed_in) return Report::ready("Signed in through Claude Code.");
  return Report::needs_setup("Sign in with your Claude account.");
}

Report check_codex() {
  auto codex = codex_program();
  if (!codex)
    return Report::problem("The Codex program was not found. Install the connector again.");
  auto status = quietly(*codex, {"login", "status"});
  if (!status) return Report::problem(status.error());
  if (status->succeeded) return Report::ready("Signed in through Codex.");
  return Report::needs_setup("Sign in with your ChatGPT account.");
}

Report check_antigravity(const config::AppConfig& settings) {
  auto spec = launch_spec(Kind::kAntigravity, settings);
  if (!spec) return Report::problem(spec.error());
  auto folder = working_folder(settings.agent_folder);
  if (!folder) return Report::problem(folder.error());
  auto probed = manager::probe(*spec, *folder);
  if (!probed) return into_report(std::move(probed.error()), "Sign in with your Google account.");
  return Report::ready("Connected.");
}

}  // namespace

base::json::OrderedJson to_json(const Report& report) {
  base::json::OrderedJson out = base::json::OrderedJson::object();
  out["state"] = state_name(report.state);
  out["detail"] = report.detail;
  out["install"] = base::json::OrderedJson::array();
  for (const Step& step : report.install) {
    base::json::OrderedJson entry = base::json::OrderedJson::object();
    entry["command"] = step.command;
    entry["runnable"] = step.runnable;
    out["install"].push_back(std::move(entry));
  }
  return out;
}

Report into_report(acp::Failure failure, std::string_view sign_in_sentence) {
  if (failure.is_text()) return Report::problem(remote::explain(failure.clause()));
  if (failure.asks_to_sign_in()) return Report::needs_setup(std::string(sign_in_sentence));
  return Report::problem(failure.error()->message);
}

std::vector<Requirement> missing(Kind kind) {
  std::vector<Requirement> absent;
  for (const Requirement& requirement : requirements(kind))
    if (!find_program(requirement.program)) absent.push_back(requirement);
  return absent;
}

Report not_installed(Kind kind, const std::vector<Requirement>& absent) {
  bool have_npm = find_program("npm").has_value();
  Report report;
  report.state = Report::State::kNotInstalled;
  bool needs_npm = false;
  for (const Requirement& requirement : absent) {
    bool is_npm = requirement.install.starts_with("npm ");
    needs_npm = needs_npm || is_npm;
    report.install.push_back(
        Step{.command = std::string(requirement.install), .runnable = have_npm && is_npm});
  }
  if (!have_npm && needs_npm)
    report.detail = "Install Node.js from nodejs.org first, then come back here.";
  else
    report.detail = std::string(display_name(kind)) + " is not installed on this computer.";
  return report;
}

Result<StatusRun> quietly(const fs::path& program, const std::vector<std::string>& arguments,
                          std::chrono::milliseconds limit) {
  struct Collected {
    std::mutex mutex;
    std::string output;
  };
  auto collected = std::make_shared<Collected>();
  base::process::Spec spec{
      .program = program.string(),
      .args = arguments,
      .folder = home_folder(),
      .set_env = {{"NoDefaultCurrentDirectoryInExePath", "1"}},
      .input = base::process::Stdio::kNull,
      .output = base::process::Stdio::kPipe,
      .error = base::process::Stdio::kNull,
      .on_output =
          [collected](std::string_view chunk) {
            std::lock_guard lock(collected->mutex);
            // A status line is short; a program that floods its output is
            // not answering the question.
            if (collected->output.size() < (1u << 20)) collected->output.append(chunk);
          },
  };
  auto child = base::process::Child::start(std::move(spec));
  if (!child) return fail("It could not be run: " + child.error());
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto exit = child->wait_for(limit);
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (!exit || !child->wait_for_streams(std::max(left, std::chrono::milliseconds(0)))) {
    child->end(std::chrono::milliseconds(0));
    return fail("It did not answer in time.");
  }
  std::lock_guard lock(collected->mutex);
  return StatusRun{.succeeded = exit->success(), .output = output_text::lossy(collected->output)};
}

std::optional<bool> claude_signed_in(std::string_view text) {
  Json value = Json::parse(output_text::trim(text), nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  auto member = value.find("loggedIn");
  if (member == value.end() || !member->is_boolean()) return std::nullopt;
  return member->get<bool>();
}

std::optional<fs::path> codex_program() {
  if (auto codex = find_program("codex")) return codex;
  auto adapter = find_program("codex-acp");
  if (!adapter || !adapter->has_parent_path()) return std::nullopt;
  fs::path bin = adapter->parent_path();
  std::vector<fs::path> roots = {bin};
  if (bin.has_parent_path() && bin.parent_path() != bin) roots.push_back(bin.parent_path() / "lib");

  for (const fs::path& root : roots) {
    fs::path openai = root / "node_modules/@agentclientprotocol/codex-acp/node_modules/@openai";
    std::error_code error;
    for (fs::directory_iterator package(openai, error), end; !error && package != end;
         package.increment(error)) {
      std::error_code inner;
      for (fs::directory_iterator target(package->path() / "vendor", inner), last;
           !inner && target != last; target.increment(inner)) {
        fs::path candidate = target->path() / "bin" / "codex";
        std::error_code kind;
        if (fs::is_regular_file(candidate, kind)) return candidate;
      }
    }
  }
  return std::nullopt;
}

Report hermes_report(const LaunchSpec& spec, std::string_view ready_sentence,
                     std::chrono::milliseconds pause) {
  auto probed = manager::probe(spec, std::nullopt);
  if (!probed || !offers_provider(*probed)) {
    // Hermes may still be reading its provider settings on a first start;
    // a second look a moment later decides.
    std::this_thread::sleep_for(pause);
    probed = manager::probe(spec, std::nullopt);
  }
  if (!probed) return into_report(std::move(probed.error()), "Set up Hermes.");
  if (offers_provider(*probed)) return Report::ready(std::string(ready_sentence));
  return Report::needs_setup("Hermes has no AI provider set up yet.");
}

Report check_remote(const config::AppConfig& settings) {
  const config::RemoteHermes& remote = settings.remote;
  if (output_text::trim(remote.host).empty() || output_text::trim(remote.user).empty())
    return Report::needs_setup("Fill in your server's details.");
  if (auto refused = remote::validate(remote)) return Report::needs_setup(*refused);
  switch (remote::standing(remote)) {
    case remote::Standing::kUnconfirmed:
      return Report::needs_setup("Confirm the server's identity.");
    case remote::Standing::kChanged:
      return Report::needs_setup(std::string(remote::kIdentityChanged));
    case remote::Standing::kConfirmed:
      break;
  }
  if (remote.folder.empty()) return Report::needs_setup("Test the connection.");
  auto spec = launch_spec(Kind::kHermes, settings);
  if (!spec) return Report::problem(spec.error());
  return hermes_report(*spec, "Connected to Hermes on your server.");
}

Report check(Kind kind, const config::AppConfig& settings) {
  if (kind == Kind::kHermes && settings.hermes_remote) return check_remote(settings);
  if (auto absent = missing(kind); !absent.empty()) return not_installed(kind, absent);
  switch (kind) {
    case Kind::kClaude:
      return check_claude();
    case Kind::kCodex:
      return check_codex();
    case Kind::kAntigravity:
      return check_antigravity(settings);
    case Kind::kHermes: {
      auto spec = launch_spec(Kind::kHermes, settings);
      if (!spec) return Report::problem(spec.error());
      return hermes_report(*spec, "Hermes on this computer is ready.");
    }
  }
  return Report::problem("That is not an agent.");
}

}  // namespace agents::connect
