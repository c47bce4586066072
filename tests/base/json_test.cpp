// Strict JSON reading and the file writer that every stored file goes through.
#include "base/json.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "base/files.h"
#include "base/model_json.h"

namespace {

using base::json::parse_strict;
using base::json::parse_strict_ordered;
using Json = base::json::Json;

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

// Nesting from `levels` arrays, or objects {"k": ...}, around `inner`.
std::string nested(std::size_t levels, bool objects = false, std::string inner = "1") {
  std::string text;
  for (std::size_t i = 0; i < levels; ++i) text += objects ? R"({"k":)" : "[";
  text += inner;
  for (std::size_t i = 0; i < levels; ++i) text += objects ? "}" : "]";
  return text;
}

TEST(StrictJson, RefusesTextNestedDeeperThanTheLimitBeforeBuildingIt) {
  const std::string refusal = "the JSON nests deeper than 256 levels";
  EXPECT_TRUE(parse_strict(nested(256)));
  EXPECT_TRUE(parse_strict_ordered(nested(255, true)));
  EXPECT_EQ(parse_strict(nested(257)).error(), refusal);
  EXPECT_EQ(parse_strict_ordered(nested(257, true)).error(), refusal);
  // As a page or a damaged file sends them: far deeper, even unterminated.
  EXPECT_EQ(parse_strict(nested(150'000)).error(), refusal);
  EXPECT_EQ(parse_strict(std::string(150'000, '[')).error(), refusal);
  EXPECT_EQ(parse_strict(R"({"a":)" + nested(20'000, true)).error(), refusal);
  // Brackets inside strings are text, not nesting.
  EXPECT_TRUE(parse_strict("[\"" + std::string(1000, '[') + "\\\"{\"]"));
  // A caller may allow a little more for its own envelope.
  EXPECT_TRUE(parse_strict(nested(259), 259));
  EXPECT_EQ(parse_strict(nested(260), 259).error(), "the JSON nests deeper than 259 levels");

  using base::json::nests_deeper_than;
  EXPECT_FALSE(nests_deeper_than(*parse_strict(nested(256))));
  EXPECT_TRUE(nests_deeper_than(*parse_strict(nested(257), 300)));
  EXPECT_FALSE(nests_deeper_than(base::json::Json(5), 0));
}

TEST(StrictJson, ReadsLoneSurrogatesAsTheReplacementCharacter) {
  struct Case {
    const char* text;
    const char* reads_as;
  };
  const Case cases[] = {
      // JSON.stringify of "Cut 😀".slice(0, 5): half of the pair.
      {R"("Cut \ud83d")", "Cut \xEF\xBF\xBD"},
      {R"("\ude00 tail")", "\xEF\xBF\xBD tail"},
      {R"("\uD83D\uD83D\uDE00")", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {R"("\ud83d\u0041")",
       "\xEF\xBF\xBD"
       "A"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      // An escaped backslash before "ud83d" is plain text.
      {R"("\\ud83d")", "\\ud83d"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.text);
    auto parsed = parse_strict(std::string(R"({"k":)") + test.text + "}");
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ((*parsed)["k"], test.reads_as);
  }
  // In keys too, and in the ordered reader.
  auto ordered = base::json::parse_strict_ordered(R"({"a\udc00":1})");
  ASSERT_TRUE(ordered);
  EXPECT_TRUE(ordered->contains("a\xEF\xBF\xBD"));
}

TEST(BoundedJson, ReadsAPeersJsonWithinDepthAndWidth) {
  using base::json::parse_bounded;
  // As the peers' own libraries read it.
  EXPECT_EQ((*parse_bounded(R"({"a":1,"a":2})"))["a"], 2);
  EXPECT_EQ((*parse_bounded(R"({"k":"Cut \ud83d"})"))["k"], "Cut \xEF\xBF\xBD");
  EXPECT_EQ(parse_bounded("{} x").error(), "the text is not valid JSON");
  EXPECT_EQ(parse_bounded("<html>").error(), "the text is not valid JSON");
  // Depth.
  const std::string too_deep = "the JSON nests deeper than 256 levels";
  EXPECT_TRUE(parse_bounded(nested(256)));
  EXPECT_EQ(parse_bounded(nested(257, true)).error(), too_deep);
  EXPECT_EQ(parse_bounded(std::string(16u << 20, '[')).error(), too_deep);
  EXPECT_TRUE(parse_bounded("[\"" + std::string(1000, '[') + "\"]"));
  // Width: an array of n values is n + 1 of them, the array included.
  auto zeros = [](std::size_t count) {
    std::string text = "[0";
    for (std::size_t i = 1; i < count; ++i) text += ",0";
    return text + "]";
  };
  auto widest = parse_bounded(zeros(base::json::kMaxValues - 1));
  ASSERT_TRUE(widest) << widest.error();
  EXPECT_EQ(widest->size(), base::json::kMaxValues - 1);
  EXPECT_EQ(parse_bounded(zeros(base::json::kMaxValues)).error(),
            "the JSON holds more than 262144 values");
  EXPECT_EQ(parse_bounded(R"({"a":[{},{},{}]})", 256, 4).error(),
            "the JSON holds more than 4 values");
  // Commas inside strings are text.
  EXPECT_TRUE(parse_bounded("[\"" + std::string(300'000, ',') + "\"]"));
}

// Shapes a model, a page or a peer can send to make a reader slow: every
// reader of outside JSON goes through its text once, so each of these (a
// few megabytes) takes a fraction of a second; a reader that rescans at each
// closing brace or looks each key up in a list takes minutes. The bound is
// generous for a loaded machine and a sanitizer build.
// What a model writes is read strictly and bounded as a server's reply: the
// same texts are refused for the same reasons wherever a call is read, and
// the program's own files keep no count of values.
TEST(ModelJson, IsStrictAndBoundedInDepthValuesAndNumbers) {
  using base::json::kMaxValues;
  using base::json::parse_from_model;
  auto values = [](std::size_t count) {
    std::string text = "[0";
    for (std::size_t i = 1; i < count; ++i) text += ",0";
    return text + "]";
  };
  const struct {
    const char* what;
    std::string text;
    std::optional<std::string> refusal;
  } cases[] = {
      {"a plain call", R"({"path":"/tmp/a","content":"x"})", std::nullopt},
      {"a key named twice", R"({"path":"/tmp/a","path":"/b"})", "duplicate field `path`"},
      {"as many values as a reply may hold", values(kMaxValues - 1), std::nullopt},
      {"one more", values(kMaxValues), "the JSON holds more than 262144 values"},
      {"300,000 empty arrays",
       [] {
         std::string text = "[[]";
         for (int i = 0; i < 300'000; ++i) text += ",[]";
         return text + "]";
       }(),
       "the JSON holds more than 262144 values"},
      {"a 100,000-digit number", std::string(100'000, '9'),
       "the JSON holds a number too large to read"},
      {"a negative one", "-" + std::string(400, '9'), "the JSON holds a number too large to read"},
      {"a long number that reads", "0." + std::string(100'000, '9'), std::nullopt},
      {"depth 256", nested(256), std::nullopt},
      {"depth 257", nested(257), "the JSON nests deeper than 256 levels"},
      {"a missing brace", R"({"a":[1,2])", "the text is not valid JSON"},
  };
  for (const auto& c : cases) {
    auto read = parse_from_model(c.text);
    EXPECT_EQ(read ? std::nullopt : std::optional<std::string>(read.error()), c.refusal)
        << c.what;
  }
  // The program's own files are not counted.
  EXPECT_TRUE(parse_strict(values(kMaxValues * 2)));
}

TEST(StrictJson, HostileShapesAreReadInTimeThatGrowsWithTheirLength) {
  // `count` items, separated by commas.
  auto items = [](std::size_t count, auto item) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0) text += ',';
      text += item(i);
    }
    return text;
  };
  const std::size_t kCount = 250'000;
  const struct {
    const char* shape;
    std::string text;
    std::size_t size;  // of the value read
  } cases[] = {
      {"many small objects", "[" + items(kCount, [](std::size_t) { return "{}"; }) + "]", kCount},
      {"many small arrays", "[" + items(kCount, [](std::size_t) { return "[]"; }) + "]", kCount},
      {"many keys",
       "{" + items(kCount, [](std::size_t i) { return fmt::format("\"k{}\":{{}}", i); }) + "}",
       kCount},
      {"many objects of keys",
       "[" +
           items(kCount / 4,
                 [](std::size_t i) { return fmt::format(R"({{"a{}":1,"b":[],"c":{{}}}})", i); }) +
           "]",
       kCount / 4},
      {"a long string", "[\"" + std::string(4u << 20, 'x') + "\"]", 1},
      {"many escaped strings",
       "[" + items(kCount / 4, [](std::size_t) { return R"("\ud83d\ude00\n\"")"; }) + "]",
       kCount / 4},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.shape);
    const auto started = std::chrono::steady_clock::now();
    auto sorted = parse_strict(test.text);
    ASSERT_TRUE(sorted) << sorted.error();
    EXPECT_EQ(sorted->size(), test.size);
    auto ordered = parse_strict_ordered(test.text);
    ASSERT_TRUE(ordered) << ordered.error();
    EXPECT_EQ(ordered->size(), test.size);
    auto keys = base::json::object_keys(test.text);
    EXPECT_EQ(keys.has_value(), sorted->is_object());
    // A wide object read back in its own order, and written out again.
    if (sorted->is_object()) {
      EXPECT_EQ(keys->size(), test.size);
      EXPECT_EQ(ordered->begin().key(), "k0");
      EXPECT_EQ(base::json::to_ordered(*sorted).size(), test.size);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  }
}

TEST(StrictJson, RecordsDropUnknownKeysUnbuiltButRefuseRepeats) {
  auto known = [](std::string_view key) { return key == "a" || key == "b"; };
  using base::json::parse_strict_record;
  auto read =
      parse_strict_record(R"({"a":1,"x":{"y":1,"y":[2]},"b":{"c":[1,{"d":2}]},"z":3})", known);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(base::json::compact(*read), R"({"a":1,"b":{"c":[1,{"d":2}]}})");
  // A repeat among the kept keys, among the dropped ones, across them, or
  // inside a kept value.
  const struct {
    const char* text;
    const char* repeated;
  } repeats[] = {{R"({"a":1,"a":2})", "a"},
                 {R"({"x":1,"x":2})", "x"},
                 {R"({"x":1,"a":1,"x":2})", "x"},
                 {R"({"a":1,"x":[],"a":2})", "a"},
                 {R"({"b":{"c":1,"c":2}})", "c"}};
  for (const auto& repeat : repeats)
    EXPECT_EQ(parse_strict_record(repeat.text, known).error(),
              fmt::format("duplicate field `{}`", repeat.repeated))
        << repeat.text;
  // Not JSON at all, even after a repeat.
  EXPECT_EQ(parse_strict_record(R"({"a":1,"a":2,)", known).error(), "the text is not valid JSON");
}

TEST(StrictJson, ObjectKeysAreListedInTheirWrittenOrder) {
  using base::json::object_keys;
  using Keys = std::vector<std::string>;
  EXPECT_EQ(object_keys(R"({"b":1,"a":{"z":1,"y":2},"c":[{"q":1}]})"), (Keys{"b", "a", "c"}));
  EXPECT_EQ(object_keys(R"({"b":1,"a":{"z":1,"y":2},"c":[{"q":1}]})", "a"), (Keys{"z", "y"}));
  EXPECT_EQ(object_keys(R"({"tool":"x","args":{}})", "args"), Keys{});
  EXPECT_EQ(object_keys(R"({"\u0061rgs":{"p\u00e9":1,"k":2}})", "args"), (Keys{"p\u00e9", "k"}));
  EXPECT_EQ(object_keys(R"({"k":"Cut \ud83d","j":1})"), (Keys{"k", "j"}));
  // Only the named member of the outermost object.
  EXPECT_EQ(object_keys(R"({"x":{"args":{"a":1}}})", "args"), std::nullopt);
  EXPECT_EQ(object_keys(R"({"args":[1]})", "args"), std::nullopt);
  EXPECT_EQ(object_keys(R"({"args":"{\"a\":1}"})", "args"), std::nullopt);
  EXPECT_EQ(object_keys(R"([{"a":1}])"), std::nullopt);
  // What the strict readers refuse.
  EXPECT_EQ(object_keys(R"({"a":1,"a":2})"), std::nullopt);
  EXPECT_EQ(object_keys(R"({"a":{"x":1,"x":2},"b":1})"), std::nullopt);
  EXPECT_EQ(object_keys(R"({"a":1} x)"), std::nullopt);
  EXPECT_EQ(object_keys("{\"k\":" + nested(300) + "}"), std::nullopt);
}

TEST(JsonText, OrderedAndSortedCopiesKeepEveryValueOfEveryKind) {
  // Written out of key order, with each kind of value at more than one depth.
  const std::string written =
      R"({"z":[1,-2,18446744073709551615,2.5,"\u00e9",null,true,{"y":false,"b":[]}],)"
      R"("a":{"k":{"m":"deep","c":-9223372036854775808}},"m":"","e":{}})";
  auto ordered = parse_strict_ordered(written);
  ASSERT_TRUE(ordered) << ordered.error();
  auto sorted = parse_strict(written);
  ASSERT_TRUE(sorted) << sorted.error();

  const Json to_sorted = base::json::to_sorted(*ordered);
  EXPECT_EQ(to_sorted, *sorted);
  EXPECT_EQ(base::json::compact(to_sorted), base::json::compact(*sorted));
  EXPECT_TRUE(to_sorted["z"][2].is_number_unsigned());
  EXPECT_TRUE(to_sorted["a"]["k"]["c"].is_number_integer());

  const base::json::OrderedJson to_ordered = base::json::to_ordered(*sorted);
  EXPECT_EQ(base::json::compact(to_ordered), base::json::compact(*sorted));  // sorted keys
  // And back again: nothing is lost either way.
  EXPECT_EQ(base::json::to_sorted(to_ordered), *sorted);
  EXPECT_EQ(base::json::compact(base::json::to_ordered(base::json::to_sorted(*ordered))),
            base::json::compact(to_ordered));
}

TEST(JsonText, CompactSizeIsTheLengthOfTheCompactForm) {
  using base::json::Json;
  for (const Json& value :
       {Json(nullptr), Json(-1.5), Json("a\"\n\u00e9"), Json(std::string("bad \xff byte")),
        *parse_strict(R"({"b":[1,{"c":null}],"a":"x","n":18446744073709551615})"), Json::array(),
        Json::object()})
    EXPECT_EQ(base::json::compact_size(value), base::json::compact(value).size()) << value.dump();
}

TEST(JsonText, MemberTextIsTheTopLevelValueAsWritten) {
  using base::json::member_text;
  EXPECT_EQ(member_text(R"({"id":18446744073709551616,"m":1})", "id"), "18446744073709551616");
  EXPECT_EQ(member_text("{ \"a\" : {\"id\":1} ,\"id\" :\t\"\\ud800\" }", "id"), "\"\\ud800\"");
  EXPECT_EQ(member_text(R"({"\u0069d":[1, 2]})", "id"), "[1, 2]");
  EXPECT_EQ(member_text(R"({"id":1,"id":2})", "id"), "2");
  EXPECT_EQ(member_text(R"({"a":{"id":1}})", "id"), std::nullopt);
  EXPECT_EQ(member_text(R"([{"id":1}])", "id"), std::nullopt);
  EXPECT_EQ(member_text(R"({"idx":1})", "id"), std::nullopt);
}

TEST(JsonText, PrettyFormIndentsTenLevelsAndWritesDeeperValuesCompact) {
  using base::json::Json;
  // Shallow values: exactly the usual two-space form.
  Json shallow = *parse_strict(R"({"b":[1.5,-2,null,{},[],{"x":"\u00e9\n"}],"a":{"c":true}})");
  EXPECT_EQ(base::json::pretty(shallow), shallow.dump(2));
  EXPECT_EQ(base::json::pretty(Json::array()), "[]");
  EXPECT_EQ(base::json::pretty(Json::object()), "{}");

  // Deep values grow the text by their own size, not by the square of
  // their depth, and read back the same.
  Json deep = *parse_strict(nested(250, true));
  std::string text = base::json::pretty(deep);
  EXPECT_LT(text.size(), 2 * deep.dump().size());
  EXPECT_EQ(*parse_strict(text), deep);
  EXPECT_NE(text.find(R"(                    "k": {"k":{"k":)"), std::string::npos)
      << text.substr(0, 600);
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
  EXPECT_EQ(base::json::read_string(Json(nullptr)).error(),
            "invalid type: null, expected a string");
}

TEST(AtomicWrite, ReplacesTheFileWithOwnerOnlyModeInANewPrivateFolder) {
  auto root =
      std::filesystem::temp_directory_path() / ("tarvik-files-" + std::to_string(::getpid()));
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
  auto result =
      base::files::write_atomic("/nonexistent-tarvik/x/file", "x", base::files::Parent::kMustExist);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "No such file or directory");
}

}  // namespace
