// Readiness reports with scripted stand-ins for the agents' programs on a
// temporary PATH, and a home folder of the test's own (so the well-known
// program folders under it are empty).
#include "agents/readiness.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agents/launch.h"
#include "support/scoped_environment.h"

namespace agents::connect {
void PrintTo(const Report& report, std::ostream* out) { *out << to_json(report).dump(); }
}  // namespace agents::connect

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using agents::Kind;
using agents::connect::Report;
using agents::connect::Step;
using test_support::ScopedEnvironment;
using State = Report::State;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string install_text(Kind kind, std::string_view program) {
  for (const auto& requirement : agents::requirements(kind))
    if (requirement.program == program) return std::string(requirement.install);
  return {};
}

class Readiness : public testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("tarvik-readiness-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "config");
    path_.emplace("PATH", (root_ / "bin").string());
    home_.emplace("HOME", (root_ / "home").string());
    config_.emplace("XDG_CONFIG_HOME", (root_ / "config").string());
  }
  void TearDown() override {
    path_.reset();
    home_.reset();
    config_.reset();
    fs::remove_all(root_);
  }

  // A stand-in program: a shell script with `body` after the first line.
  fs::path program_at(const fs::path& path, const std::string& body) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path);
    // The stand-ins find the usual tools; only the program search is
    // limited to the test's folder.
    out << "#!/bin/sh\nPATH=/usr/bin:/bin\n" << body << "\n";
    out.close();
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
  fs::path program(const std::string& name, const std::string& body = "exit 0") {
    return program_at(root_ / "bin" / name, body);
  }

  Report check(Kind kind) { return agents::connect::check(kind, config::builtin()); }

  fs::path root_;
  std::optional<ScopedEnvironment> path_, home_, config_;
};

TEST_F(Readiness, MissingProgramsComeWithTheirInstallSteps) {
  program("claude");
  program("npm");
  EXPECT_EQ(check(Kind::kClaude),
            (Report{State::kNotInstalled,
                    "Claude Code is not installed on this computer.",
                    {Step{install_text(Kind::kClaude, "claude-agent-acp"), true}}}));
  EXPECT_EQ(check(Kind::kAntigravity),
            (Report{State::kNotInstalled,
                    "Antigravity is not installed on this computer.",
                    {Step{install_text(Kind::kAntigravity, "agy"), false}}}));
  EXPECT_EQ(check(Kind::kCodex).install,
            (std::vector<Step>{{"npm install -g @agentclientprotocol/codex-acp@2.12.1", true}}));

  fs::remove(root_ / "bin" / "npm");
  EXPECT_EQ(check(Kind::kClaude),
            (Report{State::kNotInstalled,
                    "Install Node.js from nodejs.org first, then come back here.",
                    {Step{install_text(Kind::kClaude, "claude-agent-acp"), false}}}));
}

TEST_F(Readiness, ClaudeCodeSignInStateComesFromItsStatusCommand) {
  program("claude-agent-acp");
  struct Case {
    std::string body;
    Report report;
  };
  const Case cases[] = {
      {"printf '\\n\\n{\"loggedIn\": true}\\n\\n'",
       Report::ready("Signed in through Claude Code.")},
      {"echo '{\"loggedIn\": false}'; exit 1",
       Report::needs_setup("Sign in with your Claude account.")},
      {"exit 0",
       Report::problem("Claude Code's sign-in state could not be read. Update Claude Code.")},
      {"echo '{\"loggedIn\": \"yes\"}'",
       Report::problem("Claude Code's sign-in state could not be read. Update Claude Code.")},
  };
  for (const Case& c : cases) {
    program("claude", "echo \"$@\" > '" + (root_ / "args").string() + "'\n" + c.body);
    EXPECT_EQ(check(Kind::kClaude), c.report) << c.body;
    EXPECT_EQ(read_file(root_ / "args"), "auth status --json\n");
  }
  EXPECT_EQ(
      agents::connect::to_json(Report::needs_setup("Sign in with your Claude account.")).dump(),
      R"({"state":"needs_setup","detail":"Sign in with your Claude account.","install":[]})");
}

TEST_F(Readiness, CodexIsFoundBesideItsConnectorAndAskedForItsLogin) {
  program("codex-acp");
  EXPECT_EQ(check(Kind::kCodex),
            Report::problem("The Codex program was not found. Install the connector again."));

  // npm's layout under a global prefix: PREFIX/bin/codex-acp and
  // PREFIX/lib/node_modules/...; a folder named like the program is passed
  // over.
  fs::path openai = root_ / "lib/node_modules/@agentclientprotocol/codex-acp/node_modules/@openai";
  fs::create_directories(openai / "codex/vendor/a-folder/bin/codex");
  fs::path codex = program_at(openai / "codex/vendor/x86_64-unknown-linux-musl/bin/codex",
                              "echo \"$@\" > '" + (root_ / "args").string() + "'\n" +
                                  "exit \"$(cat '" + (root_ / "status").string() + "')\"");
  EXPECT_EQ(agents::connect::codex_program(), codex);

  std::ofstream(root_ / "status") << "1";
  EXPECT_EQ(check(Kind::kCodex), Report::needs_setup("Sign in with your ChatGPT account."));
  EXPECT_EQ(read_file(root_ / "args"), "login status\n");
  std::ofstream(root_ / "status") << "0";
  EXPECT_EQ(check(Kind::kCodex), Report::ready("Signed in through Codex."));

  fs::path on_path = program("codex");
  EXPECT_EQ(agents::connect::codex_program(), on_path);
}

