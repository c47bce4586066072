// Strict JSON reading and the file writer that every stored file goes through.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/files.h"
#include "base/json.h"

namespace {

using base::json::parse_strict;

TEST(StrictJson, RefusesDuplicateKeysAtAnyDepthButAllowsRepeatsInSiblings) {
  EXPECT_FALSE(parse_strict(R"({"a":1,"a":2})"));
  EXPECT_FALSE(parse_strict(R"({"x":{"a":1,"a":2}})"));
  EXPECT_TRUE(parse_strict(R"([{"a":1},{"a":2}])"));
  EXPECT_TRUE(parse_strict(R"({"a":{"a":1}})"));
}

TEST(StrictJson, RefusesTrailingTextAndInvalidUtf8) {
  EXPECT_FALSE(parse_strict("{} x"));
  EXPECT_FALSE(parse_strict("\"\xff\""));
  EXPECT_TRUE(parse_strict("  {}  \n"));
}

TEST(StrictJson, IntegerReadersCheckKindAndRange) {
  using base::json::Json;
  EXPECT_EQ(*base::json::read_u64(Json::parse("600")), 600u);
  EXPECT_FALSE(base::json::read_u64(Json::parse("600.5")));
  EXPECT_FALSE(base::json::read_u64(Json::parse("6e2")));
  EXPECT_FALSE(base::json::read_u32(Json::parse("-5")));
  EXPECT_FALSE(base::json::read_u16(Json::parse("70000")));
  EXPECT_EQ(*base::json::read_i32(Json::parse("-5")), -5);
  EXPECT_FALSE(base::json::read_i32(Json::parse("3000000000")));
  EXPECT_EQ(base::json::read_string(Json(nullptr)).error(), "invalid type: null, expected a string");
}

TEST(AtomicWrite, ReplacesTheFileWithOwnerOnlyModeInANewPrivateFolder) {
  auto root = std::filesystem::temp_directory_path() / ("tarvik-files-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  auto file = root / "a" / "b" / "settings.json";
  ASSERT_TRUE(base::files::write_atomic(file, "one"));
  ASSERT_TRUE(base::files::write_atomic(file, "two"));
  EXPECT_EQ(*base::files::read_all(file), "two");
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // Only the file itself is left: no temporary files behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()), {}), 1);
  std::filesystem::remove_all(root);
}

TEST(AtomicWrite, FailsWithTheSystemsTextWhenTheParentMustExist) {
  auto result = base::files::write_atomic("/nonexistent-tarvik/x/file", "x", base::files::Parent::kMustExist);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "No such file or directory");
}

}  // namespace
