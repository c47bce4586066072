// Appends on a full disk: a small tmpfs in a private mount namespace (a child
// process of its own, so the test binary's view of the files is untouched;
// in a user namespace when the test does not run as root).
// A line that does not fit leaves nothing, the next one lands whole, and a
// fragment left by an earlier crash keeps its own line. The audit log is
// checked through the program's own appender.
#include "base/files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "base/json.h"
#include "history/history.h"
#include "support/own_mounts.h"

namespace {

namespace fs = std::filesystem;

using support::kCouldNotRun;

// Runs `body` in a child process that has its own mount namespace with a
// tmpfs of 64 KiB at `folder`; answers what the body answered ("" when all
// held), or why it could not run (after `kCouldNotRun`).
std::string on_small_disk(const fs::path& folder, const std::function<std::string()>& body) {
  return support::in_own_mounts([&]() -> std::string {
    if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0)
      return std::string(kCouldNotRun) + "no tmpfs could be mounted: " + std::strerror(errno);
    return body();
  });
}

// Fills the disk, then frees `free_pages` pages of it; answers the filler.
std::string fill(const fs::path& folder, int free_pages) {
  fs::path filler = folder / "filler";
  int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string block(4096, 'f');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  off_t size = ::lseek(fd, 0, SEEK_END);
  (void)!::ftruncate(fd, size - free_pages * 4096);
  ::close(fd);
  return filler.string();
}

std::string text_of(const fs::path& path) {
  auto text = base::files::read_all(path);
  return text ? *text : "<" + text.error() + ">";
}

class SmallDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tarvik-files-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  void expect_holds(const std::function<std::string()>& body) {
    std::string said = on_small_disk(folder_, body);
    if (said.starts_with(kCouldNotRun)) GTEST_SKIP() << said.substr(kCouldNotRun.size());
    EXPECT_EQ(said, "");
  }
  fs::path folder_;
};

TEST_F(SmallDisk, AFailedAppendLeavesWholeLinesOnly) {
  struct Case {
    const char* name;
    std::size_t line_size;  // bytes of the line that does not fit
    int free_pages;         // room left besides the log's own page
  };
  const Case cases[] = {
      {"a line one page too long", 9000, 1},
      {"a line much larger than the disk", 200000, 2},
      {"a line one byte longer than the room left in the log's page", 4093, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_holds([&]() -> std::string {
      fs::path log = folder_ / "audit.log";
      if (auto first = base::files::append(log, "one\n"); !first) return "first: " + first.error();
      fs::path filler = fill(folder_, c.free_pages);
      std::string big(c.line_size - 1, 'x');
      auto failed = base::files::append(log, big + "\n");
      if (failed) return "the big line was said to fit";
      if (failed.error() != "No space left on device") return "error: " + failed.error();
      if (text_of(log) != "one\n") return "after the failure: " + text_of(log).substr(0, 40);
      (void)!::truncate(filler.c_str(), 0);
      if (auto next = base::files::append(log, "two\n"); !next) return "next: " + next.error();
      if (text_of(log) != "one\ntwo\n") return "after the next: " + text_of(log).substr(0, 40);
      return "";
    });
  }
}

TEST_F(SmallDisk, AFragmentFromEarlierKeepsItsOwnLine) {
  expect_holds([&]() -> std::string {
    fs::path log = folder_ / "audit.log";
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT, 0600);
    (void)!::write(fd, "whole\n{\"torn", 12);
    ::close(fd);
    if (auto next = base::files::append(log, "next\n"); !next) return next.error();
    if (text_of(log) != "whole\n{\"torn\nnext\n") return text_of(log);
    return "";
  });
}

// The program's own appender: a tool line with a result too large for the
// disk is left out whole, and the next tool's line reads as JSON.
TEST_F(SmallDisk, TheAuditLogStaysWholeLinesOnAFullDisk) {
  expect_holds([&]() -> std::string {
    ::setenv("XDG_CONFIG_HOME", folder_.c_str(), 1);
    fs::path log = folder_ / "tarvik" / "audit.log";
    history::append_audit_log({.tool = "first", .args = {}, .result = "ok", .approved_by = "auto"});
    std::string filler = fill(folder_, 1);
    history::append_audit_log(
        {.tool = "big", .args = {}, .result = std::string(20000, 'r'), .approved_by = "user"});
    (void)!::truncate(filler.c_str(), 0);
    history::append_audit_log({.tool = "last", .args = {}, .result = "ok", .approved_by = "auto"});
    std::string text = text_of(log);
    std::vector<std::string> tools;
    for (std::size_t at = 0; at < text.size();) {
      std::size_t end = text.find('\n', at);
      if (end == std::string::npos) return "a line without its end: " + text.substr(at, 40);
      auto line = base::json::parse_strict(std::string_view(text).substr(at, end - at));
      if (!line) return "a line that is no JSON: " + text.substr(at, 40);
      tools.push_back((*line)["tool"].get<std::string>());
      at = end + 1;
    }
    if (tools != std::vector<std::string>{"first", "last"}) return fmt::format("{}", tools.size());
    return "";
  });
}

}  // namespace
