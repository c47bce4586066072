// Program search and launch specs, with stand-in program files in a
// throw-away folder on the PATH for children and a throw-away home and
// configuration folder. The vendors' agents are never run: their specs are
// checked as argument vectors and environments.
#include "agents/launch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

#include "agents/programs.h"
#include "agents/remote.h"
#include "base/process.h"
#include "support/scoped_environment.h"

namespace {

namespace fs = std::filesystem;
using agents::Kind;
using agents::LaunchSpec;
using testing::ElementsAre;

class Launch : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin_);
    base::process::set_child_path("relative:" + bin_.native() + "::/usr/bin:/bin");
  }
  void TearDown() override {
    base::process::set_child_path(std::nullopt);
    std::error_code ignored;
    fs::remove_all(home_, ignored);
  }
  fs::path install(const std::string& name, const fs::path& folder = {}) {
    fs::path where = folder.empty() ? bin_ : folder;
    fs::create_directories(where);
    std::ofstream(where / name) << "#!/bin/sh\n";
    return where / name;
  }
  config::AppConfig remote_settings() {
    config::AppConfig settings = config::builtin();
    settings.hermes_remote = true;
    settings.remote = {.host = "box.example.net",
                       .port = 2222,
                       .user = "me",
                       .key_path = install("id_test", home_).native(),
                       .command = "~/bin/hermes",
                       .folder = "/home/me/tarvik-workspace"};
    fs::create_directories(home_ / "config/tarvik");
    std::ofstream(home_ / "config/tarvik/known_hosts")
        << "[box.example.net]:2222 ssh-ed25519 AAAA\n";
    return settings;
  }

  fs::path home_ = [] {
    char pattern[] = "/tmp/tarvik-launch-XXXXXX";
    return fs::path(::mkdtemp(pattern));
  }();
  fs::path bin_ = home_ / "bin";
  test_support::ScopedEnvironment home_env_{"HOME", home_.native()};
  test_support::ScopedEnvironment config_env_{"XDG_CONFIG_HOME", (home_ / "config").native()};
};

// Hermes on the server in a process group of its own, then an end to
// whatever it left running there.
const char* const kRemoteCommand =
    "bash -lc 'set -m; ~/bin/hermes acp <&0 & set +m; wait $!; status=$?; kill -KILL -- -$! "
    "2>/dev/null; exit $status'";

TEST_F(Launch, ProgramSearchLooksInAbsoluteFoldersThenTheWellKnownOnes) {
  install("tool");
  fs::create_directories(bin_ / "folder-not-file");
  fs::create_symlink(bin_ / "tool", bin_ / "linked");
  install("late", home_ / ".local/bin");
  ::chmod((bin_ / "tool").c_str(), 0644);  // not executable, and no other: still found
  // A file it may not run earlier on the PATH gives way to one it may run
  // later, as in a shell.
  install("shadowed");
  ::chmod((bin_ / "shadowed").c_str(), 0644);
  install("shadowed", home_ / ".local/bin");
  ::chmod((home_ / ".local/bin/shadowed").c_str(), 0755);

  EXPECT_EQ(agents::find_program("tool"), bin_ / "tool");
  EXPECT_EQ(agents::find_program("shadowed"), home_ / ".local/bin/shadowed");
  EXPECT_EQ(agents::find_program("linked"), bin_ / "linked");
  EXPECT_EQ(agents::find_program("folder-not-file"), std::nullopt);
  EXPECT_EQ(agents::find_program("late"), home_ / ".local/bin/late");
  EXPECT_EQ(agents::find_program("nowhere-to-be-found"), std::nullopt);
  EXPECT_EQ(agents::find_in({"relative", "", "."}, "tool"), std::nullopt);
}

TEST_F(Launch, AgentIdsAreExact) {
  EXPECT_EQ(agents::agent_kind("codex"), Kind::kCodex);
  EXPECT_EQ(agents::agent_kind("hermes"), Kind::kHermes);
  for (const char* id : {"Claude", " claude", "builtin", ""})
    EXPECT_EQ(agents::agent_kind(id).error(), "That is not an agent.") << id;
}

