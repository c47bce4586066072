// The child-process owner against real processes: streams, exit reports, the
// process group it ends, and the waits that must never hang.
#include "base/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/sync.h"

namespace {

using namespace std::chrono_literals;
using base::process::Child;
using base::process::Detach;
using base::process::Spec;
using base::process::Stdio;

Spec shell(std::string script) {
  return Spec{.program = "/bin/sh", .args = {"-c", std::move(script)}};
}

// True once the process is gone or only a zombie waiting for a parent that is
// not us; gives up after `limit`.
bool wait_until_gone(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    auto state = line.find(") ");
    if (state != std::string::npos && line[state + 2] == 'Z') return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The first line a child prints, handed over from its reader thread.
struct FirstLine {
  std::shared_ptr<base::OneShot<std::string>> line = std::make_shared<base::OneShot<std::string>>();
  base::process::ChunkHandler handler() {
    return [line = line, text = std::string()](std::string_view chunk) mutable {
      text.append(chunk);
      if (auto end = text.find('\n'); end != std::string::npos) line->send(text.substr(0, end));
    };
  }
};

TEST(Process, RunPassesInputThroughAndCollectsBothStreams) {
  auto finished = base::process::run(shell("cat; echo done >&2"), "one\ntwo without end", 20s);
  ASSERT_TRUE(finished) << finished.error();
  EXPECT_EQ(finished->output, "one\ntwo without end");
  EXPECT_EQ(finished->error, "done\n");
  EXPECT_TRUE(finished->exit.success());
}

TEST(Process, ReportsHowTheProcessEnded) {
  struct Case {
    const char* script;
    std::optional<int> code;
    std::optional<int> signal;
  };
  for (const Case& c :
       {Case{"exit 0", 0, {}}, Case{"exit 3", 3, {}}, Case{"kill -TERM $$", {}, SIGTERM}}) {
    SCOPED_TRACE(c.script);
    auto finished = base::process::run(shell(c.script), "", 20s);
    ASSERT_TRUE(finished) << finished.error();
    EXPECT_EQ(finished->exit.code, c.code);
    EXPECT_EQ(finished->exit.signal, c.signal);
  }
}

TEST(Process, AProgramThatCannotStartAnswersTheSystemsText) {
  for (const char* program : {"/nonexistent/tarvik-program", "tarvik-no-such-program"}) {
    auto child = Child::start({.program = program});
    ASSERT_FALSE(child) << program;
    EXPECT_EQ(child.error(), "No such file or directory");
  }
}

// The PATH for children, not this process's own PATH, is what a child gets
// and where a bare program name is found; a Spec's own PATH wins over both.
TEST(Process, ChildrenGetThePathForChildrenAndAreFoundOnIt) {
  char pattern[] = "/tmp/tarvik-path-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  std::filesystem::path folder = pattern;
  for (const char* name : {"handed", "own"}) {
    std::filesystem::create_directories(folder / name);
    std::ofstream(folder / name / "tarvik-path-tool")
        << "#!/bin/sh\nprintf '" << name << " %s' \"$PATH\"\n";
    std::filesystem::permissions(folder / name / "tarvik-path-tool",
                                 std::filesystem::perms::owner_all);
  }
  std::string handed = (folder / "handed").string() + ":/usr/bin:/bin";
  std::string own = (folder / "own").string() + ":/usr/bin:/bin";
  const char* before = std::getenv("PATH");
  std::string process_path = before ? before : "";

  base::process::set_child_path(handed);
  auto from_handed = base::process::run({.program = "tarvik-path-tool"}, "", 20s);
  auto from_own =
      base::process::run({.program = "tarvik-path-tool", .set_env = {{"PATH", own}}}, "", 20s);
  base::process::set_child_path(std::nullopt);
  auto after = Child::start({.program = "tarvik-path-tool"});
  std::filesystem::remove_all(folder);

  ASSERT_TRUE(from_handed) << from_handed.error();
  EXPECT_EQ(from_handed->output, "handed " + handed);
  ASSERT_TRUE(from_own) << from_own.error();
  EXPECT_EQ(from_own->output, "own " + own);
  // Back to this process's own PATH, which never named either folder.
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), "No such file or directory");
  EXPECT_EQ(process_path, std::getenv("PATH") ? std::getenv("PATH") : "");
}

