// Opening an address starts the xdg-open found on PATH with the address as its
// one argument, never through a shell. A stand-in xdg-open records its
// arguments.
#include "shell/opener.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;

class OpenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("tarvik-opener-" + std::to_string(::getpid()));
    fs::create_directories(folder_);
    std::ofstream script(folder_ / "xdg-open");
    // One line per argument, then a marker line once all are written.
    script << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '"
           << (folder_ / "args").string() << "'; done\necho \"count=$#\" >> '"
           << (folder_ / "args").string() << "'\n";
    script.close();
    fs::permissions(folder_ / "xdg-open", fs::perms::owner_all);
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", (folder_.string() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    fs::remove_all(folder_);
  }
  // The recorded lines, once the stand-in has finished (bounded wait).
  std::string recorded() {
    for (int i = 0; i < 200; ++i) {
      std::ifstream in(folder_ / "args");
      std::stringstream text;
      text << in.rdbuf();
      if (text.str().find("count=") != std::string::npos) return text.str();
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return "";
  }

  fs::path folder_;
  std::string old_path_;
};

TEST_F(OpenerTest, TheAddressIsOneArgumentWhateverCharactersItHolds) {
  std::string address =
      "https://example.com/a b?q='x';touch " + (folder_ / "pwned").string() + "&$(id)`id`";
  ASSERT_TRUE(shell::open_with_desktop(address));
  EXPECT_EQ(recorded(), address + "\ncount=1\n");
  EXPECT_FALSE(fs::exists(folder_ / "pwned"));
}

TEST_F(OpenerTest, AddressesThatWouldReadAsOptionsOrAreEmptyStartNothing) {
  EXPECT_FALSE(shell::open_with_desktop("--help"));
  EXPECT_FALSE(shell::open_with_desktop(""));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(fs::exists(folder_ / "args"));
}

TEST_F(OpenerTest, AMissingXdgOpenIsReportedAsAFailure) {
  setenv("PATH", "/nonexistent-folder", 1);
  auto result = shell::open_with_desktop("https://example.com");
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("xdg-open"), std::string::npos);
}

}  // namespace
