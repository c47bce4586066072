// Screen actions as tool calls name them: arguments with their defaults and
// limits, the labels the user sees, and screenshot pixels mapped back to the
// screen.
#include "control/actions.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace control::engine;
using Json = nlohmann::json;

Action parse_ok(std::string_view name, const char* args) {
  auto parsed = Action::parse(name, Json::parse(args));
  EXPECT_TRUE(parsed) << name << " " << args << ": " << (parsed ? "" : parsed.error());
  return parsed ? *parsed : Action{Wait{}};
}

TEST(ScreenActions, ReadArgumentsWithTheirDefaultsAndLimits) {
  struct Case {
    const char* name;
    const char* args;
    Action action;
  };
  const Case cases[] = {
      {"click", R"({"x":10,"y":20})", {Click{10, 20, 1, Button::Left}}},
      {"click", R"({"x":10,"y":20,"count":0})", {Click{10, 20, 1, Button::Left}}},
      {"click", R"({"x":10,"y":20,"count":7})", {Click{10, 20, 3, Button::Left}}},
      {"click", R"({"x":10,"y":20,"count":2.5})", {Click{10, 20, 1, Button::Left}}},
      {"click", R"({"x":10,"y":20,"count":2.0})", {Click{10, 20, 1, Button::Left}}},
      {"click", R"({"x":10,"y":20,"count":"2"})", {Click{10, 20, 1, Button::Left}}},
      {"click", R"({"x":10,"y":20,"count":2,"button":"right"})", {Click{10, 20, 2, Button::Right}}},
      {"click", R"({"x":10,"y":20,"button":null})", {Click{10, 20, 1, Button::Left}}},
      {"click", R"({"x":10,"y":20,"button":5})", {Click{10, 20, 1, Button::Left}}},
      {"click", R"({"x":10.5,"y":-10.5})", {Click{11, -11, 1, Button::Left}}},
      {"click", R"({"x":1e300,"y":0})", {Click{INT64_MAX, 0, 1, Button::Left}}},
      {"move", R"({"x":1,"y":2,"extra":true})", {Move{1, 2}}},
      {"drag", R"({"from_x":1,"from_y":2,"to_x":3,"to_y":4})", {Drag{1, 2, 3, 4}}},
      {"scroll", R"({"x":1,"y":2,"direction":"down"})", {Scroll{1, 2, 3, 0}}},
      {"scroll", R"({"x":1,"y":2,"direction":"up","amount":0})", {Scroll{1, 2, -1, 0}}},
      {"scroll", R"({"x":1,"y":2,"direction":"right","amount":50})", {Scroll{1, 2, 0, 20}}},
      {"scroll", R"({"x":1,"y":2,"direction":"left","amount":-2})", {Scroll{1, 2, 0, -3}}},
      // Amounts at the edges of their types, read as the agent's scroll tool
      // reads them (one table of limits).
      {"scroll", R"({"x":1,"y":2,"direction":"up","amount":-2147483648})", {Scroll{1, 2, -3, 0}}},
      {"scroll", R"({"x":1,"y":2,"direction":"up","amount":3000000})", {Scroll{1, 2, -20, 0}}},
      {"scroll",
       R"({"x":1,"y":2,"direction":"down","amount":18446744073709551615})",
       {Scroll{1, 2, 20, 0}}},
      {"scroll",
       R"({"x":1,"y":2,"direction":"down","amount":-9223372036854775808})",
       {Scroll{1, 2, 3, 0}}},
      {"scroll", R"({"x":1,"y":2,"direction":"down","amount":2.0})", {Scroll{1, 2, 3, 0}}},
      {"click", R"({"x":10,"y":20,"count":-2147483648})", {Click{10, 20, 1, Button::Left}}},
      {"click",
       R"({"x":10,"y":20,"count":18446744073709551615})",
       {Click{10, 20, 3, Button::Left}}},
      {"type", R"({"text":"a\r\nb"})", {Type{"a\nb"}}},
      {"type", R"({"text":"a\rb\u0000c"})", {Type{"abc"}}},
      {"key",
       R"({"keys":"ctrl+s"})",
       {Key{{control::safety::Modifier::Control}, control::safety::Key::of_char(U's'), "ctrl+s"}}},
      {"wait", R"({})", {Wait{1}}},
      {"wait", R"({"seconds":0})", {Wait{0.1}}},
      {"wait", R"({"seconds":30})", {Wait{10}}},
      {"wait", R"({"seconds":"5"})", {Wait{1}}},
      {"wait", R"([1,2])", {Wait{1}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_ok(c.name, c.args), c.action) << c.name << " " << c.args;
}

TEST(ScreenActions, RefuseWithTheSentenceTheModelReads) {
  const std::string long_text(2001, 'a');
  std::string crlf_text;
  for (int i = 0; i < 1000; ++i) crlf_text += "a\r";
  crlf_text += "a";  // 2001 characters, 1001 after removing carriage returns
  struct Case {
    std::string name;
    Json args;
    std::string sentence;
  };
  const Case cases[] = {
      {"screenshot", Json::object(), "There is no `screenshot` tool."},
      {"Click", {{"x", 1}, {"y", 1}}, "There is no `Click` tool."},
      {"click", {{"x", "10"}, {"y", 1}}, "`x` must be a number."},
      {"click", {{"x", 1}}, "`y` must be a number."},
      {"click", nullptr, "`x` must be a number."},
      {"click", {{"x", 1}, {"y", 1}, {"button", "Left"}}, "There is no `Left` button."},
      {"drag", {{"from_x", 1}, {"from_y", 1}, {"to_x", 1}}, "`to_y` must be a number."},
      {"scroll",
       {{"x", 1}, {"y", 1}, {"direction", "Up"}},
       "`direction` must be up, down, left or right."},
      {"scroll", {{"direction", "up"}}, "`x` must be a number."},
      {"type", {{"text", ""}}, "`text` is missing."},
      {"type", {{"text", 5}}, "`text` is missing."},
      {"type", {{"text", long_text}}, "Type at most 2000 characters at a time."},
      {"type", {{"text", crlf_text}}, "Type at most 2000 characters at a time."},
      {"key", Json::object(), "`keys` is missing."},
      {"key", {{"keys", "a+b"}}, "Press one key at a time, with any modifiers."},
  };
  for (const auto& c : cases) {
    auto parsed = Action::parse(c.name, c.args);
    ASSERT_FALSE(parsed) << c.name << " " << c.args.dump();
    EXPECT_EQ(parsed.error(), c.sentence) << c.name << " " << c.args.dump();
  }
  EXPECT_TRUE(Action::parse("type", Json{{"text", std::string(2000, 'a')}}));
}

TEST(ScreenActions, DescribeThemselvesInShortLabels) {
  const std::pair<Action, std::string> cases[] = {
      {{Click{0, 0, 2, Button::Right}}, "Right-click"},
      {{Click{0, 0, 2, Button::Middle}}, "Double-click"},
      {{Click{0, 0, 3, Button::Left}}, "Click"},
      {{Move{}}, "Move the pointer"},
      {{Drag{}}, "Drag"},
      {{Scroll{}}, "Scroll"},
      {{Type{"hi\nthere"}}, "Type: hi\nthere"},
      {{Key{{}, std::nullopt, "Ctrl+S"}}, "Press Ctrl+S"},
      {{Wait{}}, "Wait"},
  };
  for (const auto& [action, label] : cases) EXPECT_EQ(Action::describe(action), label);
}

TEST(Monitor, ScreenshotSizesAndTheMappingBack) {
  const std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t> sizes[] = {
      {1440, 900, 1356, 847}, {2560, 1600, 1356, 847}, {3024, 1964, 1330, 864},
      {1000, 700, 1000, 700}, {1920, 1080, 1429, 804},
  };
  for (auto [w, h, sw, sh] : sizes)
    EXPECT_EQ(screenshot_size(w, h), std::make_pair(sw, sh)) << w << "x" << h;

  const Monitor laptop{0, 0, 1440, 900};
  EXPECT_EQ(*laptop.to_screen(1355, 846), (platform::Point{1439, 899}));
  EXPECT_EQ(*laptop.to_screen(0, 0), (platform::Point{0, 0}));
  EXPECT_EQ(laptop.to_screen(1356, 0).error(), "(1356, 0) is outside the 1356x847 screenshot.");
  EXPECT_EQ(laptop.to_screen(0, -1).error(), "(0, -1) is outside the 1356x847 screenshot.");
  EXPECT_FALSE(laptop.to_screen(INT64_MAX, 0));
  const Monitor retina{0, 0, 3024, 1964};
  EXPECT_EQ(*retina.to_screen(1329, 863), (platform::Point{3022, 1962}));
  const Monitor right_of_main{1920, -200, 1000, 700};
  EXPECT_EQ(*right_of_main.to_screen(999, 0), (platform::Point{2919, -200}));
}

TEST(Reply, ItemsKeepTheirKeysInByteOrder) {
  EXPECT_EQ(
      Reply::image("QUJD", "Done.").content.dump(),
      R"([{"data":"QUJD","mimeType":"image/jpeg","type":"image"},{"text":"Done.","type":"text"}])");
  Reply refused = Reply::error("No.");
  EXPECT_TRUE(refused.is_error);
  EXPECT_EQ(refused.content.dump(), R"([{"text":"No.","type":"text"}])");
  EXPECT_FALSE(Reply::say("Yes.").is_error);
}

}  // namespace
