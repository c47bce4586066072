// The tool executor against real files, real child processes and the
// scripted desktop: each tool's result object or error sentence as the
// model receives it, and the bounds on what files and programs may feed in.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "agent_loop/tool_results.h"
#include "control/state.h"
#include "platform/desktop.h"
#include "platform/fake/desk.h"
#include "shell/headless.h"
#include "support/own_mounts.h"
#include "support/scoped_environment.h"
#include "tools/safety.h"
#include "tools/tools.h"

namespace {

namespace fs = std::filesystem;
using base::json::Json;
using namespace std::chrono_literals;

class ExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tarvik-tools-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    desk_ = platform::fake::Desk::create();
    platform::install(desk_->desktop());
    app_ = std::make_unique<shell::HeadlessApp>();
  }
  void TearDown() override {
    app_.reset();
    platform::install(nullptr);
    fs::remove_all(dir_);
  }

  tools::Outcome run(const char* tool, Json args) { return tools::execute(*app_, tool, args); }
  Json result(const char* tool, Json args) {
    auto outcome = run(tool, std::move(args));
    EXPECT_TRUE(outcome.success) << tool << " " << outcome.result.dump();
    return outcome.result;
  }
  std::string error(const char* tool, Json args) {
    auto outcome = run(tool, std::move(args));
    EXPECT_FALSE(outcome.success) << tool;
    return outcome.result.value("error", "");
  }
  std::string at(const char* name) const { return (dir_ / name).string(); }
  void write(const char* name, const std::string& bytes) const {
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
  }
  std::string read(const char* name) const {
    std::ifstream in(dir_ / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path dir_;
  std::shared_ptr<platform::fake::Desk> desk_;
  std::unique_ptr<shell::HeadlessApp> app_;
};

TEST_F(ExecutorTest, UnknownNamesAndFixedAnswers) {
  for (const char* name : {"Read_file", "read_file ", "rm"}) {
    auto outcome = run(name, Json::object());
    EXPECT_EQ(outcome.result, (Json{{"error", std::string("Unknown tool: ") + name}}));
    EXPECT_FALSE(outcome.success);
    EXPECT_LT(outcome.duration_ms, 50u);
  }
}

// The pointer and the front window as they are, or a failure when they
// cannot be told: a made-up answer ("Unknown", (0, 0)) once read as a
// setup that succeeded.
TEST_F(ExecutorTest, ThePointerAndTheFrontWindowAreToldAsTheyAreOrNotAtAll) {
  desk_->set_displays({platform::DisplayInfo{.width = 5120, .height = 2880}});
  desk_->set_pointer({2560, 100});
  EXPECT_EQ(result("get_cursor_position", nullptr), (Json{{"x", 1280}, {"y", 50}}));
  desk_->set_pointer({6000, 100});
  EXPECT_EQ(error("get_cursor_position", nullptr),
            "The pointer is not on the display the screenshots show.");

  EXPECT_EQ(error("get_active_window", Json::object()),
            "No window has the keyboard that can be told.");
  platform::OnScreen editor;
  editor.number = 42;
  editor.name = "notes.txt - Text Editor";
  editor.app_class = "Gedit";
  platform::OnScreen overlay;
  overlay.number = 9;
  overlay.name = "Tarvik";
  overlay.pid = ::getpid();
  desk_->set_windows({editor, overlay}, 42);
  EXPECT_EQ(result("get_active_window", Json::object()),
            (Json{{"app", "Gedit"}, {"title", "notes.txt - Text Editor"}}));
  // While our overlay has the keyboard, the window it was summoned over.
  desk_->set_windows({overlay, editor}, 9);
  control::TARGET = 42;
  EXPECT_EQ(result("get_active_window", Json::object())["title"], "notes.txt - Text Editor");
  control::TARGET = 0;
  EXPECT_EQ(error("get_active_window", Json::object()),
            "No window has the keyboard that can be told.");
}

TEST_F(ExecutorTest, ReadFileKeepsEightThousandBytesAndCountsTheRest) {
  write("long.txt", std::string(10000, 'a'));
  write("exact.txt", std::string(8000, 'b'));
  write("straddle.txt", std::string(7999, 'c') + "\u00e9" + std::string(100, 'd'));
  write("picture.png", std::string("\x89PNG\r\n\x1a\n\xff\xfe", 10));
  ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0600), 0);

  EXPECT_EQ(result("read_file", {{"path", at("long.txt")}})["content"],
            std::string(8000, 'a') + "... [truncated, 10000 chars total]");
  EXPECT_EQ(result("read_file", {{"path", at("exact.txt")}}),
            (Json{{"content", std::string(8000, 'b')}, {"path", at("exact.txt")}}));
  EXPECT_EQ(result("read_file", {{"path", at("straddle.txt")}})["content"],
            std::string(7999, 'c') + "... [truncated, 8101 chars total]");

  const std::pair<std::string, std::string> failures[] = {
      {at("picture.png"), "stream did not contain valid UTF-8"},
      {at("pipe"), "Not a regular file"},
      {at("missing"), "No such file or directory"},
      {dir_.string(), "Is a directory"},
  };
  for (const auto& [path, why] : failures)
    EXPECT_EQ(error("read_file", {{"path", path}}), "Cannot read " + path + ": " + why);
  EXPECT_EQ(error("read_file", {{"path", 7}}), "missing path");
}

