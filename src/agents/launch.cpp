// The table of supported agents and the launch specs built from it.
#include "agents/launch.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "agents/programs.h"
#include "agents/remote.h"
#include "agents/words.h"

namespace agents {
namespace {

constexpr std::string_view kSignIn = "Open Settings and choose Sign in.";
constexpr std::string_view kSetUpHermes = "Open Settings and set Hermes up.";

std::optional<std::string> chosen_model(Kind kind, const config::AppConfig& settings) {
  auto found = settings.agent_models.find(std::string(kind_id(kind)));
  if (found == settings.agent_models.end() || found->second.empty()) return std::nullopt;
  return found->second;
}

}  // namespace

std::string_view kind_id(Kind kind) {
  switch (kind) {
    case Kind::kClaude:
      return "claude";
    case Kind::kCodex:
      return "codex";
    case Kind::kAntigravity:
      return "antigravity";
    case Kind::kHermes:
      return "hermes";
  }
  return "";
}

std::string_view display_name(Kind kind) {
  switch (kind) {
    case Kind::kClaude:
      return "Claude Code";
    case Kind::kCodex:
      return "Codex";
    case Kind::kAntigravity:
      return "Antigravity";
    case Kind::kHermes:
      return "Hermes";
  }
  return "";
}

Result<Kind> agent_kind(std::string_view id) {
  for (Kind kind : kAllKinds)
    if (kind_id(kind) == id) return kind;
  return fail("That is not an agent.");
}

std::vector<Requirement> requirements(Kind kind) {
  switch (kind) {
    case Kind::kClaude:
      return {{"claude", "npm install -g @anthropic-ai/claude-code"},
              {"claude-agent-acp",
               "npm install -g --omit=optional @agentclientprotocol/claude-agent-acp@0.113.0"}};
    case Kind::kCodex:
      return {{"codex-acp", "npm install -g @agentclientprotocol/codex-acp@2.12.1"}};
    case Kind::kAntigravity:
      return {{"agy", "See antigravity.google/docs/getting-started"}};
    case Kind::kHermes:
      return {{"hermes", "See hermes-agent.nousresearch.com/docs"}};
  }
  return {};
}

void LaunchSpec::forward(std::uint16_t remote_port, std::uint16_t local_port) {
  std::vector<std::string> tunnel = {
      "-o", "ExitOnForwardFailure=yes", "-R",
      fmt::format("127.0.0.1:{}:127.0.0.1:{}", remote_port, local_port)};
  auto at = std::find(args.begin(), args.end(), "--");
  if (at == args.end()) at = args.begin();
  args.insert(at, tunnel.begin(), tunnel.end());
}

Result<LaunchSpec> launch_spec(Kind kind, const config::AppConfig& settings) {
  if (kind == Kind::kHermes && settings.hermes_remote) return remote_hermes(settings);

  std::vector<std::filesystem::path> found;
  for (const Requirement& requirement : requirements(kind)) {
    auto path = find_program(requirement.program);
    if (!path)
      return fail(fmt::format("{} is not installed: `{}` was not found. Install it with: {}",
                              display_name(kind), requirement.program, requirement.install));
    found.push_back(std::move(*path));
  }

  LaunchSpec spec;
  spec.name = std::string(display_name(kind));
  spec.program = found.back();
  spec.sign_in_hint = std::string(kSignIn);
  switch (kind) {
    case Kind::kClaude:
      // The adapter speaks the protocol and runs Claude Code itself.
      spec.env = {{"CLAUDE_CODE_EXECUTABLE", words::valid_utf8(found.front().native())},
                  {"ENABLE_TOOL_SEARCH", "false"}};
      spec.asking_modes = {"default"};
      break;
    case Kind::kCodex:
      spec.env = {{"INITIAL_AGENT_MODE", "read-only"}};
      spec.asking_modes = {"read-only"};
      break;
    case Kind::kAntigravity:
      spec.args = {"acp"};
      spec.asking_modes = {"default", "ask", "read-only"};
      break;
    case Kind::kHermes:
      spec.args = {"acp"};
      spec.asking_modes = {"default"};
      spec.sign_in_hint = std::string(kSetUpHermes);
      break;
  }
  spec.model = chosen_model(kind, settings);
  return spec;
}

Result<LaunchSpec> remote_hermes(const config::AppConfig& settings) {
  const config::RemoteHermes& record = settings.remote;
  if (auto problem = remote::validate(record)) return fail(*problem);
  std::filesystem::path hosts = remote::known_hosts();
  std::error_code error;
  if (record.folder.empty() || !std::filesystem::is_regular_file(hosts, error))
    return fail("Open Settings and test the connection to your Hermes server first.");

  LaunchSpec spec;
  spec.args = remote::ssh_args(record, hosts, remote::Terminal::kNone);
  // Hermes runs in a process group of its own (job control on for that one
  // job, its input kept), so that once it has ended whatever it left
  // running there, holding the connection's output open (which would keep
  // ssh, and with it the turn, waiting), is ended too; its exit status is
  // passed on.
  spec.args.push_back(remote::login_bash(
      "set -m; " + remote::command_word(record.command) +
      " acp <&0 & set +m; wait $!; status=$?; kill -KILL -- -$! 2>/dev/null; exit $status"));
  spec.program = TRY(remote::program("ssh"));
  spec.name = std::string(display_name(Kind::kHermes));
  spec.asking_modes = {"default"};
  spec.sign_in_hint = std::string(kSetUpHermes);
  spec.remote_workspace = record.folder;
  spec.model = chosen_model(Kind::kHermes, settings);
  return spec;
}

Result<std::filesystem::path> working_folder(std::string_view configured) {
  std::string_view text = words::trim(configured);
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  std::error_code error;
  if (!text.empty()) {
    std::filesystem::path folder{std::string(text)};
    if (folder.is_absolute() && std::filesystem::is_directory(folder, error)) return folder;
    return fail(fmt::format("The agent's folder does not exist: {}", text));
  }
  std::filesystem::path workspace = config::config_dir() / "workspace";
  std::filesystem::create_directories(workspace, error);
  if (error)
    return fail(fmt::format("The agent's workspace could not be made: {}", error.message()));
  return workspace;
}

}  // namespace agents