TEST_F(Readiness, AStatusCommandThatHangsIsEndedAtItsTime) {
  fs::path pid_file = root_ / "pid";
  fs::path hangs = program("hangs", "echo $$ > '" + pid_file.string() + "'\nexec sleep 30");
  auto ran = agents::connect::quietly(hangs, {}, 500ms);
  ASSERT_FALSE(ran.has_value());
  EXPECT_EQ(ran.error(), "It did not answer in time.");
  pid_t pid = std::stoi(read_file(pid_file));
  EXPECT_NE(::kill(pid, 0), 0) << "the status command still runs";

  fs::path not_runnable = root_ / "bin" / "plain";
  std::ofstream(not_runnable) << "text";
  auto refused = agents::connect::quietly(not_runnable, {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "It could not be run: Permission denied");
}

TEST_F(Readiness, HermesIsReadyOnceItOffersAProvider) {
  // Each start of this Hermes takes the next script of the plan (the last
  // one repeats) for the shared test agent, and is counted.
  fs::path plan = root_ / "plan";
  program("hermes",
          "n=$(cat '" + (root_ / "starts").string() + "' 2>/dev/null || echo 0)\n" +
              "echo $((n + 1)) > '" + (root_ / "starts").string() + "'\n" + "script='" +
              plan.string() + "'.$n\n" + "[ -f \"$script\" ] || script=$(ls '" + plan.string() +
              "'.* | sort | tail -n 1)\n" + "export TARVIK_TEST_AGENT_SCRIPT=\"$script\"\n" +
              "exec /usr/bin/node '" TARVIK_SOURCE_DIR "/tests/support/acp_test_agent.mjs' \"$@\"");
  auto offering = [](const std::string& methods) {
    return R"({"raw":{"initialize":"{\"protocolVersion\":1,\"agentCapabilities\":{},)"
           R"(\"authMethods\":)" +
           methods + R"(}"}})";
  };
  const std::string terminal_only =
      offering(R"([{\"id\":\"t\",\"name\":\"T\",\"type\":\"terminal\"}])");
  const std::string with_key = offering(
      R"([{\"id\":\"t\",\"name\":\"T\",\"type\":\"terminal\"},{\"id\":\"k\",\"name\":\"Key\"}])");
  struct Case {
    std::vector<std::string> plan;
    Report report;
    std::string starts;
  };
  const Case cases[] = {
      // Still reading its provider settings at the first look.
      {{terminal_only, with_key}, Report::ready("Hermes on this computer is ready."), "2\n"},
      {{terminal_only}, Report::needs_setup("Hermes has no AI provider set up yet."), "2\n"},
      {{with_key}, Report::ready("Hermes on this computer is ready."), "1\n"},
      {{R"({"errors":{"initialize":{"code":-32000,"message":"Authentication required"}}})"},
       Report::needs_setup("Set up Hermes."),
       "2\n"},
  };
  for (const Case& c : cases) {
    for (const auto& entry : fs::directory_iterator(root_))
      if (entry.path().filename().string().starts_with("plan.") ||
          entry.path().filename() == "starts")
        fs::remove(entry.path());
    for (std::size_t i = 0; i < c.plan.size(); ++i)
      std::ofstream(fs::path(plan) += "." + std::to_string(i)) << c.plan[i];
    EXPECT_EQ(check(Kind::kHermes), c.report) << c.plan.front();
    EXPECT_EQ(read_file(root_ / "starts"), c.starts) << c.plan.front();
  }
}

TEST(ReadinessFailures, BecomeReportsWithTheCallersSignInSentence) {
  using agents::acp::Failure;
  using agents::acp::RpcError;
  EXPECT_EQ(agents::connect::into_report(Failure::text("could not start it: Permission denied"),
                                         "Set up Hermes."),
            Report::problem("The server refused the key. Add your public key to the server, and "
                            "check the user name and key file."));
  EXPECT_EQ(agents::connect::into_report(Failure::text("stopped\nits last words\n\n"), "x"),
            Report::problem("its last words"));
  EXPECT_EQ(agents::connect::into_report(Failure::rpc(RpcError{"Authentication required", -32000}),
                                         "Set up Hermes."),
            Report::needs_setup("Set up Hermes."));
  EXPECT_EQ(agents::connect::into_report(Failure::rpc(RpcError{"Authentication required", -32001}),
                                         "Set up Hermes."),
            Report::problem("Authentication required"));
}

TEST_F(Readiness, RemoteHermesIsCheckedStepByStepWithoutConnecting) {
  config::AppConfig settings = config::builtin();
  settings.hermes_remote = true;
  // No local `hermes` and no ssh on this PATH: neither may be needed.
  struct Case {
    std::string host, user;
    std::uint16_t port;
    Report report;
  };
  const Case cases[] = {
      {"", "deploy", 22, Report::needs_setup("Fill in your server's details.")},
      {"box", "  ", 22, Report::needs_setup("Fill in your server's details.")},
      {"box", "deploy", 0, Report::needs_setup("The SSH port is usually 22.")},
      {"box", "deploy", 22, Report::needs_setup("Confirm the server's identity.")},
  };
  for (const Case& c : cases) {
    settings.remote.host = c.host;
    settings.remote.user = c.user;
    settings.remote.port = c.port;
    EXPECT_EQ(agents::connect::check(Kind::kHermes, settings), c.report) << c.host << c.user;
  }
}

}  // namespace
