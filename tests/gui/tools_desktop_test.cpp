// The agent's UI tools on a real X server with a real window manager
// (openbox): click_at moves the real pointer, type_text and press_key reach
// a real GTK text field, insert_at_cursor pastes and puts the user's
// clipboard back, and focus_window activates a window by part of its title.
#include <mutex>

#include "base/process.h"
#include "control/desktop.h"
#include "control/safety.h"
#include "gtk_fixture.h"
#include "platform/desktop.h"
#include "platform/x11/desktop.h"
#include "text_field_process.h"
#include "tools/tools.h"
#include "window_manager_fixture.h"

// Xlib last: its macros clash with the headers above.
#include "keyboard_conditions.h"

namespace {

std::string clipboard_now() { return sh("xclip -o -selection clipboard"); }

using Field = TextFieldProcess;
Field open_field(const std::string& title, int x, int y) {
  return TextFieldProcess::open("tool-target", title, x, y, "");
}

class ToolsDesktopTest : public WindowManagerAppTest {
 protected:
  Json run(const char* tool, Json args) {
    auto outcome = tools::execute(*app_, tool, args);
    EXPECT_TRUE(outcome.success) << tool << ": " << outcome.result.dump();
    return outcome.result;
  }
};

TEST_F(ToolsDesktopTest, ClickAtMovesTheRealPointer) {
  run_checks([&] {
    sh("xdotool mousemove 5 5");
    run("click_at", {{"x", 321}, {"y", 234}});
    EXPECT_EQ(sh("xdotool getmouselocation --shell | head -2"), "X=321\nY=234\n");
  });
}

TEST_F(ToolsDesktopTest, TypedTextAndKeysReachARealTextField) {
  run_checks([&] {
    Field field = open_field("typing target", 300, 300);
    unsigned long id = field.window();
    ASSERT_NE(id, 0u);
    sh("xdotool windowactivate --sync " + std::to_string(id));
    run("type_text", {{"text", "Hello, w\u00f6rld"}});
    EXPECT_TRUE(field.saw("TEXT Hello, w\u00f6rld")) << field.seen();
    run("press_key", {{"key", "backspace"}});
    EXPECT_TRUE(field.saw("TEXT Hello, w\u00f6rl")) << field.seen();
    run("press_key", {{"key", "a"}, {"modifiers", {"ctrl"}}});
    run("type_text", {{"text", "X"}});
    EXPECT_TRUE(field.saw("TEXT X")) << field.seen();
  });
}

// A key name the keyboard does not know once typed its first letter over
// the user's selection ("shift" typed "s").
TEST_F(ToolsDesktopTest, PressKeyLeavesTheSelectionAloneForAModifierOrAnUnknownName) {
  run_checks([&] {
    Field field = TextFieldProcess::open("tool-target", "selection", 300, 300, "the users words");
    unsigned long id = field.window();
    ASSERT_NE(id, 0u);
    sh("xdotool windowactivate --sync " + std::to_string(id));
    EXPECT_EQ(run("press_key", {{"key", "shift"}}),
              (Json{{"pressed", "shift"}, {"modifiers", Json::array()}}));
    auto unknown = tools::execute(*app_, "press_key", {{"key", "Zebra"}});
    EXPECT_FALSE(unknown.success);
    EXPECT_EQ(unknown.result, (Json{{"error", "That key is not on this keyboard."}}));
    // End drops the selection at its end; what is typed then lands after it.
    run("press_key", {{"key", "End"}});
    run("type_text", {{"text", "!"}});
    EXPECT_TRUE(field.saw("TEXT the users words!")) << field.seen();
    EXPECT_EQ(field.seen().find("TEXT s"), std::string::npos) << field.seen();
    EXPECT_EQ(field.seen().find("TEXT Z"), std::string::npos) << field.seen();
  });
}

TEST_F(ToolsDesktopTest, InsertAtCursorPastesAndPutsTheClipboardBack) {
  run_checks([&] {
    Field field = open_field("paste target", 300, 300);
    unsigned long id = field.window();
    ASSERT_NE(id, 0u);
    sh("xdotool windowactivate --sync " + std::to_string(id));
    sh("printf %s \"the users clipboard\" | xclip -selection clipboard -i >/dev/null 2>&1");
    ASSERT_TRUE(eventually([] { return clipboard_now() == "the users clipboard"; }));
    EXPECT_EQ(run("insert_at_cursor", {{"text", "inserted by a tool"}}),
              (Json{{"inserted", 18}, {"success", true}}));
    EXPECT_TRUE(field.saw("TEXT inserted by a tool")) << field.seen();
    EXPECT_EQ(clipboard_now(), "the users clipboard");
  });
}

// Under the keyboards users have (Caps Lock, Shift Lock, Num Lock, a second
// layout active, a German layout), what a real text field shows after the agent's
// press_key, type_text and insert_at_cursor and an Act key: Control+A
// selects everything (Control+Shift+A, as Caps Lock once made it, selects
// nothing), the paste lands (Control+Shift+V pasted nothing and was told as
// done), Control+C copies the selection, and every character typed is the
// one asked for.
TEST_F(ToolsDesktopTest, KeysAndPastesDoWhatTheyNameUnderTheLocksAndLayoutsUsersHave) {
  run_checks([&] {
    for (auto condition : {keyboard::Condition::kCapsLock, keyboard::Condition::kShiftLock,
                           keyboard::Condition::kNumLock, keyboard::Condition::kSecondLayoutActive,
                           keyboard::Condition::kGerman}) {
      SCOPED_TRACE(keyboard::name_of(condition));
      keyboard::Made made(condition);
      ASSERT_TRUE(made.ok());
      Field field = open_field(std::string("keys under ") + keyboard::name_of(condition), 300, 300);
      unsigned long id = field.window();
      ASSERT_NE(id, 0u);
      sh("xdotool windowactivate --sync " + std::to_string(id));
      run("type_text", {{"text", "Ab1!@\u20ac"}});
      EXPECT_TRUE(field.saw("TEXT Ab1!@\u20ac")) << field.seen();
      run("press_key", {{"key", "a"}, {"modifiers", {"ctrl"}}});
      run("press_key", {{"key", "c"}, {"modifiers", {"cmd"}}});
      EXPECT_TRUE(eventually([] { return clipboard_now() == "Ab1!@\u20ac"; })) << clipboard_now();
      run("press_key", {{"key", "Z"}});
      EXPECT_TRUE(field.saw("TEXT Z")) << field.seen();
      EXPECT_EQ(run("insert_at_cursor", {{"text", "pasted"}}),
                (Json{{"inserted", 6}, {"success", true}}));
      EXPECT_TRUE(field.saw("TEXT Zpasted")) << field.seen();
      control::desktop::imp::Desktop desk;
      ASSERT_TRUE(desk.keys(*control::safety::parse_keys("ctrl+a")));
      ASSERT_TRUE(desk.text("Y"));
      EXPECT_TRUE(field.saw("TEXT Y")) << field.seen();
    }
  });
}

TEST_F(ToolsDesktopTest, FocusWindowActivatesAWindowByPartOfItsTitle) {
  run_checks([&] {
    Field first = open_field("Quarterly report draft", 100, 100);
    Field second = open_field("Shopping list", 500, 400);
    unsigned long first_id = first.window(), second_id = second.window();
    ASSERT_NE(first_id, 0u);
    ASSERT_NE(second_id, 0u);
    sh("xdotool windowactivate --sync " + std::to_string(second_id));
    EXPECT_EQ(run("focus_window", {{"title", "REPORT dr"}}), (Json{{"focused", "REPORT dr"}}));
    EXPECT_TRUE(eventually([&] {
      return sh("xdotool getactivewindow") == std::to_string(first_id) + "\n";
    })) << sh("xdotool getactivewindow");
    // Typing now reaches the window brought forward.
    run("type_text", {{"text", "q3"}});
    EXPECT_TRUE(first.saw("TEXT q3")) << first.seen();
  });
}

}  // namespace
