// Adopting the login shell's PATH, with real login shells (bash and sh
// reading a profile in a throw-away home folder) and stand-in shells that
// misbehave: print no PATH, die half-way, answer late, or hang with helpers in
// their group. The PATH is what the children get; this process's own
// environment never changes.
#include "agents/login_path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "base/process.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using agents::login_path::adopt_login_path;
using agents::login_path::between_marks;
using agents::login_path::merge_paths;

TEST(LoginPathMarks, FindsTheTextBetweenTheFirstTwoMarks) {
  struct Case {
    const char* output;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"welcome banner\n__tarvik_path__\n/a:/b\n__tarvik_path__\ngoodbye\n", "/a:/b"},
      {"__tarvik_path__  \t/a \r\n__tarvik_path__", "/a"},
      {"x__tarvik_path__/p__tarvik_path____tarvik_path__/q__tarvik_path__", "/p"},
      {"__tarvik_path__\n/a:/b\n", std::nullopt},
      {"__tarvik_path__\n \n__tarvik_path__\n", std::nullopt},
      {"/a:/b\n", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(between_marks(c.output), c.path) << c.output;
}

TEST(LoginPathMerge, KeepsAbsoluteFoldersOnceAtTheirFirstPlace) {
  struct Case {
    std::optional<std::string_view> login;
    std::optional<std::string_view> current;
    std::vector<fs::path> extra;
    std::optional<std::string> merged;
  };
  const Case cases[] = {
      // The shell's folders win; the current PATH keeps what the shell did not
      // name; relative and empty entries go.
      {"/login/first:/usr/bin:relative::/shared/",
       "/shared:/proc-only:/usr/bin:.:bin",
       {"/home/u/.local/bin", "/usr/local/bin"},
       "/login/first:/usr/bin:/shared/:/proc-only:/home/u/.local/bin:/usr/local/bin"},
      // Equal as paths, not as texts; ".." is not resolved.
      {std::nullopt, "/a:/b//c/./:/d/../e", {"/b/c", "/e", "/x"}, "/a:/b//c/./:/d/../e:/e:/x"},
      {"/only/login", std::nullopt, {}, "/only/login"},
      {std::nullopt, std::nullopt, {"/usr/local/bin"}, "/usr/local/bin"},
      // A folder with a colon cannot be written into PATH: nothing changes.
      {"/a", "/b", {"/home/we:ird/.local/bin"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.login.value_or("(none)"));
    EXPECT_EQ(merge_paths(c.login, c.current, c.extra), c.merged);
  }
}

// A throw-away home folder, and PATH, SHELL and HOME put back afterwards.
class LoginPath : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"PATH", "SHELL", "HOME"}) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    home_ = fs::temp_directory_path() / ("tarvik-login-" + std::to_string(::getpid()));
    fs::remove_all(home_);
    fs::create_directories(home_);
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("PATH", kStartPath, 1);
  }
  void TearDown() override {
    base::process::set_child_path(std::nullopt);
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
    fs::remove_all(home_);
  }

  void write_file(const fs::path& path, const std::string& text, bool executable = false) {
    std::ofstream(path) << text;
    if (executable) ::chmod(path.c_str(), 0755);
  }

  std::string extra() const {
    return ":" + home_.string() + "/.local/bin:" + home_.string() +
           "/.npm-global/bin:/usr/local/bin:/home/linuxbrew/.linuxbrew/bin";
  }

  // Runs the adoption, waits for the PATH the children get, and answers what
  // was written on standard error. This process's PATH stays as it was.
  std::string adopt() {
    testing::internal::CaptureStderr();
    adopt_login_path();
    adopted_ = base::process::child_path().value_or("(none)");
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_STREQ(std::getenv("PATH"), kStartPath);
    return said;
  }

  // What a child started now sees as its PATH.
  static std::string child_sees() {
    auto finished =
        base::process::run({.program = "/bin/sh", .args = {"-c", "printf %s \"$PATH\""}}, "", 10s);
    return finished ? finished->output : finished.error();
  }

  static constexpr const char* kStartPath = "/shared:/proc-only:/usr/bin:/bin:relative";
  fs::path home_;
  std::string adopted_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(LoginPath, TakesThePathOfARealLoginShellFirst) {
  struct Case {
    const char* shell;  // nothing: SHELL unset, the default shell is used
    const char* profile;
  };
  for (const Case& c : {Case{"/bin/bash", ".bash_profile"}, Case{nullptr, ".profile"}}) {
    SCOPED_TRACE(c.profile);
    base::process::set_child_path(std::nullopt);
    ::setenv("PATH", kStartPath, 1);
    if (c.shell)
      ::setenv("SHELL", c.shell, 1);
    else
      ::unsetenv("SHELL");
    write_file(home_ / c.profile,
               "echo welcome to the test login\n"
               "PATH=/login/first:/usr/bin:relative::/shared/\n"
               "export PATH\n"
               "trap 'echo goodbye from the profile' EXIT\n");
    EXPECT_EQ(adopt(), "");
    EXPECT_EQ(adopted_, "/login/first:/usr/bin:/shared/:/proc-only:/bin" + extra());
    EXPECT_EQ(child_sees(), adopted_);
    fs::remove(home_ / c.profile);
  }
}

