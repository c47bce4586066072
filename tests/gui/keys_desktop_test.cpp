// Synthetic key presses on a real X server: whatever fails on the way, no
// key is left down once a chord sender returns (the server's own key map
// is read back with XQueryKeymap).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "control/desktop.h"
#include "platform/desktop.h"
#include "platform/x11/desktop.h"
#include "sensing/keys.h"

// Xlib last: its macros (Status, Bool, None) clash with the headers above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#undef Status

namespace {

using platform::Key;
using platform::NamedKey;

// The names of the keys the X server holds down now.
std::vector<std::string> keys_down() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return {"(no display)"};
  char map[32] = {};
  XQueryKeymap(display, map);
  std::vector<std::string> down;
  for (int code = 0; code < 256; ++code) {
    if ((map[code / 8] & (1 << (code % 8))) == 0) continue;
    KeySym sym = XkbKeycodeToKeysym(display, static_cast<KeyCode>(code), 0, 0);
    const char* name = sym == NoSymbol ? nullptr : XKeysymToString(sym);
    down.push_back(name ? name : std::to_string(code));
  }
  XCloseDisplay(display);
  return down;
}

class KeysDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto toolkit = platform::x11::private_toolkit_thread();
    ASSERT_TRUE(toolkit);
    platform::install(platform::x11::make_desktop(*toolkit));
    ASSERT_EQ(keys_down(), std::vector<std::string>{});
  }
  void TearDown() override { platform::install(nullptr); }
};

TEST_F(KeysDesktopTest, AFailedPressLeavesNoKeyDown) {
  const Key control = Key::of(NamedKey::kControl), shift = Key::of(NamedKey::kShift);
  const char32_t euro = U'\u20ac';
  {
    // The premise: the test keyboard has no Euro key.
    auto session = platform::current()->input->open_session();
    ASSERT_TRUE(session);
    ASSERT_FALSE((*session)->has_key(Key::of_character(euro)));
  }
  const struct {
    const char* name;
    std::function<Status()> press;
  } cases[] = {
      {"the agent's key press", [] { return keys::press_key({"ctrl", "shift"}, "\u20ac"); }},
      {"a chord", [&] { return keys::shortcut({control, shift}, Key::of_character(euro)); }},
      {"Act mode's chord",
       [] {
         control::desktop::imp::Desktop desk;
         using control::safety::Modifier;
         return desk.keys(control::safety::Chord{
             .modifiers = {Modifier::Control, Modifier::Shift},
             .key = control::safety::Key::of_char(U'\u20ac')});
       }},
      {"a session dropped with keys still down",
       [&]() -> Status {
         auto session = platform::current()->input->open_session();
         if (!session) return fail(session.error());
         TRY_STATUS((*session)->key(control, platform::Direction::kPress));
         TRY_STATUS((*session)->key(shift, platform::Direction::kPress));
         return (*session)->key(Key::of_character(euro), platform::Direction::kPress);
       }},
  };
  for (const auto& c : cases) {
    Status done = c.press();
    EXPECT_EQ(done ? "" : done.error(), "That key is not on this keyboard.") << c.name;
    EXPECT_EQ(keys_down(), std::vector<std::string>{}) << c.name;
  }
  // And a press that works lets go of everything too.
  ASSERT_TRUE(keys::press_key({"ctrl", "shift"}, "right"));
  EXPECT_EQ(keys_down(), std::vector<std::string>{});
}

}  // namespace