TEST(Process, ChildGetsTheEnvironmentChangesAndFolderItWasGiven) {
  ::setenv("TARVIK_PROCESS_TEST_DROP", "x", 1);
  ::setenv("TARVIK_PROCESS_TEST_REPLACE", "old", 1);
  Spec spec =
      shell(R"sh(echo "${TARVIK_PROCESS_TEST_DROP-unset}|$TARVIK_PROCESS_TEST_REPLACE|$(pwd)")sh");
  spec.set_env = {{"TARVIK_PROCESS_TEST_REPLACE", "new"}};
  spec.unset_env = {"TARVIK_PROCESS_TEST_DROP"};
  spec.folder = "/tmp";
  auto finished = base::process::run(std::move(spec), "", 20s);
  ::unsetenv("TARVIK_PROCESS_TEST_DROP");
  ::unsetenv("TARVIK_PROCESS_TEST_REPLACE");
  ASSERT_TRUE(finished) << finished.error();
  EXPECT_EQ(finished->output, "unset|new|/tmp\n");
}

// What this process set for itself and its libraries' helpers only goes to
// no child of its own, whichever way it is started: a child gets what the
// user started the program with (nothing, or the user's own value), and one
// that asks for the variable by name, or for it gone, gets that.
TEST(Process, AVariableSetForThisProcessOnlyReachesNoneOfItsChildren) {
  ::unsetenv("TARVIK_PROCESS_TEST_PAGES_ONLY");
  base::process::set_for_this_process_only("TARVIK_PROCESS_TEST_PAGES_ONLY", "0");
  ASSERT_STREQ(std::getenv("TARVIK_PROCESS_TEST_PAGES_ONLY"), "0");
  const std::string echo = R"sh(echo "${TARVIK_PROCESS_TEST_PAGES_ONLY-unset}")sh";

  auto ran = base::process::run(shell(echo), "", 20s);
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(ran->output, "unset\n");

  FirstLine first;
  Spec spec = shell(echo);
  spec.on_output = first.handler();
  auto child = Child::start(std::move(spec));
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(first.line->wait_for(20s), std::optional<std::string>("unset"));

  auto record =
      std::filesystem::temp_directory_path() / ("tarvik-kept-" + std::to_string(::getpid()));
  ASSERT_TRUE(
      base::process::start_detached(shell(echo + " > '" + record.string() + ".tmp' && mv '" +
                                          record.string() + ".tmp' '" + record.string() + "'")));
  std::string detached;
  for (int attempt = 0; attempt < 2000 && detached.empty(); ++attempt) {
    std::ifstream in(record);
    std::getline(in, detached);
    if (detached.empty()) std::this_thread::sleep_for(10ms);
  }
  std::filesystem::remove(record);
  EXPECT_EQ(detached, "unset");

  Spec asked = shell(echo);
  asked.set_env = {{"TARVIK_PROCESS_TEST_PAGES_ONLY", "1"}};
  auto given = base::process::run(std::move(asked), "", 20s);
  ::unsetenv("TARVIK_PROCESS_TEST_PAGES_ONLY");
  ASSERT_TRUE(given) << given.error();
  EXPECT_EQ(given->output, "1\n");

  // A value the user set (a session's GDK_BACKEND) is the one children get,
  // also after a second setting here.
  ::setenv("TARVIK_PROCESS_TEST_USERS", "wayland", 1);
  base::process::set_for_this_process_only("TARVIK_PROCESS_TEST_USERS", "x11");
  base::process::set_for_this_process_only("TARVIK_PROCESS_TEST_USERS", "x11");
  EXPECT_STREQ(std::getenv("TARVIK_PROCESS_TEST_USERS"), "x11");
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> set_env;
    std::vector<std::string> unset_env;
    const char* child_gets;
  };
  const Case cases[] = {
      {"a child started as it is", {}, {}, "wayland|1"},
      {"a child that asks for another value",
       {{"TARVIK_PROCESS_TEST_USERS", "mine"}},
       {},
       "mine|1"},
      {"a child that asks for it gone", {}, {"TARVIK_PROCESS_TEST_USERS"}, "unset|0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The value, and how many times the variable is in the environment.
    Spec spec = shell(
        R"sh(echo "${TARVIK_PROCESS_TEST_USERS-unset}|$(env | grep -c '^TARVIK_PROCESS_TEST_USERS=')")sh");
    spec.set_env = c.set_env;
    spec.unset_env = c.unset_env;
    auto users = base::process::run(std::move(spec), "", 20s);
    ASSERT_TRUE(users) << users.error();
    EXPECT_EQ(users->output, std::string(c.child_gets) + "\n");
  }
  ::unsetenv("TARVIK_PROCESS_TEST_USERS");
}