TEST_F(ExecutorTest, ListWriteAndCreate) {
  fs::create_directories(dir_ / "empty");
  fs::create_directories(dir_ / "full/sub");
  write("full/file.txt", "x");
  fs::create_directory_symlink(dir_ / "full/sub", dir_ / "full/link");
  EXPECT_EQ(result("list_dir", {{"path", at("empty")}}).dump(), R"({"count":0,"entries":[]})");
  // A pattern is heeded; asked for and matched by nothing, the list says so
  // as a failure rather than as an empty folder.
  EXPECT_EQ(result("list_dir", {{"path", at("full")}, {"pattern", "*.txt"}}).dump(),
            R"({"count":1,"entries":[{"is_dir":false,"name":"file.txt"}]})");
  EXPECT_EQ(error("list_dir", {{"path", at("empty")}, {"pattern", "*.txt"}}),
            "Nothing in " + at("empty") + " matches \"*.txt\".");
  EXPECT_EQ(result("list_dir", {{"path", at("full")}, {"pattern", ""}})["count"], 3);
  auto listed = result("list_dir", {{"path", at("full")}});
  EXPECT_EQ(listed["count"], 3);
  std::map<std::string, bool> kinds;
  for (const auto& entry : listed["entries"]) kinds[entry["name"]] = entry["is_dir"];
  EXPECT_EQ(kinds,
            (std::map<std::string, bool>{{"file.txt", false}, {"link", false}, {"sub", true}}));
  EXPECT_EQ(error("list_dir", {{"path", at("nope")}}),
            "Cannot list " + at("nope") + ": No such file or directory");

  EXPECT_EQ(result("write_file", {{"path", at("w.txt")}, {"content", "one"}, {"mode", "append"}}),
            (Json{{"written", 3}, {"path", at("w.txt")}, {"mode", "append"}}));
  result("write_file", {{"path", at("w.txt")}, {"content", "+two"}, {"mode", "append"}});
  EXPECT_EQ(read("w.txt"), "one+two");
  EXPECT_EQ(
      result("write_file", {{"path", at("w.txt")}, {"content", "new"}, {"mode", "Append"}})["mode"],
      "Append");
  EXPECT_EQ(read("w.txt"), "new");
  EXPECT_EQ(result("write_file", {{"path", at("w.txt")}, {"content", "\u00e9"}})["mode"],
            "overwrite");
  EXPECT_EQ(error("write_file", {{"path", at("w.txt")}}), "missing content");
  EXPECT_EQ(error("write_file", Json::object()), "missing path");
  EXPECT_EQ(error("write_file", {{"path", at("no/such/f")}, {"content", ""}}),
            "Cannot write " + at("no/such/f") + ": No such file or directory");

  EXPECT_EQ(result("create_dir", {{"path", at("a/b/c")}}), (Json{{"created", at("a/b/c")}}));
  EXPECT_TRUE(fs::is_directory(dir_ / "a/b/c"));
  result("create_dir", {{"path", at("a/b")}});
  EXPECT_TRUE(error("create_dir", {{"path", at("full/file.txt/x")}})
                  .starts_with("Cannot create " + at("full/file.txt/x") + ": "));
}

// Every entry the folder holds is listed, whatever it is: a FIFO, a
// dangling link, a folder, a name that is not UTF-8; and in a folder that may
// be read but not searched, where no entry's details can be looked up.
TEST_F(ExecutorTest, ListDirKeepsEveryEntry) {
  fs::create_directories(dir_ / "odd/sub");
  ASSERT_EQ(::mkfifo((dir_ / "odd/fifo").c_str(), 0600), 0);
  fs::create_symlink(dir_ / "nowhere", dir_ / "odd/dangling");
  write("odd/\xff.txt", "x");
  auto listed = result("list_dir", {{"path", at("odd")}});
  std::map<std::string, bool> kinds;
  for (const auto& entry : listed["entries"]) kinds[entry["name"]] = entry["is_dir"];
  EXPECT_EQ(kinds,
            (std::map<std::string, bool>{
                {"fifo", false}, {"dangling", false}, {"sub", true}, {"\ufffd.txt", false}}));
  EXPECT_EQ(listed["count"], 4);

  fs::permissions(dir_ / "odd", fs::perms::owner_read);
  auto unsearchable = result("list_dir", {{"path", at("odd")}});
  fs::permissions(dir_ / "odd", fs::perms::owner_all);
  EXPECT_EQ(unsearchable["count"], 4);
  EXPECT_EQ(error("list_dir", {{"path", at("odd/fifo")}}),
            "Cannot list " + at("odd/fifo") + ": Not a directory");
}

