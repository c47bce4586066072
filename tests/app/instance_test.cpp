// The instance lock in a throw-away runtime folder: the first claim holds it,
// every later one (even from this same process, through its own descriptor)
// finds Tarvik running; a folder that cannot hold a lock lets the start go on.
#include "app/instance.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include "../support/scoped_environment.h"
#include "config/config.h"

namespace {

namespace fs = std::filesystem;
using app::instance::Claim;
using test_support::ScopedEnvironment;

TEST(InstanceLock, TheFirstClaimHoldsTheLockAndLaterOnesFindItTaken) {
  char pattern[] = "/tmp/tarvik-instance-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  fs::path runtime = pattern;
  {
    ScopedEnvironment runtime_dir("XDG_RUNTIME_DIR", runtime.string());
    ASSERT_EQ(app::instance::lock_folder(), runtime / "tarvik");
    EXPECT_EQ(app::instance::claim(), Claim::kFirst);
    EXPECT_EQ(app::instance::claim(), Claim::kAlreadyRunning);
    EXPECT_EQ(app::instance::claim(runtime / "tarvik"), Claim::kAlreadyRunning);
    struct stat info {};
    ASSERT_EQ(::stat((runtime / "tarvik").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
  }
  {
    // A relative runtime folder is ignored, as XDG says; the cache folder
    // stands in.
    ScopedEnvironment runtime_dir("XDG_RUNTIME_DIR", "relative/run");
    ScopedEnvironment cache("XDG_CACHE_HOME", (runtime / "cache").string());
    EXPECT_EQ(app::instance::lock_folder(), runtime / "cache" / "tarvik");
  }
  for (const char* home : {"relative/home", ""}) {
    // Without a usable $HOME the lock still sits in the home the settings
    // use, so a second copy started the same way finds the first.
    SCOPED_TRACE(home);
    ScopedEnvironment runtime_dir("XDG_RUNTIME_DIR", std::nullopt);
    ScopedEnvironment cache("XDG_CACHE_HOME", std::nullopt);
    ScopedEnvironment config_home("XDG_CONFIG_HOME", std::nullopt);
    ScopedEnvironment home_dir("HOME", home);
    const fs::path settings_home = config::config_dir().parent_path().parent_path();
    ASSERT_TRUE(settings_home.is_absolute());
    EXPECT_EQ(app::instance::lock_folder(), settings_home / ".cache" / "tarvik");
  }
  // A folder that cannot be made: the start goes on, with a line saying why.
  fs::path blocked = runtime / "a-file";
  {
    std::FILE* file = std::fopen(blocked.c_str(), "w");
    std::fclose(file);
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(app::instance::claim(blocked / "tarvik"), Claim::kFirst);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("[Tarvik]"), std::string::npos);
  fs::remove_all(runtime);
}

}  // namespace