TEST_F(Launch, EachLocalAgentHasItsProgramArgumentsEnvironmentAndModes) {
  for (const char* name : {"claude", "claude-agent-acp", "codex-acp", "agy", "hermes"})
    install(name);
  struct Case {
    Kind kind;
    const char* program;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> asking_modes;
    const char* hint;
  };
  const Case cases[] = {
      {Kind::kClaude,
       "claude-agent-acp",
       {},
       {{"CLAUDE_CODE_EXECUTABLE", (bin_ / "claude").native()}, {"ENABLE_TOOL_SEARCH", "false"}},
       {"default"},
       "Open Settings and choose Sign in."},
      {Kind::kCodex,
       "codex-acp",
       {},
       {{"INITIAL_AGENT_MODE", "read-only"}},
       {"read-only"},
       "Open Settings and choose Sign in."},
      {Kind::kAntigravity,
       "agy",
       {"acp"},
       {},
       {"default", "ask", "read-only"},
       "Open Settings and choose Sign in."},
      {Kind::kHermes, "hermes", {"acp"}, {}, {"default"}, "Open Settings and set Hermes up."},
  };
  config::AppConfig settings = config::builtin();
  settings.agent_models = {{"codex", "gpt-x"}, {"claude", ""}};
  settings.remote.host = "ignored because hermes_remote is off";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(agents::kind_id(c.kind)));
    auto spec = agents::launch_spec(c.kind, settings);
    ASSERT_TRUE(spec) << spec.error();
    EXPECT_EQ(spec->name, agents::display_name(c.kind));
    EXPECT_EQ(spec->program, bin_ / c.program);
    EXPECT_EQ(spec->args, c.args);
    EXPECT_EQ(spec->env, c.env);
    EXPECT_EQ(spec->asking_modes, c.asking_modes);
    EXPECT_EQ(spec->sign_in_hint, c.hint);
    EXPECT_EQ(spec->remote_workspace, std::nullopt);
    EXPECT_EQ(spec->model,
              c.kind == Kind::kCodex ? std::optional<std::string>("gpt-x") : std::nullopt);
  }
  // Remote Hermes is only for Hermes.
  settings.hermes_remote = true;
  EXPECT_EQ(agents::launch_spec(Kind::kCodex, settings)->program, bin_ / "codex-acp");
}

TEST_F(Launch, AMissingProgramIsNamedWithHowToInstallIt) {
  EXPECT_EQ(agents::launch_spec(Kind::kClaude, config::builtin()).error(),
            "Claude Code is not installed: `claude` was not found. Install it with: npm install -g "
            "@anthropic-ai/claude-code");
  install("claude");
  EXPECT_EQ(agents::launch_spec(Kind::kClaude, config::builtin()).error(),
            "Claude Code is not installed: `claude-agent-acp` was not found. Install it with: npm "
            "install -g --omit=optional @agentclientprotocol/claude-agent-acp@0.113.0");
  EXPECT_EQ(agents::launch_spec(Kind::kCodex, config::builtin()).error(),
            "Codex is not installed: `codex-acp` was not found. Install it with: npm install -g "
            "@agentclientprotocol/codex-acp@2.12.1");
}