// The program ignores SIGPIPE for its whole life and may block signals on
// the starting thread; neither may leak into the programs it starts.
TEST(Process, ChildStartsWithDefaultSignalsWhateverThisProcessIgnoresOrBlocks) {
  auto previous = ::signal(SIGPIPE, SIG_IGN);
  sigset_t blocked, old_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &blocked, &old_mask);
  auto finished =
      base::process::run({.program = "/bin/cat", .args = {"/proc/self/status"}}, "", 20s);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::signal(SIGPIPE, previous);
  ASSERT_TRUE(finished) << finished.error();
  auto field = [&](const std::string& name) {
    std::istringstream lines(finished->output);
    for (std::string line; std::getline(lines, line);)
      if (line.starts_with(name + ":"))
        return std::stoull(line.substr(name.size() + 1), nullptr, 16);
    ADD_FAILURE() << name << " missing";
    return 0ull;
  };
  EXPECT_EQ(field("SigIgn") & (1ull << (SIGPIPE - 1)), 0u);
  EXPECT_EQ(field("SigBlk"), 0u);
}

TEST(Process, ChildLeadsItsOwnGroupOrSession) {
  for (Detach detach : {Detach::kProcessGroup, Detach::kSession}) {
    auto child = Child::start(
        {.program = "/bin/sleep", .args = {"30"}, .input = Stdio::kNull, .detach = detach});
    ASSERT_TRUE(child) << child.error();
    pid_t pid = child->pid();
    EXPECT_EQ(::getpgid(pid), pid);
    if (detach == Detach::kSession)
      EXPECT_EQ(::getsid(pid), pid);
    else
      EXPECT_EQ(::getsid(pid), ::getsid(0));
  }
}

TEST(Process, LettingGoOfARunningChildEndsItsWholeGroup) {
  FirstLine first;
  pid_t helper;
  {
    auto child = Child::start({.program = "/bin/sh",
                               .args = {"-c", "sleep 60 & echo $!; wait"},
                               .on_output = first.handler()});
    ASSERT_TRUE(child) << child.error();
    auto line = first.line->wait_for(20s);
    ASSERT_TRUE(line);
    helper = std::stoi(*line);
    EXPECT_FALSE(wait_until_gone(helper, 0ms));
  }
  EXPECT_TRUE(wait_until_gone(helper, 20s));
}

TEST(Process, EndClosesTheInputFirstAndKillsOnlyAfterTheGrace) {
  auto reader = Child::start({.program = "/bin/cat", .output = Stdio::kNull});
  ASSERT_TRUE(reader) << reader.error();
  EXPECT_EQ(reader->end(20s).code, 0);  // cat ends by itself at the end of its input

  auto deaf = Child::start({.program = "/bin/sleep", .args = {"60"}});
  ASSERT_TRUE(deaf) << deaf.error();
  EXPECT_FALSE(deaf->wait_for(50ms));
  EXPECT_EQ(deaf->end(50ms).signal, SIGKILL);
}

TEST(Process, LettingGoReturnsWhileALeftoverHelperStillHoldsTheOutputOpen) {
  FirstLine first;
  auto child = std::make_unique<Child>(*Child::start(
      {.program = "/bin/sh", .args = {"-c", "sleep 60 & echo $!"}, .on_output = first.handler()}));
  auto line = first.line->wait_for(20s);
  ASSERT_TRUE(line);
  pid_t helper = std::stoi(*line);
  ASSERT_TRUE(child->wait_for(20s));
  EXPECT_FALSE(child->wait_for_streams(100ms));

  auto released = std::make_shared<base::OneShot<bool>>();
  std::thread([child = std::move(child), released]() mutable {
    child.reset();
    released->send(true);
  }).detach();
  EXPECT_TRUE(released->wait_for(20s));
  ::kill(helper, SIGKILL);
}