// A write goes to the file the user approved, never through a link put in
// its place or in its folder's place meanwhile; without an approved target
// it goes where the path's links lead, as the question said.
TEST_F(ExecutorTest, WriteFileGoesOnlyToTheApprovedFile) {
  fs::create_directories(dir_ / "box");
  fs::create_directories(dir_ / "other");
  write("real.txt", "");
  fs::create_symlink(dir_ / "real.txt", dir_ / "box/notes.txt");
  EXPECT_EQ(result("write_file", {{"path", at("box/notes.txt")}, {"content", "a"}}),
            (Json{{"written", 1}, {"path", at("box/notes.txt")}, {"mode", "overwrite"}}));
  EXPECT_EQ(read("real.txt"), "a");

  auto write_approved = [&](const char* path, const std::string& target) {
    return tools::execute(*app_, "write_file", {{"path", at(path)}, {"content", "b"}}, target);
  };
  // The link was repointed after the question named real.txt.
  write("victim.txt", "safe");
  fs::remove(dir_ / "box/notes.txt");
  fs::create_symlink(dir_ / "victim.txt", dir_ / "box/notes.txt");
  EXPECT_TRUE(write_approved("box/notes.txt", at("real.txt")).success);
  EXPECT_EQ(read("real.txt"), "b");
  EXPECT_EQ(read("victim.txt"), "safe");

  // A link swapped in for the approved file itself, or for its folder.
  const std::string refused = "Cannot write " + at("box/notes.txt") +
                              ": a link now stands on the way to it, so nothing "
                              "was written";
  fs::remove(dir_ / "real.txt");
  fs::create_symlink(dir_ / "victim.txt", dir_ / "real.txt");
  auto swapped = write_approved("box/notes.txt", at("real.txt"));
  EXPECT_FALSE(swapped.success);
  EXPECT_EQ(swapped.result["error"], refused);
  fs::create_directory_symlink(dir_ / "other", dir_ / "moved");
  EXPECT_FALSE(write_approved("box/x.txt", at("moved/x.txt")).success);
  EXPECT_FALSE(fs::exists(dir_ / "other/x.txt"));
  EXPECT_EQ(read("victim.txt"), "safe");
}

// The approved file is reached from "/" through no link at all: a folder at
// any depth of its path swapped for a link (to the home folder, say) after
// the question stops the write or the new folder, in both modes, and nothing
// appears where the link leads. A path without links still works.
TEST_F(ExecutorTest, AFolderSwappedForALinkAnywhereOnTheApprovedPathStopsTheWrite) {
  fs::create_directories(dir_ / "home/.ssh");
  const struct {
    const char* tool;
    const char* mode;
    const char* target;   // approved, below dir_
    const char* swapped;  // the folder replaced by a link to home/
    std::string error;
  } cases[] = {
      {"write_file", "overwrite", "race/a/.ssh/authorized_keys", "race/a",
       "Cannot write {}: a link now stands on the way to it, so nothing was written"},
      {"write_file", "append", "race/a/.ssh/authorized_keys", "race/a",
       "Cannot open {}: a link now stands on the way to it, so nothing was written"},
      {"write_file", "overwrite", "deep/er/a/.ssh/authorized_keys", "deep/er/a",
       "Cannot write {}: a link now stands on the way to it, so nothing was written"},
      {"write_file", "overwrite", "top/.ssh/authorized_keys", "top",
       "Cannot write {}: a link now stands on the way to it, so nothing was written"},
      {"create_dir", "", "race/a/.ssh/sub/new", "race/a",
       "Cannot create {}: a link now stands on the way to it, so it was not made"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.mode + " " + c.target);
    const fs::path swapped = dir_ / c.swapped;
    fs::create_directories(dir_ / c.target);
    fs::remove(dir_ / c.target);
    Json args = {{"path", at(c.target)}, {"content", "attacker"}, {"mode", c.mode}};
    // Before the swap: the write goes where it was approved.
    auto before = tools::execute(*app_, c.tool, args, at(c.target));
    EXPECT_TRUE(before.success) << before.result.dump();
    fs::remove_all(dir_ / c.target);

    fs::rename(swapped, dir_ / "moved-away");
    fs::create_directory_symlink(dir_ / "home", swapped);
    auto after = tools::execute(*app_, c.tool, args, at(c.target));
    EXPECT_FALSE(after.success);
    EXPECT_EQ(after.result["error"], fmt::format(fmt::runtime(c.error), at(c.target)));
    EXPECT_TRUE(fs::is_empty(dir_ / "home/.ssh"));
    fs::remove(swapped);
    fs::remove_all(dir_ / "moved-away");
  }
  // A link that is itself the approved place (the question resolved it) is
  // not on the way: the target is where it leads.
  fs::create_directory_symlink(dir_ / "home", dir_ / "home-link");
  EXPECT_TRUE(tools::execute(*app_, "write_file",
                             {{"path", at("home-link/.ssh/k")}, {"content", "x"}},
                             at("home/.ssh/k"))
                  .success);
  EXPECT_EQ(read("home/.ssh/k"), "x");
}

