// The headless shell's address opening: recorded only by default, and handed
// to the xdg-open found on PATH as one argument, with no shell in between,
// when asked to (as tarvik-ipc does). And the arguments it lets through.
#include "shell/headless.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

class HeadlessUrlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tarvik-headless-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    // A stand-in xdg-open that writes its argument count and arguments.
    const fs::path opener = root_ / "xdg-open";
    std::ofstream(opener)
        << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"$(dirname \"$0\")/opened\"\n";
    fs::permissions(opener, fs::perms::owner_all);
    if (const char* path = std::getenv("PATH")) old_path_ = path;
    ::setenv("PATH", (root_.string() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  std::string opened() const {
    std::ifstream file(root_ / "opened");
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

  fs::path root_;
  std::string old_path_;
};

TEST_F(HeadlessUrlTest, HandsTheAddressToXdgOpenAsOneArgument) {
  const std::string address = "https://example.com/a?q=$(touch${IFS}pwned)&x='y';id";
  {
    shell::HeadlessApp app;
    app.set_url_handling(shell::HeadlessApp::UrlHandling::kXdgOpen);
    ASSERT_TRUE(app.open_url(address));
    EXPECT_EQ(app.opened_urls(), std::vector<std::string>{address});
  }  // the app waits for its xdg-open
  EXPECT_EQ(opened(), "1\n" + address + "\n");
  EXPECT_FALSE(fs::exists("pwned"));
}

TEST_F(HeadlessUrlTest, OnlyRecordsAddressesByDefault) {
  {
    shell::HeadlessApp app;
    ASSERT_TRUE(app.open_url("https://example.com/"));
    EXPECT_EQ(app.opened_urls(), std::vector<std::string>{"https://example.com/"});
  }
  EXPECT_FALSE(fs::exists(root_ / "opened"));
}

}  // namespace

namespace {

TEST(HeadlessInvoke, RefusesArgumentsNestedTooDeepBeforeAnyCommandSeesThem) {
  shell::HeadlessApp app;
  int ran = 0;
  app.set_command_handler([&](shell::Invocation call, shell::Reply reply) {
    ++ran;
    [[maybe_unused]] shell::Json copy =
        call.args;  // as an asynchronous command hands them to its task
    reply.ok();
  });
  // 100,000 levels, as a page's arguments once crashed a worker.
  shell::Json args = shell::Json::object();
  shell::Json* innermost = &args["v"];
  for (int level = 0; level < 100'000; ++level)
    innermost = &(*innermost = shell::Json::array({nullptr}))[0];
  auto answer = app.invoke("overlay", "get_config", std::move(args));
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(),
            "The arguments could not be read: the JSON nests deeper than 256 levels.");
  EXPECT_EQ(ran, 0);
  EXPECT_TRUE(app.invoke("overlay", "get_config",
                         shell::Json{{"v", shell::Json::array({shell::Json::array({1})})}})
                  .has_value());
  EXPECT_EQ(ran, 1);
}

}  // namespace
