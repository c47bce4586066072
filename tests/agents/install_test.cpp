// Install and sign-in against scripted agents: a recording terminal first on
// PATH that runs each script as a terminal would, stand-in agent programs,
// and for the browser sign-in the real program's page-opener start handing
// the page to a recording `xdg-open`.
#include "agents/install.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agents/launch.h"
#include "support/scoped_environment.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using agents::Kind;
using test_support::ScopedEnvironment;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Waits (bounded) until `path` holds something and answers its content.
std::string wait_for_content(const fs::path& path, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string text = read_file(path);
    if (!text.empty()) return text;
    std::this_thread::sleep_for(20ms);
  }
  return {};
}

bool process_ended(pid_t pid, std::chrono::milliseconds limit = 5s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::kill(pid, 0) != 0) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

class InstallAndSignIn : public testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("tarvik-install-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    for (const char* folder : {"bin", "home", "tmp", "log"}) fs::create_directories(root_ / folder);
    // The terminal keeps a copy of the script, runs it with a login shell
    // that ends at once, and says when it is done.
    program("x-terminal-emulator", "cp \"$2\" '" + log("script").string() + "'\n" +
                                       "SHELL=/bin/true /bin/bash \"$2\" > '" +
                                       log("window").string() + "' 2>&1\n" + "touch '" +
                                       log("window-done").string() + "'");
    program("xdg-open", "echo \"$@\" >> '" + log("opened").string() + "'");
    path_.emplace("PATH", (root_ / "bin").string() + ":/usr/bin:/bin");
    home_.emplace("HOME", (root_ / "home").string());
    tmpdir_.emplace("TMPDIR", (root_ / "tmp").string());
    browser_.emplace("BROWSER", std::nullopt);
  }
  void TearDown() override {
    path_.reset();
    home_.reset();
    tmpdir_.reset();
    browser_.reset();
    fs::remove_all(root_);
  }

  fs::path log(const std::string& name) { return root_ / "log" / name; }

  fs::path program(const std::string& name, const std::string& body = "exit 0") {
    fs::path path = root_ / "bin" / name;
    std::ofstream out(path);
    out << "#!/bin/sh\n" << body << "\n";
    out.close();
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  // The command lines of the last window's script: what stands between the
  // line that changes to the home folder and the closing "echo".
  std::string window_command() {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!fs::exists(log("window-done")) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    if (!fs::exists(log("window-done"))) return "(no window)";
    std::string script = read_file(log("script"));
    std::size_t start = script.find("cd \"$HOME\"\n");
    std::size_t end = script.rfind("\necho\n");
    if (start == std::string::npos || end == std::string::npos) return script;
    start += std::string("cd \"$HOME\"\n").size();
    return script.substr(start, end - start);
  }

  fs::path root_;
  std::optional<ScopedEnvironment> path_, home_, tmpdir_, browser_;
};