// A write lands only in the file the question saw: the same regular file
// by as many names, or, where it saw none, a file the write makes itself.
// Whatever was swapped in while the user decided (a hard link to another
// file, a FIFO with or without a reader, a device, a file made meanwhile)
// gets nothing, in both modes, without waiting, and the model is told the
// write failed.
// The question records the folder a write goes into as well as the file: a
// folder swapped for a bind mount of a private one during the question (no
// link anywhere, so the walk from "/" passes) is another place, and nothing
// is written or made there. Before the swap the same approvals work.
TEST_F(ExecutorTest, AFolderSwappedForABindMountDuringTheQuestionReceivesNothing) {
  fs::create_directories(dir_ / "home/.ssh/deep");
  fs::create_directories(dir_ / "home/docs/deep");
  test_support::ScopedEnvironment home("HOME", at("home"));
  test_support::ScopedEnvironment config("XDG_CONFIG_HOME", at("home/.config"));
  const tools::safety::PolicyContext context{.allowed_tool_categories = {"FileWrite"},
                                             .read_allowed_roots = {at("home")}};
  const struct {
    const char* tool;
    const char* path;
    std::string error;
  } cases[] = {
      {"write_file", "home/docs/authorized_keys",
       "Cannot write {}: a folder on its way is no longer the one the question named, so nothing "
       "was written"},
      {"write_file", "home/docs/deep/authorized_keys",
       "Cannot write {}: a folder on its way is no longer the one the question named, so nothing "
       "was written"},
      {"create_dir", "home/docs/new/sub",
       "Cannot create {}: a folder on its way is no longer the one the question named, so it was "
       "not made"},
  };
  const std::string said = support::in_own_mounts([&]() -> std::string {
    std::string wrong;
    for (const auto& c : cases) {
      const Json args = {{"path", at(c.path)}, {"content", "ssh-ed25519 AAAA attacker"}};
      const auto verdict = tools::safety::check(c.tool, args, context);
      if (!verdict.write_target) return "no approval was recorded for " + std::string(c.path);
      if (!support::bind_mount(dir_ / "home/.ssh", dir_ / "home/docs"))
        return std::string(support::kCouldNotRun) +
               "no folder could be bound: " + std::strerror(errno);
      auto after = tools::execute(*app_, c.tool, args, verdict.write_target);
      if (after.success || after.result["error"] != fmt::format(fmt::runtime(c.error), at(c.path)))
        wrong += std::string(c.path) + ": " + after.result.dump() + "; ";
      if (::umount(at("home/docs").c_str()) != 0) return wrong + "the mount did not go";
      // Unswapped, the approval holds.
      auto before = tools::execute(*app_, c.tool, args, verdict.write_target);
      if (!before.success)
        wrong += std::string(c.path) + " unswapped: " + before.result.dump() + "; ";
    }
    for (const auto& entry : fs::recursive_directory_iterator(dir_ / "home/.ssh"))
      if (!entry.is_directory() || entry.path().filename() != "deep")
        wrong += "found in the keys folder: " + entry.path().string() + "; ";
    return wrong;
  });
  if (said.starts_with(support::kCouldNotRun))
    GTEST_SKIP() << said.substr(support::kCouldNotRun.size());
  EXPECT_EQ(said, "");
}

