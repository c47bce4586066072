// Recognising the selection: entities with their actions, content kinds and
// the quick actions of each kind.
#include "sensing/entity.h"

#include <gtest/gtest.h>

namespace {

TEST(EntityTest, FindsTheFirstEntityByPatternOrder) {
  const struct {
    std::string text;
    std::optional<std::string> type;
    std::string value;
  } cases[] = {
      {"mail me at a.b@example.org or see https://example.org/x?y=1 now", "url",
       "https://example.org/x?y=1"},
      {"write to first.last+tag@mail.example.com", "email", "first.last+tag@mail.example.com"},
      {"due 2024-05-17 at noon", "date", "2024-05-17"},
      {"on 5/17/24 we meet", "date", "5/17/24"},
      {"since September 3, 2021", "date", "September 3, 2021"},
      {"dated 17.05.2024", std::nullopt, ""},
      {"open /usr/local/bin/tool now", "file_path", "/usr/local/bin/tool"},
      {"only /tmp here", std::nullopt, ""},
      {"C:\\Users\\me\\file.txt", "file_path", "C:\\Users"},  // a backslash ends it
      {"costs $ 1,299.00 today", "price", "$ 1,299.00"},
      {"costs \u20ac15", "price", "\u20ac15"},
      {"about 40 EUR", "price", "40 EUR"},
      {"   \n ", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto found = entity::detect_entity(c.text);
    ASSERT_EQ(found.has_value(), c.type.has_value()) << c.text;
    if (!found) continue;
    EXPECT_EQ(found->type, *c.type) << c.text;
    EXPECT_EQ(found->value, c.value) << c.text;
  }
}

TEST(EntityTest, ActionsFitTheEntity) {
  auto url = entity::detect_entity("https://example.com");
  ASSERT_TRUE(url);
  EXPECT_EQ(
      base::json::compact(entity::to_json(*url)),
      R"({"type":"url","value":"https://example.com","actions":[)"
      R"({"label":"Open","tool":"open_url","args":{"url":"https://example.com"}},)"
      R"({"label":"Copy","tool":"copy_to_clipboard","args":{"text":"https://example.com"}}]})");
  auto path = entity::detect_entity("/a/b/c");
  ASSERT_TRUE(path);
  ASSERT_EQ(path->actions.size(), 2u);
  EXPECT_EQ(path->actions[0].tool, "read_file");
  EXPECT_EQ(path->actions[1].label, "Copy path");
  auto email = entity::detect_entity("x@example.com");
  ASSERT_TRUE(email);
  ASSERT_EQ(email->actions.size(), 1u);
  EXPECT_EQ(email->actions[0].label, "Copy");
}

TEST(EntityTest, ContentKindsAndTheirQuickActions) {
  const struct {
    std::string text;
    std::string kind;
    std::string first_action;
  } cases[] = {
      {"", "unknown", "Explain"},
      {"see https://example.com and x@example.com", "url", "Open"},
      {"x@example.com", "text", "Summarize"},
      {"def main():\n  pass", "code", "Explain"},
      {"the outlet is closed", "code", "Explain"},  // "let " ends a longer word
      {"a | b\r\nc | d", "table", "Summarize"},
      {"just a | pipe", "text", "Summarize"},
  };
  for (const auto& c : cases) {
    ContentType kind = entity::detect_content_type(c.text);
    EXPECT_EQ(content_type_name(kind), c.kind) << c.text;
    EXPECT_EQ(entity::suggested_actions(kind).front().label, c.first_action) << c.text;
  }
  EXPECT_EQ(entity::suggested_actions(ContentType::kUnknown).size(), 3u);
  EXPECT_EQ(entity::suggested_actions(ContentType::kCode).size(), 4u);
  EXPECT_EQ(entity::suggested_actions(ContentType::kImage).size(), 2u);
}

TEST(EntityTest, HostileSelectionsEndQuickly) {
  // Long runs that make a backtracking engine work hard give up or answer.
  std::string long_run(20000, 'a');
  EXPECT_FALSE(entity::detect_entity(long_run + "@"));
  std::string invalid_utf8 = "\xff\xfe abc 2024-01-01";
  (void)entity::detect_entity(invalid_utf8);  // no crash; an invalid text finds nothing
}

}  // namespace
