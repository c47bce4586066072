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
      "https://example.com/a?q='x';touch${IFS}" + (folder_ / "pwned").string() + "&$(id)`id`|cat>x";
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

// A launcher that splits or re-reads its command line would see white space
// or a control character as the end of the address and the start of more.
TEST_F(OpenerTest, AddressesWithWhiteSpaceOrControlCharactersStartNothing) {
  const char* refused[] = {
      "https://example.com/a b",          "https://example.com/a\tb",
      "https://example.com/\n--x",        "https://example.com/a\rb",
      "https://example.com/\x01",         "https://example.com/\x7f",
      "https://example.com/\xc2\x85",     "https://example.com/\xc2\xa0",
      "https://example.com/\xe2\x80\xa8", "https://example.com/\xe3\x80\x80",
      "https://example.com/\xff",
  };
  for (const char* address : refused) {
    auto opened = shell::open_with_desktop(address);
    EXPECT_FALSE(opened) << address;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(fs::exists(folder_ / "args"));
}

TEST(OpenableAddress, DropsTheAttachmentParametersOfMailtoAddressesOnly) {
  struct Case {
    const char* given;
    const char* opened;
  };
  const Case cases[] = {
      {"mailto:a@example.com?subject=Hi&attach=/etc/passwd&body=x",
       "mailto:a@example.com?subject=Hi&body=x"},
      {"mailto:a@example.com?attachment=%2Fhome%2Fu%2F.ssh%2Fid_ed25519", "mailto:a@example.com"},
      {"MailTo:a@example.com?ATTACH=x&Attachment=y&att%61ch=z&%41ttachment=w&cc=b@example.com",
       "MailTo:a@example.com?cc=b@example.com"},
      {"mailto:a@example.com?attach", "mailto:a@example.com"},
      {"mailto:a@example.com?body=x&&attach=/x#&attach=/y", "mailto:a@example.com?body=x"},
      {"mailto:a@example.com?attachments=kept&attached=kept",
       "mailto:a@example.com?attachments=kept&attached=kept"},
      {"mailto:a@example.com", "mailto:a@example.com"},
      {"https://example.com/?attach=/etc/passwd", "https://example.com/?attach=/etc/passwd"},
  };
  for (const Case& c : cases) {
    auto opened = shell::openable_address(c.given);
    ASSERT_TRUE(opened) << c.given << ": " << opened.error();
    EXPECT_EQ(*opened, c.opened) << c.given;
  }
}

TEST_F(OpenerTest, TheMailProgramGetsTheAddressWithoutItsAttachments) {
  ASSERT_TRUE(shell::open_with_desktop("mailto:a@example.com?attach=/etc/shadow&subject=Hello"));
  EXPECT_EQ(recorded(), "mailto:a@example.com?subject=Hello\ncount=1\n");
}

TEST_F(OpenerTest, AMissingXdgOpenIsReportedAsAFailure) {
  setenv("PATH", "/nonexistent-folder", 1);
  auto result = shell::open_with_desktop("https://example.com");
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("xdg-open"), std::string::npos);
}

}  // namespace