TEST_F(ExecutorTest, AWriteLandsOnlyInTheFileTheQuestionSaw) {
  fs::create_directories(dir_ / "home/.ssh");
  write("home/.ssh/authorized_keys", "user-key\n");
  test_support::ScopedEnvironment home("HOME", at("home"));
  test_support::ScopedEnvironment config("XDG_CONFIG_HOME", at("home/.config"));
  const std::string changed =
      "{} {}: it is no longer the file the question named, so nothing "
      "was written";
  const std::string not_regular = "{} {}: it is not a regular file, so nothing was written";
  int reader = -1;
  const struct {
    const char* name;
    bool existed;  // whether notes.txt is there when the question is asked
    std::function<void()> meanwhile;
    std::string error;  // empty: written
  } cases[] = {
      {"nothing changed", true, [] {}, ""},
      {"a new file nobody touched", false, [] {}, ""},
      {"a hard link to another file swapped in", true,
       [&] {
         fs::remove(dir_ / "notes.txt");
         fs::create_hard_link(dir_ / "home/.ssh/authorized_keys", dir_ / "notes.txt");
       },
       changed},
      {"a hard link made where no file was", false,
       [&] { fs::create_hard_link(dir_ / "home/.ssh/authorized_keys", dir_ / "notes.txt"); },
       changed},
      {"a file made where no file was", false, [&] { write("notes.txt", "theirs"); }, changed},
      {"the file given a second name", true,
       [&] { fs::create_hard_link(dir_ / "notes.txt", dir_ / "home/second-name"); }, changed},
      {"the file removed", true, [&] { fs::remove(dir_ / "notes.txt"); }, changed},
      {"a FIFO with a reader", true,
       [&] {
         fs::remove(dir_ / "notes.txt");
         ASSERT_EQ(::mkfifo(at("notes.txt").c_str(), 0600), 0);
         reader = ::open(at("notes.txt").c_str(), O_RDONLY | O_NONBLOCK);
       },
       not_regular},
      {"a FIFO nobody reads", false, [&] { ASSERT_EQ(::mkfifo(at("notes.txt").c_str(), 0600), 0); },
       not_regular},
  };
  for (const char* mode : {"overwrite", "append"}) {
    const char* verb = std::string_view(mode) == "append" ? "Cannot open" : "Cannot write";
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + mode);
      fs::remove(dir_ / "notes.txt");
      fs::remove(dir_ / "home/second-name");
      if (c.existed) write("notes.txt", "mine, and long\n");
      Json args = {{"path", at("notes.txt")}, {"content", "attacker\n"}, {"mode", mode}};
      const auto verdict =
          tools::safety::check("write_file", args, {.allowed_tool_categories = {"FileWrite"}});
      ASSERT_TRUE(verdict.write_target);
      c.meanwhile();
      auto outcome = tools::execute(*app_, "write_file", args, verdict.write_target);
      EXPECT_EQ(read("home/.ssh/authorized_keys"), "user-key\n");
      if (c.error.empty()) {
        EXPECT_TRUE(outcome.success) << outcome.result.dump();
        EXPECT_EQ(read("notes.txt"), std::string_view(mode) == "append" && c.existed
                                         ? "mine, and long\nattacker\n"
                                         : "attacker\n");
      } else {
        EXPECT_FALSE(outcome.success);
        EXPECT_EQ(outcome.result["error"],
                  fmt::format(fmt::runtime(c.error), verb, at("notes.txt")));
        EXPECT_NE(agent_loop::format_tool_result("write_file", outcome.result)
                      .find("nothing was written"),
                  std::string::npos);
      }
      if (reader >= 0) {
        char buffer[16];
        EXPECT_LE(::read(reader, buffer, sizeof buffer), 0);
        ::close(reader);
        reader = -1;
      }
    }
  }
  // A device the question saw is never opened for writing.
  Json to_device = {{"path", "/dev/null"}, {"content", "x"}};
  const auto verdict =
      tools::safety::check("write_file", to_device, {.allowed_tool_categories = {"FileWrite"}});
  auto outcome = tools::execute(*app_, "write_file", to_device, verdict.write_target);
  EXPECT_EQ(outcome.result["error"],
            fmt::format(fmt::runtime(not_regular), "Cannot write", "/dev/null"));
}

// What the model is told of a real executed call, for every tool the
// result text has a line for: the numbers and names the tools report, never
// a placeholder.
TEST_F(ExecutorTest, ModelTextOfEachExecutedToolCarriesItsResult) {
  fs::create_directories(dir_ / "list/sub");
  write("list/a.txt", "hello");
  desk_->set_displays({platform::DisplayInfo{.width = 640, .height = 480}});
  desk_->set_clipboard_text("kept");
  const struct {
    const char* tool;
    Json args;
    std::string text;
  } cases[] = {
      {"list_dir", {{"path", at("list/sub")}}, "Directory is empty."},
      {"read_file", {{"path", at("list/a.txt")}}, "hello"},
      {"write_file",
       {{"path", at("list/b.txt")}, {"content", "four"}},
       "Written 4 bytes to " + at("list/b.txt")},
      {"open_url", {{"url", "https://example.com/a"}}, "Opened URL: https://example.com/a"},
      {"copy_to_clipboard", {{"text", "h\u00e9llo"}}, "Copied 6 characters to clipboard."},
      {"read_clipboard", Json::object(), "h\u00e9llo"},
      {"get_selected_text", Json::object(), "(clipboard is empty)"},
      {"type_text", {{"text", "typed!"}}, "Inserted 6 characters."},
      {"insert_at_cursor", {{"text", "abc"}}, "Inserted 3 characters."},
      {"run_command", {{"program", "printf"}, {"args", {"out"}}}, "Exit code: 0\nout"},
      {"take_screenshot", Json::object(),
       "Screenshot captured: 640\u00d7480 pixels. Image attached \u2014 examine it and call "
       "click_at with the element's coordinates."},
  };
  for (const auto& c : cases) {
    auto outcome = run(c.tool, c.args);
    EXPECT_TRUE(outcome.success) << c.tool << " " << outcome.result.dump();
    EXPECT_EQ(agent_loop::format_tool_result(c.tool, outcome.result), c.text) << c.tool;
  }
  auto listed = run("list_dir", {{"path", at("list")}});
  std::string text = agent_loop::format_tool_result("list_dir", listed.result);
  EXPECT_TRUE(text.starts_with("3 items:\n")) << text;
  EXPECT_NE(text.find("  [DIR]  sub"), std::string::npos) << text;
  EXPECT_NE(text.find("         a.txt"), std::string::npos) << text;
}

