// The page-opener start against a real opener: a stand-in `xdg-open` first on
// PATH records every argument it gets and the variables it still sees.
#include "agents/connect.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using agents::connect::open_for_agent;

// Saves a variable on construction and puts it back on destruction.
class SavedVariable {
 public:
  explicit SavedVariable(const char* name) : name_(name) {
    if (const char* value = std::getenv(name)) value_ = value;
  }
  ~SavedVariable() {
    if (value_)
      ::setenv(name_, value_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> value_;
};

class PageOpener : public testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("tarvik-opener-" + std::to_string(::getpid()));
    fs::remove_all(folder_);
    fs::create_directories(folder_ / "bin");
    log_ = folder_ / "opened.log";
    // One line per start: the argument count, each argument in brackets, and
    // the two variables that must not reach the opener.
    std::ofstream script(folder_ / "bin" / "xdg-open");
    script << "#!/bin/sh\n"
           << "line=\"$#\"\n"
           << "for a in \"$@\"; do line=\"$line [$a]\"; done\n"
           << "line=\"$line BROWSER=${BROWSER-unset} MARK=${TARVIK_OPENS_PAGES-unset}\"\n"
           << "printf '%s\\n' \"$line\" >> '" << log_.string() << "'\n";
    script.close();
    ::chmod((folder_ / "bin" / "xdg-open").c_str(), 0755);
    ::setenv("PATH", ((folder_ / "bin").string() + ":" + path_before_).c_str(), 1);
  }
  void TearDown() override { fs::remove_all(folder_); }

  // Runs the check as a start with these arguments after the program name,
  // with the mark and a BROWSER pointing back at this program.
  agents::connect::PageOpenerStart start_marked(const std::vector<std::string>& arguments,
                                                const char* mark = "1") {
    ::setenv("TARVIK_OPENS_PAGES", mark, 1);
    ::setenv("BROWSER", "/usr/bin/tarvik", 1);
    std::vector<const char*> argv{"/usr/bin/tarvik"};
    for (const auto& argument : arguments) argv.push_back(argument.c_str());
    argv.push_back(nullptr);
    return open_for_agent(static_cast<int>(argv.size() - 1), argv.data());
  }

  // Waits (bounded) until the log holds `count` lines and answers them.
  std::vector<std::string> opened_lines(std::size_t count) {
    std::vector<std::string> lines;
    for (int attempt = 0; attempt < 1000; ++attempt) {
      lines.clear();
      std::ifstream in(log_);
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      if (lines.size() >= count) break;
      std::this_thread::sleep_for(10ms);
    }
    return lines;
  }

  fs::path folder_;
  fs::path log_;
  SavedVariable path_{"PATH"}, mark_{"TARVIK_OPENS_PAGES"}, browser_{"BROWSER"};
  std::string path_before_ = std::getenv("PATH") ? std::getenv("PATH") : "";
};

TEST_F(PageOpener, WithoutTheMarkItIsANormalStartAndChangesNothing) {
  ::unsetenv("TARVIK_OPENS_PAGES");
  ::setenv("BROWSER", "firefox", 1);
  const char* argv[] = {"/usr/bin/tarvik", "https://example.org/a", nullptr};
  auto start = open_for_agent(2, argv);
  EXPECT_FALSE(start.is_page_opener);
  ASSERT_NE(std::getenv("BROWSER"), nullptr);
  EXPECT_STREQ(std::getenv("BROWSER"), "firefox");
}

TEST_F(PageOpener, HandsAnHttpsAddressToTheOpenerAsItsOnlyArgument) {
  auto start = start_marked({"https://example.org/a", "--screen-tools", "5000"});
  EXPECT_TRUE(start.is_page_opener);
  EXPECT_EQ(start.exit_code, 0);
  // Removed from this process before anything else, so the opener cannot
  // hand the page back to this program.
  EXPECT_EQ(std::getenv("TARVIK_OPENS_PAGES"), nullptr);
  EXPECT_EQ(std::getenv("BROWSER"), nullptr);
  auto lines = opened_lines(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "1 [https://example.org/a] BROWSER=unset MARK=unset");
}

TEST_F(PageOpener, AnEmptyMarkStillMakesAPageOpenerStart) {
  auto start = start_marked({"https://example.org/empty-mark"}, "");
  EXPECT_TRUE(start.is_page_opener);
  EXPECT_EQ(start.exit_code, 0);
  auto lines = opened_lines(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "1 [https://example.org/empty-mark] BROWSER=unset MARK=unset");
}

TEST_F(PageOpener, OpensOnlyHttpsAddressesThatAreOneCleanWord) {
  struct Case {
    const char* why;
    std::vector<std::string> arguments;
    int exit_code;
  };
  const Case cases[] = {
      {"no argument", {}, 1},
      {"plain http", {"http://x"}, 1},
      {"scheme in capitals", {"HTTPS://example.org/"}, 1},
      {"a space", {"https://example.org/a b"}, 1},
      {"a tab", {"https://example.org/a\tb"}, 1},
      {"a line feed", {"https://example.org/a\nb"}, 1},
      {"a double quote", {"https://example.org/a\"b"}, 1},
      {"a no-break space", {"https://example.org/a\u00a0b"}, 1},
      {"an ideographic space", {"https://example.org/a\u3000b"}, 1},
      {"a C1 control", {"https://example.org/a\u0085b"}, 1},
      {"DEL", {"https://example.org/a\x7f"}, 1},
      {"invalid UTF-8", {"https://example.org/a\xff"}, 1},
      {"an encoded surrogate", {"https://example.org/\xed\xa0\x80"}, 1},
      {"the bare scheme", {"https://"}, 0},
      {"letters, a single quote and a query", {"https://example.org/\u00e4?q='x'&r=1#top"}, 0},
  };
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto start = start_marked(c.arguments);
    EXPECT_TRUE(start.is_page_opener);
    EXPECT_EQ(start.exit_code, c.exit_code);
    if (c.exit_code == 0) {
      expected.push_back("1 [" + c.arguments[0] + "] BROWSER=unset MARK=unset");
      // Opened in order: wait for this one before the next case.
      EXPECT_EQ(opened_lines(expected.size()).size(), expected.size());
    }
  }
  // A last accepted start; nothing refused above may have reached the opener.
  start_marked({"https://example.org/last"});
  expected.push_back("1 [https://example.org/last] BROWSER=unset MARK=unset");
  EXPECT_EQ(opened_lines(expected.size()), expected);
}

TEST_F(PageOpener, ExitsWithOneWhenTheOpenerCannotBeStarted) {
  ::setenv("PATH", folder_.c_str(), 1);  // no xdg-open here
  auto start = start_marked({"https://example.org/a"});
  EXPECT_TRUE(start.is_page_opener);
  EXPECT_EQ(start.exit_code, 1);
}

}  // namespace