// Streams that end with the child: once it has ended, what it wrote is read
// to the end and the streams count as ended, though the helper it started
// (in its group, or in a session of its own) still holds them open.
TEST(Process, StreamsThatEndWithTheChildEndWhenItDoesWhoeverHoldsThem) {
  const std::filesystem::path pid_file =
      std::filesystem::temp_directory_path() / ("tarvik-helper-" + std::to_string(::getpid()));
  for (const char* helper : {"sleep 60", "setsid sleep 60"}) {
    SCOPED_TRACE(helper);
    auto output = std::make_shared<base::OneShot<std::string>>();
    auto text = std::make_shared<std::string>();
    Spec spec = shell(std::string(helper) + " & echo $! > '" + pid_file.string() +
                      "'; head -c 100000 /dev/zero | tr '\\0' o; echo last words >&2; exit 4");
    spec.streams_end = base::process::StreamsEnd::kWithChild;
    spec.on_output = [output, text](std::string_view chunk) {
      text->append(chunk);
      if (chunk.empty()) output->send(*text);
    };
    auto child = Child::start(std::move(spec));
    ASSERT_TRUE(child) << child.error();
    auto all = output->wait_for(20s);
    ASSERT_TRUE(all) << "the output waited for the helper";
    EXPECT_EQ(*all, std::string(100000, 'o'));
    EXPECT_TRUE(child->wait_for_streams(20s));
    EXPECT_EQ(child->error_tail(), "last words\n");
    EXPECT_EQ(child->wait_for(0ms)->code, 4);
    std::ifstream in(pid_file);
    pid_t pid = 0;
    if (in >> pid && pid > 1) ::kill(pid, SIGKILL);
  }
  std::filesystem::remove(pid_file);
}