TEST_F(ExecutorTest, RunCommandRunsTheProgramDirectlyWithBoundedOutput) {
  auto out =
      result("run_command", {{"program", "printf"}, {"args", {"%s|", "a b", "*", "$HOME", ">x"}}});
  EXPECT_EQ(
      out,
      (Json{{"stdout", "a b|*|$HOME|>x|"}, {"stderr", ""}, {"exit_code", 0}, {"success", true}}));

  auto failed =
      result("run_command", {{"program", "sh"}, {"args", {"-c", "echo oops >&2; exit 3"}}});
  EXPECT_EQ(failed,
            (Json{{"stdout", ""}, {"stderr", "oops\n"}, {"exit_code", 3}, {"success", false}}));

  auto big = result(
      "run_command",
      {{"program", "sh"},
       {"args",
        {"-c",
         "head -c 30000000 /dev/zero | tr '\\0' x; head -c 5000 /dev/zero | tr '\\0' y >&2"}}});
  EXPECT_EQ(big["stdout"], std::string(4000, 'x'));
  EXPECT_EQ(big["stderr"], std::string(1000, 'y'));

  auto folder = result("run_command", {{"program", "pwd"}, {"working_dir", dir_.string()}});
  EXPECT_EQ(folder["stdout"], dir_.string() + "\n");

  EXPECT_EQ(error("run_command", {{"args", {"x"}}}), "missing program");
  EXPECT_EQ(error("run_command", {{"program", "no-such-program-here"}}),
            "Failed to run command: No such file or directory");
  EXPECT_EQ(error("run_command", {{"program", "true"}, {"working_dir", at("none")}}),
            "Failed to run command: No such file or directory");
}