TEST_F(InstallAndSignIn, InstallRunsTheMissingNpmCommandsInATerminal) {
  // npm's global folder is not writable here, so the install goes to
  // ~/.local; the stand-in records what it was asked and under which prefix.
  program("npm",
          "if [ \"$1\" = prefix ]; then echo /nowhere; exit 0; fi\n"
          "echo \"prefix=$npm_config_prefix $*\" >> '" +
              log("npm").string() + "'");
  program("claude");
  program("claude-agent-acp");
  auto nothing = agents::connect::install(Kind::kClaude);
  ASSERT_FALSE(nothing.has_value());
  EXPECT_EQ(nothing.error(), "There is nothing Tarvik can install here.");
  auto vendor_only = agents::connect::install(Kind::kAntigravity);
  ASSERT_FALSE(vendor_only.has_value());
  EXPECT_EQ(vendor_only.error(), "There is nothing Tarvik can install here.");
  EXPECT_FALSE(fs::exists(log("script")));

  fs::remove(root_ / "bin" / "claude");
  fs::remove(root_ / "bin" / "claude-agent-acp");
  ASSERT_TRUE(agents::connect::install(Kind::kClaude).has_value());
  EXPECT_EQ(window_command(),
            "[ -w \"$(npm prefix -g)/lib/node_modules\" ] || export "
            "npm_config_prefix=\"$HOME/.local\"\n"
            "echo '$ npm install -g @anthropic-ai/claude-code' && "
            "npm install -g @anthropic-ai/claude-code && "
            "echo '$ npm install -g --omit=optional @agentclientprotocol/claude-agent-acp@0.113.0' "
            "&& npm install -g --omit=optional @agentclientprotocol/claude-agent-acp@0.113.0");
  // Each step is shown in the window before it runs.
  EXPECT_EQ(read_file(log("window")),
            "$ npm install -g @anthropic-ai/claude-code\n"
            "$ npm install -g --omit=optional @agentclientprotocol/claude-agent-acp@0.113.0\n\n");
  std::string home = (root_ / "home").string();
  EXPECT_EQ(
      read_file(log("npm")),
      "prefix=" + home + "/.local install -g @anthropic-ai/claude-code\n" + "prefix=" + home +
          "/.local install -g --omit=optional @agentclientprotocol/claude-agent-acp@0.113.0\n");
}

// The desktop's terminal as a user has it: xterm (under the test desktop's
// X server), which logs what it shows. The window shows each step and what
// the step itself prints, in order.
TEST_F(InstallAndSignIn, InstallShowsItsStepsInARealTerminal) {
  if (std::getenv("DISPLAY") == nullptr || !fs::exists("/usr/bin/xterm"))
    GTEST_SKIP() << "needs an X server and xterm (run inside scripts/with-test-desktop)";
  program("x-terminal-emulator", "echo $$ > '" + log("xterm-pid").string() +
                                     "'\nexec /usr/bin/xterm -l -lf '" + log("shown").string() +
                                     "' \"$@\"");
  program("npm",
          "if [ \"$1\" = prefix ]; then echo /nowhere; exit 0; fi\necho \"npm did: $*\"");
  ASSERT_TRUE(agents::connect::install(Kind::kCodex).has_value());
  std::string shown;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    shown = read_file(log("shown"));
    if (shown.find("npm did: install") != std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  pid_t xterm = 0;
  std::ifstream(log("xterm-pid")) >> xterm;
  if (xterm > 0) ::kill(xterm, SIGTERM);
  std::size_t step = shown.find("$ npm install -g");
  std::size_t ran = shown.find("npm did: install -g");
  ASSERT_NE(step, std::string::npos) << shown;
  ASSERT_NE(ran, std::string::npos) << shown;
  EXPECT_LT(step, ran) << shown;
}

TEST_F(InstallAndSignIn, TerminalSignInRunsTheAgentsOwnCommandQuoted) {
  config::AppConfig settings = config::builtin();
  auto missing = agents::connect::sign_in(Kind::kAntigravity, settings, false);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "Antigravity is not installed yet.");

  // A path that a double-quoted command line would expand.
  fs::create_directories(root_ / "bin" / "$(touch pwned)");
  fs::path agy = root_ / "bin" / "$(touch pwned)" / "agy";
  {
    std::ofstream out(agy);
    out << "#!/bin/sh\necho \"agy $*\"\n";
  }
  fs::permissions(agy, fs::perms::owner_all);
  ScopedEnvironment path("PATH", (root_ / "bin" / "$(touch pwned)").string() + ":" +
                                     (root_ / "bin").string() + ":/usr/bin:/bin");
  ASSERT_TRUE(agents::connect::sign_in(Kind::kAntigravity, settings, false).has_value());
  EXPECT_EQ(window_command(), "'" + agy.string() + "' 'acp' '--login'");
  EXPECT_EQ(read_file(log("window")), "agy acp --login\n\n");
  EXPECT_FALSE(fs::exists(root_ / "home" / "pwned"));
}