TEST(Process, AProgramFileIsAbsentNotExecutableOrExecutable) {
  std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                 ("tarvik-program-file-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder / "folder");
  std::ofstream(folder / "plain") << "#!/bin/sh\n";
  std::ofstream(folder / "runnable") << "#!/bin/sh\n";
  std::filesystem::permissions(folder / "plain", std::filesystem::perms(0644));
  std::filesystem::permissions(folder / "runnable", std::filesystem::perms(0755));
  std::filesystem::create_symlink(folder / "runnable", folder / "link");
  using base::process::ProgramFile;
  EXPECT_EQ(base::process::examine_program(folder / "missing"), ProgramFile::kAbsent);
  EXPECT_EQ(base::process::examine_program(folder / "folder"), ProgramFile::kAbsent);
  EXPECT_EQ(base::process::examine_program(folder / "plain"), ProgramFile::kNotExecutable);
  EXPECT_EQ(base::process::examine_program(folder / "runnable"), ProgramFile::kExecutable);
  EXPECT_EQ(base::process::examine_program(folder / "link"), ProgramFile::kExecutable);
  std::filesystem::remove_all(folder);
}

TEST(Process, InputWritesFailInsteadOfHangingOrRaisingSigpipe) {
  // A child that is gone: the write fails with the system's text and this
  // process, which does not ignore SIGPIPE here, lives on.
  auto gone = Child::start({.program = "/bin/true", .output = Stdio::kNull, .error = Stdio::kNull});
  ASSERT_TRUE(gone) << gone.error();
  ASSERT_TRUE(gone->wait_for(20s));
  auto failed = gone->write_input("x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Broken pipe");

  // A child that never reads: a writer blocked on a full pipe is woken when
  // the input is closed.
  auto deaf = Child::start({.program = "/bin/sleep", .args = {"60"}});
  ASSERT_TRUE(deaf) << deaf.error();
  auto result = std::make_shared<base::OneShot<Status>>();
  std::thread writer([&] { result->send(deaf->write_input(std::string(4 << 20, 'x'))); });
  std::this_thread::sleep_for(50ms);  // let the writer fill the pipe and block
  deaf->close_input();
  auto answer = result->wait_for(20s);
  writer.join();
  ASSERT_TRUE(answer);
  EXPECT_FALSE(*answer);
}

TEST(Process, ABoundedWriteGivesUpItsGraceAfterTheStop) {
  // A child that never reads: the stop gives the blocked write its grace,
  // then it fails, and the child's input is still open for its owner.
  auto deaf = Child::start({.program = "/bin/sleep", .args = {"60"}});
  ASSERT_TRUE(deaf) << deaf.error();
  std::stop_source stop;
  auto result = std::make_shared<base::OneShot<Status>>();
  std::thread writer([&] {
    result->send(deaf->write_input(std::string(4 << 20, 'x'), stop.get_token(), 200ms));
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(result->wait_for(0ms)) << "the write should still wait before the stop";
  stop.request_stop();
  auto answer = result->wait_for(20s);
  writer.join();
  ASSERT_TRUE(answer);
  ASSERT_FALSE(*answer);
  EXPECT_EQ(answer->error(), base::process::kInputNotTaken);

  // A write that goes through in time is unaffected by a stop.
  auto reader = Child::start({.program = "/bin/cat", .output = Stdio::kNull});
  ASSERT_TRUE(reader) << reader.error();
  EXPECT_TRUE(reader->write_input(std::string(1 << 20, 'y'), stop.get_token(), 10s));
}

TEST(Process, WritersQueuedBehindABlockedWriteCountTheirGraceFromTheStop) {
  // Sixteen writers to a child that never reads: one blocks on the full
  // pipe, fifteen wait for their turn. After the stop every one of them has
  // ended within about its grace, not one grace after another.
  auto deaf = Child::start({.program = "/bin/sleep", .args = {"60"}});
  ASSERT_TRUE(deaf) << deaf.error();
  constexpr int kWriters = 16;
  constexpr auto kGrace = 300ms;
  std::stop_source stop;
  const std::string bytes(256 << 10, 'x');
  std::vector<std::shared_ptr<base::OneShot<Status>>> results;
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    results.push_back(std::make_shared<base::OneShot<Status>>());
    writers.emplace_back([&, result = results.back()] {
      result->send(deaf->write_input(bytes, stop.get_token(), kGrace));
    });
  }
  std::this_thread::sleep_for(200ms);  // let them queue behind the full pipe
  auto stopped_at = std::chrono::steady_clock::now();
  stop.request_stop();
  for (auto& result : results) {
    auto answer = result->wait_for(20s);
    EXPECT_TRUE(answer && !*answer && answer->error() == base::process::kInputNotTaken)
        << (!answer   ? "no answer"
            : *answer ? "written"
                      : answer->error());
  }
  auto took = std::chrono::steady_clock::now() - stopped_at;
  deaf->close_input();  // wakes any writer still blocked, should one be
  for (auto& writer : writers) writer.join();
  // One grace each in turn would be 4.8 s; the bound leaves room for a
  // loaded machine.
  EXPECT_LT(took, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                      << " ms";
}

TEST(Process, ErrorTailKeepsTheNewestLinesStartingAtALine) {
  auto child =
      Child::start(shell(R"(i=0; while [ $i -lt 3000 ]; do echo "line $i" >&2; i=$((i+1)); done)"));
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE(child->wait_for(20s));
  ASSERT_TRUE(child->wait_for_streams(20s));
  std::string tail = child->error_tail();
  EXPECT_LE(tail.size(), base::process::kErrorTailBytes);
  EXPECT_GT(tail.size(), base::process::kErrorTailBytes / 2);
  EXPECT_TRUE(tail.starts_with("line ")) << tail.substr(0, 20);
  EXPECT_TRUE(tail.ends_with("\nline 2999\n"));
}

TEST(Process, RunGivesUpAtItsDeadlineAndEndsTheProgram) {
  auto finished = base::process::run(shell("exec sleep 60"), "", 300ms);
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error(), "The program did not finish in time.");
}

TEST(Process, DetachedProgramRunsInItsOwnSessionAndIsReaped) {
  auto folder =
      std::filesystem::temp_directory_path() / ("tarvik-detached-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  auto record = folder / "record";
  ASSERT_TRUE(base::process::start_detached(
      shell("echo \"$$ $(cut -d' ' -f6 /proc/$$/stat)\" > '" + record.string() + ".tmp' && mv '" +
            record.string() + ".tmp' '" + record.string() + "'")));
  std::string text;
  for (int attempt = 0; attempt < 2000 && text.empty(); ++attempt) {
    std::ifstream in(record);
    std::getline(in, text);
    if (text.empty()) std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(text.empty());
  std::istringstream fields(text);
  pid_t pid, session;
  fields >> pid >> session;
  EXPECT_EQ(pid, session);
  // Ours to reap: gone means the background reaper did its work.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::filesystem::exists("/proc/" + std::to_string(pid)) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
  std::filesystem::remove_all(folder);

  auto missing = base::process::start_detached({.program = "tarvik-no-such-program"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
}

}  // namespace