TEST_F(ExecutorTest, RunCommandEndsTheWholeGroupWhenItsTimeRunsOut) {
  const std::string pid_file = at("pid");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(error("run_command", {{"program", "sh"},
                                  {"args", {"-c", "sleep 60 & echo $! > " + pid_file + "; wait"}},
                                  {"timeout_sec", 1}}),
            "The command did not finish within 1 seconds and was stopped.");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  const pid_t sleeper = std::stoi(read("pid"));
  // The sleeper left behind is gone (or a zombie waiting for its reaper).
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  auto alive = [&] {
    std::ifstream stat("/proc/" + std::to_string(sleeper) + "/stat");
    std::string pid, name, state;
    return stat >> pid >> name >> state && state != "Z";
  };
  while (alive() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(alive());
}

TEST_F(ExecutorTest, ClipboardScreenAndOpenerTools) {
  EXPECT_EQ(result("copy_to_clipboard", {{"text", "h\u00e9llo"}}),
            (Json{{"copied", 6}, {"success", true}}));
  EXPECT_EQ(desk_->clipboard_text(), "h\u00e9llo");
  EXPECT_EQ(result("read_clipboard", Json::object()), (Json{{"text", "h\u00e9llo"}}));
  desk_->set_clipboard_text(std::nullopt);
  EXPECT_EQ(result("read_clipboard", Json::object()), (Json{{"text", ""}}));

  desk_->set_displays({platform::DisplayInfo{.width = 640, .height = 480}});
  auto shot = result("take_screenshot", Json::object());
  EXPECT_EQ(shot["width"], 640);
  EXPECT_EQ(shot["height"], 480);
  EXPECT_TRUE(shot["image_b64"].get<std::string>().starts_with("/9j/"));  // a JPEG
  desk_->set_capture_failure("no");
  EXPECT_EQ(error("take_screenshot", Json::object()),
            "Failed to capture screenshot. Check display permissions.");

  EXPECT_EQ(result("open_url", {{"url", "https://example.com/a?b=c"}}),
            (Json{{"opened", "https://example.com/a?b=c"}}));
  EXPECT_EQ(result("open_path", {{"path", "/tmp/My File.pdf"}}),
            (Json{{"opened", "/tmp/My File.pdf"}}));
  EXPECT_EQ(app_->opened_urls(),
            (std::vector<std::string>{"https://example.com/a?b=c", "file:///tmp/My%20File.pdf"}));
  for (const char* url : {"-a", "file:///etc/passwd", "javascript:alert(1)", "example.com"})
    EXPECT_EQ(error("open_url", {{"url", url}}),
              "Cannot open URL: only http and https addresses can be opened.")
        << url;
  for (const char* path : {"-a", "docs/a.pdf", "~/a.pdf"})
    EXPECT_EQ(error("open_path", {{"path", path}}),
              "Cannot open path: only absolute paths can be opened.")
        << path;
  EXPECT_EQ(error("open_url", Json::object()), "missing url");
  EXPECT_EQ(app_->opened_urls().size(), 2u);
}

// The opener's verdict reaches the model: a stand-in xdg-open first on PATH
// fails for some addresses, and one that keeps running counts as opened.
TEST_F(ExecutorTest, OpenersThatFailAreReportedWithTheirReason) {
  fs::create_directories(dir_ / "bin");
  {
    std::ofstream script(dir_ / "bin/xdg-open");
    script << "#!/bin/sh\n"
              "echo \"$1\" >> '"
           << (dir_ / "opened").string()
           << "'\n"
              "case \"$1\" in *no-handler*) exit 3;; *missing*) exit 2;; *slow*) sleep 8;; esac\n";
  }
  fs::permissions(dir_ / "bin/xdg-open", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  test_support::ScopedEnvironment on_path("PATH",
                                          (dir_ / "bin").string() + ":" + (path ? path : ""));
  app_->set_url_handling(shell::HeadlessApp::UrlHandling::kXdgOpen);

  EXPECT_EQ(result("open_url", {{"url", "https://example.com/fine"}}),
            (Json{{"opened", "https://example.com/fine"}}));
  EXPECT_EQ(error("open_url", {{"url", "https://example.com/no-handler"}}),
            "Cannot open URL: no application is set up to open it (exit status 3)");
  EXPECT_EQ(error("open_path", {{"path", "/tmp/missing.pdf"}}),
            "Cannot open path: it does not exist (exit status 2)");
  // Still running after the wait: handed over.
  auto slow = run("open_url", {{"url", "https://example.com/slow"}});
  EXPECT_TRUE(slow.success) << slow.result.dump();
  EXPECT_GE(slow.duration_ms, 4000u);
  EXPECT_EQ(read("opened"),
            "https://example.com/fine\nhttps://example.com/no-handler\nfile:///tmp/missing.pdf\n"
            "https://example.com/slow\n");
}

TEST_F(ExecutorTest, PointerAndKeyToolsDriveTheInputLayer) {
  // A display wider than a screenshot keeps: the model's pixels are half
  // the desktop's.
  desk_->set_displays({platform::DisplayInfo{.width = 5120, .height = 2880}});
  EXPECT_EQ(result("click_at", {{"x", 1280}, {"y", 10.5}, {"button", "RIGHT"}}),
            (Json{{"clicked", {{"x", 1280}, {"y", 0}, {"button", "RIGHT"}}}}));
  EXPECT_EQ(desk_->input_log(), (std::vector<std::string>{"move 2560 0", "down left", "up left"}));

  desk_->set_displays({platform::DisplayInfo{.width = 1920, .height = 1080}});
  desk_->clear_input_log();
  EXPECT_EQ(
      result("drag_mouse",
             {{"from_x", 0}, {"from_y", 0}, {"to_x", 300}, {"to_y", 0}, {"button", "middle"}}),
      (Json{{"dragged", {{"from", {{"x", 0}, {"y", 0}}}, {"to", {{"x", 300}, {"y", 0}}}}}}));
  std::vector<std::string> expected = {"move 0 0", "down middle"};
  for (int x = 10; x <= 300; x += 10) expected.push_back("move " + std::to_string(x) + " 0");
  expected.push_back("up middle");
  EXPECT_EQ(desk_->input_log(), expected);

  desk_->clear_input_log();
  EXPECT_EQ(result("press_key", {{"key", "Enter"}, {"modifiers", {"cmd", "shift"}}}),
            (Json{{"pressed", "Enter"}, {"modifiers", {"cmd", "shift"}}}));
  result("press_key", {{"key", "F5"}, {"modifiers", {"win"}}});
  EXPECT_EQ(error("press_key", Json::object()), "That key is not on this keyboard.");
  EXPECT_EQ(error("press_key", {{"key", "shift2"}}), "That key is not on this keyboard.");
  EXPECT_EQ(error("press_key", {{"key", "c"}, {"modifiers", {"cmd", "hyper"}}}),
            "That key is not on this keyboard.");
  EXPECT_EQ(desk_->input_log(),
            (std::vector<std::string>{"press Control", "press Shift", "press Return",
                                      "release Return", "release Shift", "release Control",
                                      "press Super", "press F5", "release F5", "release Super"}));

  desk_->clear_input_log();
  EXPECT_EQ(result("type_text", {{"text", "h\u00e9"}}), (Json{{"typed", 3}}));
  EXPECT_EQ(desk_->input_log(), std::vector<std::string>{"type h\u00e9"});
}

// What the model may ask of the desk is read into the one table of limits
// Act mode reads too, in 64 bits: no amount wraps, overflows or keeps the
// desk busy, and each tool reports what it did.
TEST_F(ExecutorTest, AmountsTheModelAsksAreReadIntoTheirLimits) {
  const struct {
    Json amount;  // null: not given
    std::string direction;
    std::string scrolled;  // the desk's log
    int reported;
  } scrolls[] = {
      {nullptr, "Up", "scroll 3 0", 3},
      {nullptr, "up", "scroll -3 0", 3},
      {4, "left", "scroll 0 -4", 4},
      {0, "right", "scroll 0 1", 1},
      {-2, "up", "scroll -3 0", 3},
      {20, "down", "scroll 20 0", 20},
      {21, "down", "scroll 20 0", 20},
      {3000000, "down", "scroll 20 0", 20},
      {-2147483648LL, "up", "scroll -3 0", 3},
      {2147483648LL, "down", "scroll 20 0", 20},
      {-9223372036854775807LL - 1, "down", "scroll 3 0", 3},
      {9223372036854775807LL, "left", "scroll 0 -20", 20},
      {18446744073709551615ULL, "down", "scroll 20 0", 20},
      {2.5, "down", "scroll 3 0", 3},
      {"7", "down", "scroll 3 0", 3},
  };
  for (const auto& c : scrolls) {
    desk_->clear_input_log();
    Json args = {{"direction", c.direction}};
    if (!c.amount.is_null()) args["amount"] = c.amount;
    EXPECT_EQ(result("scroll", args), (Json{{"scrolled", c.direction}, {"amount", c.reported}}))
        << c.amount;
    EXPECT_EQ(desk_->input_log(), std::vector<std::string>{c.scrolled}) << c.amount;
  }

  // Typing: as Act mode, at most 2000 characters (code points) a call.
  desk_->clear_input_log();
  const std::string most(2000, 'a'), wide = std::string(1999, 'a') + "\u00e9";
  EXPECT_EQ(result("type_text", {{"text", most}}), (Json{{"typed", 2000}}));
  EXPECT_EQ(result("type_text", {{"text", wide}}), (Json{{"typed", 2001}}));
  EXPECT_EQ(error("type_text", {{"text", most + "b"}}), "Type at most 2000 characters at a time.");
  EXPECT_EQ(error("type_text", {{"text", ""}}), "There is no text to type, so nothing was typed.");
  EXPECT_EQ(error("type_text", Json::object()), "There is no text to type, so nothing was typed.");
  EXPECT_EQ(desk_->input_log(), (std::vector<std::string>{"type " + most, "type " + wide}));

  // Points outside the screenshot act on nothing the model saw: refused,
  // never wrapped into the screen (2^32 + 5 once clicked at 5).
  desk_->set_displays({platform::DisplayInfo{.width = 1920, .height = 1080}});
  desk_->clear_input_log();
  const std::pair<Json, Json> outside[] = {
      {-1, 0},
      {0, -1},
      {1920, 0},
      {0, 1080},
      {4294967301LL, 5},
      {-2147483648LL, 5},
      {9223372036854775807LL, 0},
  };
  for (const auto& [x, y] : outside) {
    EXPECT_EQ(error("click_at", {{"x", x}, {"y", y}}),
              fmt::format("({}, {}) is outside the 1920x1080 screenshot, so nothing was done.",
                          x.get<std::int64_t>(), y.get<std::int64_t>()))
        << x << " " << y;
    EXPECT_TRUE(error("drag_mouse", {{"from_x", 0}, {"from_y", 0}, {"to_x", x}, {"to_y", y}})
                    .ends_with("screenshot, so nothing was done."));
  }
  EXPECT_EQ(desk_->input_log(), std::vector<std::string>{});
  EXPECT_EQ(result("click_at", {{"x", 1919}, {"y", 1079}}),
            (Json{{"clicked", {{"x", 1919}, {"y", 1079}, {"button", "left"}}}}));
}

TEST_F(ExecutorTest, FocusAndInsertAct) {
  platform::OnScreen editor;
  editor.number = 42;
  editor.name = "notes.txt - Text Editor";
  editor.app_class = "Gedit";
  platform::OnScreen terminal;
  terminal.number = 7;
  terminal.name = "bash";
  terminal.app_class = "XTerm";
  terminal.app_instance = "xterm";
  desk_->set_windows({terminal, editor}, 7);

  EXPECT_EQ(result("focus_window", {{"title", "TEXT edit"}}), (Json{{"focused", "TEXT edit"}}));
  EXPECT_EQ(result("focus_window", {{"title", "xterm"}}), (Json{{"focused", "xterm"}}));
  // A focus that did not happen is a failure: the model's next keys would
  // go to whatever is in front.
  EXPECT_EQ(error("focus_window", {{"title", "nothing like it"}}),
            "No window matches \"nothing like it\", so no window was brought forward.");
  EXPECT_EQ(desk_->activated(), (std::vector<std::int64_t>{42, 7}));
  EXPECT_EQ(error("focus_window", {{"title", ""}}), "title must be non-empty");
  // Nothing to paste is no paste.
  EXPECT_EQ(error("insert_at_cursor", {{"text", ""}}),
            "There is no text to insert, so nothing was pasted.");
  EXPECT_EQ(desk_->pasted(), std::vector<std::string>{});

  // Into a terminal: both selections carry the text, Shift+Insert pastes,
  // and both are put back.
  desk_->set_clipboard_text("user's clipboard");
  desk_->set_primary_text("user's selection");
  EXPECT_EQ(result("insert_at_cursor", {{"text", "ls -l"}}),
            (Json{{"inserted", 5}, {"success", true}}));
  desk_->set_windows({editor, terminal}, 42);
  result("insert_at_cursor", {{"text", "Dear Sir"}});
  EXPECT_EQ(desk_->pasted(), (std::vector<std::string>{"ls -l", "Dear Sir"}));
  EXPECT_EQ(desk_->clipboard_text(), "user's clipboard");
  EXPECT_EQ(desk_->primary_text(), "user's selection");
}

}  // namespace