TEST_F(InstallAndSignIn, ClaudeCodeSignsInThroughThePageOpener) {
  // Claude Code's sign-in hands its page to $BROWSER, as the real one does.
  fs::path claude =
      program("claude", "echo \"$*|$TARVIK_OPENS_PAGES|$BROWSER\" > '" + log("claude").string() +
                            "'\n" + "\"$BROWSER\" 'https://example.test/oauth?code=1'");
  agents::connect::BrowserOptions options{.limit = 20s, .page_opener = TARVIK_BINARY_PATH};
  auto signed_in = agents::connect::in_browser(Kind::kClaude, claude, {"auth", "login"}, options);
  EXPECT_TRUE(signed_in.has_value()) << signed_in.error();
  EXPECT_EQ(read_file(log("claude")), std::string("auth login|1|") + TARVIK_BINARY_PATH + "\n");
  EXPECT_EQ(wait_for_content(log("opened")), "https://example.test/oauth?code=1\n");

  program("claude", "exit 1");
  auto failed = agents::connect::in_browser(Kind::kClaude, claude, {"auth", "login"}, options);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "Claude Code did not finish signing in. Try again, or use a terminal.");
}

TEST_F(InstallAndSignIn, ANewerSignInEndsTheWaitingOneAndItsCommand) {
  auto waits = [&](const std::string& name) {
    return program(name, "echo $$ > '" + log(name).string() + "'\n" +
                             "echo \"${TARVIK_OPENS_PAGES-unset} ${BROWSER-unset}\" > '" +
                             log(name + "-env").string() + "'\nexec sleep 60");
  };
  fs::path claude = waits("claude");
  fs::path codex = waits("codex");
  agents::connect::BrowserOptions options{.limit = 30s, .page_opener = TARVIK_BINARY_PATH};

  auto first = std::async(std::launch::async, [&] {
    return agents::connect::in_browser(Kind::kClaude, claude, {"auth", "login"}, options);
  });
  pid_t claude_pid = std::stoi(wait_for_content(log("claude")));
  auto second = std::async(std::launch::async, [&] {
    return agents::connect::in_browser(Kind::kCodex, codex, {"login"}, options);
  });
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(first.get().has_value());
  EXPECT_TRUE(process_ended(claude_pid));
  pid_t codex_pid = std::stoi(wait_for_content(log("codex")));
  EXPECT_EQ(second.wait_for(300ms), std::future_status::timeout) << "the newer one waits on";
  EXPECT_EQ(read_file(log("codex-env")), "unset unset\n");

  // A terminal sign-in ends the waiting browser sign-in too.
  program("claude", "echo terminal");
  ASSERT_TRUE(agents::connect::sign_in(Kind::kClaude, config::builtin(), true).has_value());
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(second.get().has_value());
  EXPECT_TRUE(process_ended(codex_pid));
  EXPECT_EQ(window_command(), "'" + claude.string() + "' 'auth' 'login'");
}

TEST_F(InstallAndSignIn, ASignInThatNeverEndsRunsOutOfTime) {
  fs::path codex = program("codex", "echo $$ > '" + log("codex").string() + "'\nexec sleep 60");
  auto late = agents::connect::in_browser(Kind::kCodex, codex, {"login"},
                                          {.limit = 500ms, .page_opener = std::nullopt});
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error(), "The sign-in was not finished in time. Try again.");
  EXPECT_TRUE(process_ended(std::stoi(wait_for_content(log("codex")))));
}

TEST_F(InstallAndSignIn, RemoteHermesSetUpNeedsATrustedServer) {
  config::AppConfig settings = config::builtin();
  settings.hermes_remote = true;
  settings.remote.host = "box";
  settings.remote.user = "";
  auto invalid = agents::connect::sign_in(Kind::kHermes, settings, false);
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error(), "Enter the user name you sign in to the server with.");
  settings.remote.user = "deploy";
  ScopedEnvironment config_home("XDG_CONFIG_HOME", (root_ / "config").string());
  auto untrusted = agents::connect::sign_in(Kind::kHermes, settings, false);
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_EQ(untrusted.error(), "Confirm the server's identity first.");
}

}  // namespace
