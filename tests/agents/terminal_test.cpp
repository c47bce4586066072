// Terminal windows: the quoting, the script byte for byte, and the opener
// against a stand-in `x-terminal-emulator` first on PATH that records how it
// was started and then runs the script the way a terminal would.
#include "agents/terminal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agents/install.h"
#include "support/scoped_environment.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::ScopedEnvironment;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(ShellQuoting, QuotesEachWordForTheShell) {
  struct Case {
    std::string word, quoted;
  };
  for (const Case& c : std::vector<Case>{{"", "''"},
                                         {"a b", "'a b'"},
                                         {"it's", "'it'\\''s'"},
                                         {"$HOME `id` \"x\"\nnext", "'$HOME `id` \"x\"\nnext'"}})
    EXPECT_EQ(agents::terminal::quoted(c.word), c.quoted) << c.word;
}

TEST(ShellQuoting, CommandLineQuotesProgramAndArguments) {
  EXPECT_EQ(agents::terminal::command_line("/usr/bin/ssh", {"-t", "echo hi"}),
            "'/usr/bin/ssh' '-t' 'echo hi'");
  EXPECT_EQ(agents::terminal::command_line("/opt/a\xff/b", {}), "'/opt/a\xEF\xBF\xBD/b'");
}

TEST(TerminalScript, IsTheSelfDeletingScriptThatEndsInTheLoginShell) {
  EXPECT_EQ(agents::terminal::script_text("echo one", "/usr/bin:/bin"),
            "#!/bin/bash\n"
            "rm -f \"$0\"\n"
            "export PATH='/usr/bin:/bin'\n"
            "cd \"$HOME\"\n"
            "echo one\n"
            "echo\n"
            "exec \"${SHELL:-/bin/sh}\" -l\n");
  EXPECT_EQ(agents::terminal::script_text("first\nsecond", ""),
            "#!/bin/bash\nrm -f \"$0\"\nexport PATH=''\ncd \"$HOME\"\nfirst\nsecond\necho\n"
            "exec \"${SHELL:-/bin/sh}\" -l\n");
}

class TerminalWindow : public testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("tarvik-terminal-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "tmp");
    fs::create_directories(root_ / "log");
    // Records its arguments, the script's mode and a copy of it, then runs
    // it with a login shell that ends at once.
    std::ofstream fake(root_ / "bin" / "x-terminal-emulator");
    fake << "#!/bin/sh\n"
         << "log='" << (root_ / "log").string() << "'/$$\n"
         << "printf '%s\\n' \"$@\" > \"$log.args\"\n"
         << "stat -c %a \"$2\" > \"$log.mode\"\n"
         << "cp \"$2\" \"$log.script\"\n"
         << "SHELL=/bin/true /bin/bash \"$2\" > \"$log.output\" 2>&1\n"
         << "touch \"$log.done\"\n";
    fake.close();
    fs::permissions(root_ / "bin" / "x-terminal-emulator", fs::perms::owner_all);
    path_.emplace("PATH", (root_ / "bin").string() + ":/usr/bin:/bin");
    tmpdir_.emplace("TMPDIR", (root_ / "tmp").string());
  }
  void TearDown() override {
    path_.reset();
    tmpdir_.reset();
    fs::remove_all(root_);
  }

  // The recordings of each finished window, by the stand-in's process id.
  std::vector<fs::path> finished(std::size_t count) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    std::vector<fs::path> done;
    while (std::chrono::steady_clock::now() < deadline) {
      done.clear();
      for (const auto& entry : fs::directory_iterator(root_ / "log"))
        if (entry.path().extension() == ".done")
          done.push_back(fs::path(entry.path()).replace_extension());
      if (done.size() >= count) break;
      std::this_thread::sleep_for(20ms);
    }
    return done;
  }

  fs::path root_;
  std::optional<ScopedEnvironment> path_, tmpdir_;
};

TEST_F(TerminalWindow, RunsTheCommandFromAPrivateScriptThatDeletesItself) {
  ASSERT_TRUE(agents::terminal::open_terminal("echo one").has_value());
  ASSERT_TRUE(agents::terminal::open_terminal("echo two").has_value());
  std::vector<fs::path> windows = finished(2);
  ASSERT_EQ(windows.size(), 2u);

  std::set<std::string> scripts, outputs;
  for (const fs::path& window : windows) {
    std::string args = read_file(fs::path(window) += ".args");
    ASSERT_TRUE(args.starts_with("-e\n")) << args;
    std::string script = args.substr(3, args.size() - 4);
    EXPECT_EQ(fs::path(script).parent_path(), root_ / "tmp");
    EXPECT_TRUE(fs::path(script).filename().string().starts_with("tarvik-"));
    EXPECT_EQ(fs::path(script).extension(), ".command");
    EXPECT_EQ(fs::path(script).stem().string().size(), std::string("tarvik-").size() + 32);
    scripts.insert(script);
    EXPECT_EQ(read_file(fs::path(window) += ".mode"), "700\n");
    outputs.insert(read_file(fs::path(window) += ".output"));
    std::string copy = read_file(fs::path(window) += ".script");
    EXPECT_NE(copy.find("export PATH='" + (root_ / "bin").string() + ":/usr/bin:/bin'\n"),
              std::string::npos)
        << copy;
  }
  EXPECT_EQ(scripts.size(), 2u);
  EXPECT_EQ(outputs, (std::set<std::string>{"one\n\n", "two\n\n"}));
  EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
}

TEST_F(TerminalWindow, ConsoleRunsTheProgramWithQuotedArguments) {
  fs::path program = root_ / "bin" / "say $HOME";
  {
    std::ofstream say(program);
    say << "#!/bin/sh\nprintf '[%s]' \"$@\"\n";
  }
  fs::permissions(program, fs::perms::owner_all);
  ASSERT_TRUE(agents::connect::console(program, {"a b", "it's", "$(id)"}).has_value());
  std::vector<fs::path> windows = finished(1);
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(read_file(fs::path(windows[0]) += ".output"), "[a b][it's][$(id)]\n");
}

TEST_F(TerminalWindow, AMissingFolderIsSaidAndOpensNothing) {
  ScopedEnvironment gone("TMPDIR", (root_ / "missing").string());
  auto opened = agents::terminal::open_terminal("echo one");
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), "The window could not open: No such file or directory");
}

}  // namespace