TEST_F(LoginPath, KeepsTheCurrentPathAndSaysSoWhenTheShellGivesNoPath) {
  write_file(home_ / "first-mark-only", "#!/bin/sh\necho __tarvik_path__\necho /never/kept\n",
             true);
  write_file(home_ / "blank-path",
             "#!/bin/sh\nprintf '__tarvik_path__\\n  \\n__tarvik_path__\\n'\n", true);
  for (fs::path shell :
       {home_ / "no-such-shell", home_ / "first-mark-only", home_ / "blank-path"}) {
    SCOPED_TRACE(shell.filename().string());
    base::process::set_child_path(std::nullopt);
    ::setenv("PATH", kStartPath, 1);
    ::setenv("SHELL", shell.c_str(), 1);
    EXPECT_EQ(adopt(), "[path] the shell's PATH could not be read\n");
    EXPECT_EQ(adopted_, "/shared:/proc-only:/usr/bin:/bin" + extra());
  }
}

TEST_F(LoginPath, EndsAShellThatHangsTogetherWithItsGroupAndKeepsWhatItPrinted) {
  auto arguments = home_ / "arguments";
  auto helper = home_ / "helper";
  write_file(home_ / "hanging-shell",
             "#!/bin/sh\n"
             "printf '%s\\n' \"$@\" > '" +
                 arguments.string() +
                 "'\n"
                 "sleep 60 &\n"
                 "echo $! > '" +
                 helper.string() +
                 "'\n"
                 "printf 'banner\\n__tarvik_path__\\n/hung/bin\\n__tarvik_path__\\n'\n"
                 "wait\n",
             true);
  ::setenv("SHELL", (home_ / "hanging-shell").c_str(), 1);
  EXPECT_EQ(adopt(), "");
  EXPECT_EQ(adopted_, "/hung/bin:/shared:/proc-only:/usr/bin:/bin" + extra());

  std::ifstream argument_file(arguments);
  std::stringstream given;
  given << argument_file.rdbuf();
  EXPECT_EQ(given.str(),
            "-i\n-l\n-c\necho __tarvik_path__; /usr/bin/printenv PATH; echo __tarvik_path__\n");

  pid_t helper_pid = 0;
  std::ifstream(helper) >> helper_pid;
  ASSERT_GT(helper_pid, 0);
  auto gone = [&] {
    std::ifstream stat("/proc/" + std::to_string(helper_pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    auto state = line.find(") ");
    return state != std::string::npos && line[state + 2] == 'Z';
  };
  for (int attempt = 0; attempt < 2000 && !gone(); ++attempt) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(gone());
}

// The start goes on while the shell reads its start-up files: the adoption
// returns before the shell has answered (this one answers only once the test
// opens its gate), and a child started meanwhile waits, then runs with the
// login shell's PATH and is found on it, though this process's PATH does not
// name its folder.
TEST_F(LoginPath, ReturnsAtOnceAndChildrenStartedBeforeTheAnswerWaitForIt) {
  auto gate = home_ / "gate";
  auto tools = home_ / "login-tools";
  fs::create_directories(tools);
  write_file(tools / "tarvik-test-tool", "#!/bin/sh\nprintf %s \"$PATH\"\n", true);
  write_file(home_ / "slow-shell",
             "#!/bin/sh\nwhile [ ! -e '" + gate.string() +
                 "' ]; do sleep 0.02; done\n"
                 "printf '__tarvik_path__\\n%s\\n__tarvik_path__\\n' '" +
                 tools.string() + "'\n",
             true);
  ::setenv("SHELL", (home_ / "slow-shell").c_str(), 1);

  adopt_login_path();  // a wait here would last until the shell's time is up
  EXPECT_STREQ(std::getenv("PATH"), kStartPath);
  auto tool = std::async(std::launch::async, [] {
    return base::process::run({.program = "tarvik-test-tool"}, "", 10s);
  });
  std::this_thread::sleep_for(100ms);  // lets the child reach its wait
  write_file(gate, "");
  auto finished = tool.get();
  ASSERT_TRUE(finished) << finished.error();
  EXPECT_EQ(finished->output, tools.string() + ":/shared:/proc-only:/usr/bin:/bin" + extra());
  EXPECT_STREQ(std::getenv("PATH"), kStartPath);
}

// Started from a terminal, an interactive shell put in a background group of
// that terminal would stop itself and never print its PATH. This runs the
// adoption in a copy of this test program that owns a pseudo-terminal.
TEST_F(LoginPath, WorksWhenTheProgramWasStartedFromATerminal) {
  auto output = home_ / "adopted";
  write_file(home_ / ".bash_profile", "PATH=/from/terminal/login:/usr/bin\nexport PATH\n");
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string command =
      "'" + self + "' --gtest_brief=1 --gtest_filter=LoginPathInChild.AdoptsAndRecordsThePath";
  auto finished = base::process::run(
      {.program = "script",
       .args = {"-qec", command, "/dev/null"},
       .set_env = {{"SHELL", "/bin/bash"}, {"TARVIK_TEST_ADOPTED_PATH_FILE", output.string()}}},
      "", 60s);
  ASSERT_TRUE(finished) << finished.error();
  ASSERT_TRUE(finished->exit.success()) << finished->output << finished->error;
  std::string adopted;
  std::ifstream(output) >> adopted;
  EXPECT_EQ(adopted, "/from/terminal/login:/usr/bin:/shared:/proc-only:/bin" + extra());
}

// The child side of the test above; does nothing in a normal test run.
TEST(LoginPathInChild, AdoptsAndRecordsThePath) {
  const char* file = std::getenv("TARVIK_TEST_ADOPTED_PATH_FILE");
  if (file == nullptr) GTEST_SKIP() << "runs only as the child of a terminal test";
  adopt_login_path();
  std::ofstream(file) << base::process::child_path().value_or("(none)");
}

}  // namespace