TEST_F(Launch, HermesOnAServerRunsSshWithTheProgramsOwnKnownHosts) {
  config::AppConfig settings = remote_settings();
  settings.agent_models = {{"hermes", "h-1"}};
  auto spec = agents::launch_spec(Kind::kHermes, settings);
  ASSERT_TRUE(spec) << spec.error();  // no local hermes is needed
  std::string hosts = (home_ / "config/tarvik/known_hosts").native();
  EXPECT_EQ(spec->program, "/usr/bin/ssh");
  EXPECT_THAT(
      spec->args,
      ElementsAre("-T", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=yes", "-o",
                  "UserKnownHostsFile=\"" + hosts + "\"", "-o", "GlobalKnownHostsFile=/dev/null",
                  "-o", "KnownHostsCommand=none", "-o", "ConnectTimeout=15", "-o",
                  "ServerAliveInterval=15", "-o", "ServerAliveCountMax=3", "-p", "2222", "-o",
                  "IdentityFile=\"" + (home_ / "id_test").native() + "\"", "-o",
                  "IdentitiesOnly=yes", "--", "me@box.example.net", kRemoteCommand));
  EXPECT_EQ(spec->name, "Hermes");
  EXPECT_TRUE(spec->env.empty());
  EXPECT_EQ(spec->asking_modes, std::vector<std::string>{"default"});
  EXPECT_EQ(spec->sign_in_hint, "Open Settings and set Hermes up.");
  EXPECT_EQ(spec->remote_workspace, "/home/me/tarvik-workspace");
  EXPECT_EQ(spec->model, "h-1");

  spec->forward(4100, 39001);
  std::vector<std::string> tail(spec->args.end() - 7, spec->args.end());
  EXPECT_THAT(tail,
              ElementsAre("-o", "ExitOnForwardFailure=yes", "-R", "127.0.0.1:4100:127.0.0.1:39001",
                          "--", "me@box.example.net", kRemoteCommand));
}

TEST_F(Launch, HermesOnAServerNeedsValidSettingsAFolderAndKnownHosts) {
  const std::string first = "Open Settings and test the connection to your Hermes server first.";
  config::AppConfig settings = remote_settings();
  settings.remote.folder.clear();
  EXPECT_EQ(agents::launch_spec(Kind::kHermes, settings).error(), first);
  settings = remote_settings();
  fs::remove(home_ / "config/tarvik/known_hosts");
  EXPECT_EQ(agents::launch_spec(Kind::kHermes, settings).error(), first);
  settings = remote_settings();
  settings.remote.command = "hermes --evil";
  EXPECT_EQ(agents::launch_spec(Kind::kHermes, settings).error(),
            "The Hermes command may only hold letters, numbers, and . _ - / ~");
}

TEST_F(Launch, ForwardGoesBeforeTheFirstDoubleDashOrAtTheFront) {
  LaunchSpec spec;
  spec.args = {"-T", "--", "a", "--", "b"};
  spec.forward(1, 2);
  EXPECT_THAT(spec.args, ElementsAre("-T", "-o", "ExitOnForwardFailure=yes", "-R",
                                     "127.0.0.1:1:127.0.0.1:2", "--", "a", "--", "b"));
  spec.args = {"x"};
  spec.forward(10, 20);
  EXPECT_THAT(spec.args, ElementsAre("-o", "ExitOnForwardFailure=yes", "-R",
                                     "127.0.0.1:10:127.0.0.1:20", "x"));
}

TEST_F(Launch, TheWorkingFolderIsTheConfiguredOneOrTheDefaultWorkspace) {
  fs::create_directories(home_ / "Projects");
  EXPECT_EQ(agents::working_folder("  \"" + (home_ / "Projects").native() + "\" "),
            home_ / "Projects");
  EXPECT_EQ(agents::working_folder("Projects").error(),
            "The agent's folder does not exist: Projects");
  EXPECT_EQ(agents::working_folder((home_ / "missing").native()).error(),
            "The agent's folder does not exist: " + (home_ / "missing").native());
  fs::path workspace = home_ / "config/tarvik/workspace";
  EXPECT_EQ(agents::working_folder(""), workspace);
  EXPECT_TRUE(fs::is_directory(workspace));
  EXPECT_EQ(agents::working_folder(" \"\" "), workspace);

  // A file where the configuration folder should be: the workspace cannot be made.
  fs::remove_all(home_ / "config");
  std::ofstream(home_ / "config") << "";
  auto blocked = agents::working_folder("");
  ASSERT_FALSE(blocked);
  EXPECT_THAT(blocked.error(), testing::StartsWith("The agent's workspace could not be made: "));
}

}  // namespace
