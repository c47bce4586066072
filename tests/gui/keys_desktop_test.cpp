// Synthetic key presses on a real X server: the keys the agent's key press
// and Act mode's key text name are the keys the server sees pressed (read
// with the RECORD extension), a name that is no key presses nothing, and
// whatever fails on the way, no key is left down once a chord sender returns
// (the server's own key map is read back with XQueryKeymap). A character is
// typed as itself, with the level keys its symbol needs (Shift, or AltGr on
// a layout that has it there), as a real GTK text field shows.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "control/desktop.h"
#include "platform/desktop.h"
#include "platform/x11/desktop.h"
#include "sensing/keys.h"
#include "text_field_process.h"

// Xlib last: its macros (Status, Bool, None) clash with the headers above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/extensions/record.h>
#include <X11/keysym.h>
#undef Status

#include "keyboard_conditions.h"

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

// Every key press and release the X server handles while it lives, from any
// client (XTest's included), as "press NAME" / "release NAME".
class KeyRecorder {
 public:
  KeyRecorder() : control_(XOpenDisplay(nullptr)), data_(XOpenDisplay(nullptr)) {
    if (control_ == nullptr || data_ == nullptr) return;
    XRecordRange* range = XRecordAllocRange();
    range->device_events.first = KeyPress;
    range->device_events.last = KeyRelease;
    XRecordClientSpec clients = XRecordAllClients;
    context_ = XRecordCreateContext(control_, 0, &clients, 1, &range, 1);
    XFree(range);
    XSync(control_, False);
    if (context_ == 0 || !XRecordEnableContextAsync(data_, context_, &KeyRecorder::take,
                                                    reinterpret_cast<XPointer>(this)))
      return;
    // Recording has begun once the server says so.
    pump_until([this] { return started_; }, std::chrono::seconds(5));
  }
  ~KeyRecorder() {
    if (context_ != 0) {
      XRecordDisableContext(control_, context_);
      XSync(control_, False);
      pump_until([] { return false; }, std::chrono::milliseconds(0));
      XRecordFreeContext(control_, context_);
    }
    if (data_ != nullptr) XCloseDisplay(data_);
    if (control_ != nullptr) XCloseDisplay(control_);
  }
  bool recording() const { return started_; }

  // What the server has handled so far, once 300 ms pass with nothing new
  // (at most 5 s); the record is emptied.
  std::vector<std::string> take_seen() {
    std::size_t count = 0;
    auto quiet_since = std::chrono::steady_clock::now();
    pump_until(
        [&] {
          if (seen_.size() != count) {
            count = seen_.size();
            quiet_since = std::chrono::steady_clock::now();
          }
          return std::chrono::steady_clock::now() - quiet_since > std::chrono::milliseconds(300);
        },
        std::chrono::seconds(5));
    return std::exchange(seen_, {});
  }

 private:
  static void take(XPointer self, XRecordInterceptData* data) {
    auto* recorder = reinterpret_cast<KeyRecorder*>(self);
    if (data->category == XRecordStartOfData) recorder->started_ = true;
    if (data->category == XRecordFromServer && data->data_len > 0) {
      const auto* event = reinterpret_cast<const xEvent*>(data->data);
      int type = event->u.u.type & 0x7f;
      KeySym sym = XkbKeycodeToKeysym(recorder->control_, event->u.u.detail, 0, 0);
      const char* name = sym == NoSymbol ? nullptr : XKeysymToString(sym);
      recorder->seen_.push_back(std::string(type == KeyPress ? "press " : "release ") +
                                (name ? name : std::to_string(event->u.u.detail)));
    }
    XRecordFreeData(data);
  }
  template <class Condition>
  void pump_until(Condition done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    do {
      XRecordProcessReplies(data_);
      if (done()) return;
      pollfd ready{.fd = ConnectionNumber(data_), .events = POLLIN, .revents = 0};
      ::poll(&ready, 1, 20);
    } while (std::chrono::steady_clock::now() < deadline);
    XRecordProcessReplies(data_);
  }

  Display* control_;
  Display* data_;
  XRecordContext context_ = 0;
  bool started_ = false;
  std::vector<std::string> seen_;
};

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
    ASSERT_FALSE((*session)->has_key(Key::of_character(euro), platform::KeyUse::kChord));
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

TEST_F(KeysDesktopTest, NamedKeysAreTheKeysTheServerSees) {
  KeyRecorder recorder;
  ASSERT_TRUE(recorder.recording());
  auto act = [](const char* text) -> Status {
    auto chord = control::safety::parse_keys(text);
    if (!chord) return fail(chord.error());
    control::desktop::imp::Desktop desk;
    return desk.keys(*chord);
  };
  using Seen = std::vector<std::string>;
  const struct {
    const char* name;
    std::function<Status()> press;
    std::string error;
    Seen seen;
  } cases[] = {
      {"a lone modifier as the key",
       [] { return keys::press_key({}, "shift"); },
       "",
       {"press Shift_L", "release Shift_L"}},
      {"a function key", [] { return keys::press_key({}, "F5"); }, "", {"press F5", "release F5"}},
      {"Insert with a modifier",
       [] { return keys::press_key({"ctrl"}, "Insert"); },
       "",
       {"press Control_L", "press Insert", "release Insert", "release Control_L"}},
      {"Page Down and Home",
       []() -> Status {
         TRY_STATUS(keys::press_key({}, "PageDown"));
         return keys::press_key({}, "home");
       },
       "",
       {"press Next", "release Next", "press Home", "release Home"}},
      {"a name that is no key",
       [] { return keys::press_key({"ctrl"}, "Zebra"); },
       "That key is not on this keyboard.",
       {}},
      {"Act mode's lone modifier",
       [&] { return act("shift"); },
       "",
       {"press Shift_L", "release Shift_L"}},
      {"Act mode's Insert chord",
       [&] { return act("shift+insert"); },
       "",
       {"press Shift_L", "press Insert", "release Insert", "release Shift_L"}},
      {"Act mode's function key", [&] { return act("F12"); }, "", {"press F12", "release F12"}},
      {"Act mode's unknown name",
       [&] { return act("ctrl+zebra"); },
       "`zebra` is not a key I know.",
       {}},
  };
  for (const auto& c : cases) {
    Status done = c.press();
    EXPECT_EQ(done ? "" : done.error(), c.error) << c.name;
    EXPECT_EQ(recorder.take_seen(), c.seen) << c.name;
  }
  EXPECT_EQ(keys_down(), std::vector<std::string>{});
}

TEST_F(KeysDesktopTest, ACharacterGoesDownWithTheLevelItNeedsAndAnUnknownNameWithNothing) {
  KeyRecorder recorder;
  ASSERT_TRUE(recorder.recording());
  auto act = [](const char* text) -> Status {
    auto chord = control::safety::parse_keys(text);
    if (!chord) return fail(chord.error());
    control::desktop::imp::Desktop desk;
    return desk.keys(*chord);
  };
  using Seen = std::vector<std::string>;
  const Seen shifted_a = {"press Shift_L", "press a", "release a", "release Shift_L"};
  const std::string no_key = "That key is not on this keyboard.";
  const struct {
    const char* name;
    std::function<Status()> press;
    std::string error;
    Seen seen;
  } cases[] = {
      {"a capital", [] { return keys::press_key({}, "A"); }, "", shifted_a},
      {"!",
       [] { return keys::press_key({}, "!"); },
       "",
       {"press Shift_L", "press 1", "release 1", "release Shift_L"}},
      {"?",
       [] { return keys::press_key({}, "?"); },
       "",
       {"press Shift_L", "press slash", "release slash", "release Shift_L"}},
      {"a small letter", [] { return keys::press_key({}, "a"); }, "", {"press a", "release a"}},
      {"Shift held by the chord is pressed once",
       [] { return keys::press_key({"shift"}, "!"); },
       "",
       {"press Shift_L", "press 1", "release 1", "release Shift_L"}},
      {"Control with a capital is the letter's key",
       [] { return keys::press_key({"Ctrl"}, "C"); },
       "",
       {"press Control_L", "press c", "release c", "release Control_L"}},
      {"Control with a shifted symbol is its key with exactly the modifiers named",
       [] { return keys::press_key({"control"}, "+"); },
       "",
       {"press Control_L", "press equal", "release equal", "release Control_L"}},
      {"cmd is Control",
       [] { return keys::press_key({"cmd"}, "c"); },
       "",
       {"press Control_L", "press c", "release c", "release Control_L"}},
      {"super is Super",
       [] { return keys::press_key({"super"}, "c"); },
       "",
       {"press Super_L", "press c", "release c", "release Super_L"}},
      {"option is Alt",
       [] { return keys::press_key({"OPTION"}, "x"); },
       "",
       {"press Alt_L", "press x", "release x", "release Alt_L"}},
      {"a modifier that is none", [] { return keys::press_key({"hyper"}, "c"); }, no_key, {}},
      {"a thousand pluses",
       [] { return keys::press_key(std::vector<std::string>(1000, "+"), "a"); },
       no_key,
       {}},
      {"an empty key", [] { return keys::press_key({}, ""); }, no_key, {}},
      {"typing", [] { return keys::type_text("A"); }, "", shifted_a},
      {"Act mode's capital", [&] { return act("A"); }, "", shifted_a},
      {"Act mode's Control with a capital",
       [&] { return act("ctrl+A"); },
       "",
       {"press Control_L", "press a", "release a", "release Control_L"}},
  };
  for (const auto& c : cases) {
    Status done = c.press();
    EXPECT_EQ(done ? "" : done.error(), c.error) << c.name;
    EXPECT_EQ(recorder.take_seen(), c.seen) << c.name;
  }
  EXPECT_EQ(keys_down(), std::vector<std::string>{});

  // On a layout that keeps "@" on AltGr+Q, AltGr is held for it.
  ASSERT_TRUE(keyboard::load_layout("pc+de"));
  Status typed = keys::press_key({}, "@");
  Seen seen = recorder.take_seen();
  ASSERT_TRUE(keyboard::load_layout("pc+us+inet(evdev)"));
  EXPECT_TRUE(typed) << typed.error();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[1], "press q");
  EXPECT_EQ(seen[2], "release q");
  EXPECT_EQ(seen[0], "press " + seen[3].substr(8)) << seen[0];
  EXPECT_NE(seen[0], "press Shift_L");
  EXPECT_EQ(keys_down(), std::vector<std::string>{});
}

// A chord is the same chord whatever the locks and layouts: its key goes
// down by its own code with exactly the modifiers named (Caps Lock once
// added Shift, turning the shake's copy into Control+Shift+C), for the copy
// and paste chords, the agent's key press and Act mode's keys alike. Only
// typing a character takes the level keys its symbol needs.
TEST_F(KeysDesktopTest, AChordIsTheSameChordWhateverTheLocksAndLayouts) {
  KeyRecorder recorder;
  ASSERT_TRUE(recorder.recording());
  auto act = [](const char* text) -> Status {
    auto chord = control::safety::parse_keys(text);
    if (!chord) return fail(chord.error());
    control::desktop::imp::Desktop desk;
    return desk.keys(*chord);
  };
  using Seen = std::vector<std::string>;
  auto chord = [](std::vector<std::string> modifiers, const std::string& key) {
    Seen seen;
    for (const auto& modifier : modifiers) seen.push_back("press " + modifier);
    seen.push_back("press " + key);
    seen.push_back("release " + key);
    for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it)
      seen.push_back("release " + *it);
    return seen;
  };
  const Key control = Key::of(NamedKey::kControl);
  const struct {
    const char* name;
    std::function<Status()> press;
    Seen seen;
  } chords[] = {
      {"the copy chord",
       [&] {
         return keys::shortcut({control}, Key::of_character(U'c'), std::chrono::milliseconds(0));
       },
       chord({"Control_L"}, "c")},
      {"the paste chord", [] { return keys::press_paste(keys::PasteChord::kControlV); },
       chord({"Control_L"}, "v")},
      {"the agent's ctrl+w", [] { return keys::press_key({"ctrl"}, "w"); },
       chord({"Control_L"}, "w")},
      {"the agent's cmd+C", [] { return keys::press_key({"cmd"}, "C"); },
       chord({"Control_L"}, "c")},
      {"the agent's ctrl+shift+t",
       [] {
         return keys::press_key({"ctrl", "shift"}, "t");
       },
       chord({"Control_L", "Shift_L"}, "t")},
      {"the agent's alt+1", [] { return keys::press_key({"alt"}, "1"); }, chord({"Alt_L"}, "1")},
      {"Act's ctrl+t", [&] { return act("ctrl+t"); }, chord({"Control_L"}, "t")},
      {"Act's Command + V", [&] { return act("Command + V"); }, chord({"Control_L"}, "v")},
  };
  for (auto condition : {keyboard::Condition::kCapsLock, keyboard::Condition::kShiftLock,
                         keyboard::Condition::kNumLock, keyboard::Condition::kSecondLayoutActive,
                         keyboard::Condition::kGerman}) {
    keyboard::Made made(condition);
    ASSERT_TRUE(made.ok()) << keyboard::name_of(condition);
    const unsigned locked = keyboard::locked_modifiers();
    recorder.take_seen();
    for (const auto& c : chords) {
      Status done = c.press();
      EXPECT_TRUE(done) << keyboard::name_of(condition) << ", " << c.name << ": " << done.error();
      EXPECT_EQ(recorder.take_seen(), c.seen) << keyboard::name_of(condition) << ", " << c.name;
      // A Shift Lock let go of around the key comes back after it (what
      // the key then meant shows in a text field: ToolsDesktopTest).
      EXPECT_EQ(keyboard::locked_modifiers(), locked) << keyboard::name_of(condition);
    }
    EXPECT_EQ(keys_down(), std::vector<std::string>{}) << keyboard::name_of(condition);
  }
  // Typing keeps its levels: with Caps Lock on, a small letter is Shift
  // with its key (making up for the lock), a capital the key alone.
  {
    keyboard::Made caps(keyboard::Condition::kCapsLock);
    ASSERT_TRUE(caps.ok());
    recorder.take_seen();
    ASSERT_TRUE(keys::press_key({}, "a"));
    EXPECT_EQ(recorder.take_seen(), chord({"Shift_L"}, "a"));
    ASSERT_TRUE(keys::press_key({}, "A"));
    EXPECT_EQ(recorder.take_seen(), chord({}, "a"));
    ASSERT_TRUE(act("a"));
    EXPECT_EQ(recorder.take_seen(), chord({"Shift_L"}, "a"));
  }
  // On a German layout "€" is AltGr+e: found under its legacy symbol
  // (EuroSign), not refused.
  {
    keyboard::Made german(keyboard::Condition::kGerman);
    ASSERT_TRUE(german.ok());
    recorder.take_seen();
    ASSERT_TRUE(keys::press_key({}, "\u20ac"));
    Seen seen = recorder.take_seen();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[1], "press e");
    EXPECT_NE(seen[0], "press Shift_L");
    EXPECT_EQ(seen[0], "press " + seen[3].substr(8));
    // A chord's key is never another letter's key: "@" sits on q there, and
    // Control+Q (a quit, asked about when named) is not Control+@.
    EXPECT_EQ(keys::press_key({"ctrl"}, "@").error(), "That key is not on this keyboard.");
    EXPECT_EQ(act("ctrl+@").error(), "That key is not on this keyboard.");
    EXPECT_EQ(act("super+\u20ac").error(), "That key is not on this keyboard.");
    EXPECT_EQ(recorder.take_seen(), Seen{});
    // Its shifted symbol is a key's own: Control+"!" is Control+1.
    ASSERT_TRUE(keys::press_key({"ctrl"}, "!"));
    EXPECT_EQ(recorder.take_seen(), chord({"Control_L"}, "1"));
  }
  EXPECT_EQ(keys_down(), std::vector<std::string>{});
}

// Only the active layout types: with Russian active beside US English, "a"
// is typed as "a" (through a spare key code), never as the "ф" its key
// carries there, and "ф" is found on that key under its legacy symbol; a
// chord's key is the key a user presses for it (Control+C still copies).
TEST_F(KeysDesktopTest, OnlyTheActiveLayoutTypes) {
  auto field = TextFieldProcess::open("keys-field", "layouts field", 100, 100, "");
  const unsigned long window = field.window();
  ASSERT_NE(window, 0u);
  ASSERT_EQ(std::system(("xdotool windowfocus --sync " + std::to_string(window)).c_str()), 0);
  keyboard::Made russian(keyboard::Condition::kSecondLayoutActive);
  ASSERT_TRUE(russian.ok());
  auto act = [](const char* text) -> Status {
    auto chord = control::safety::parse_keys(text);
    if (!chord) return fail(chord.error());
    control::desktop::imp::Desktop desk;
    return desk.keys(*chord);
  };
  ASSERT_TRUE(keys::press_key({}, "a"));
  ASSERT_TRUE(act("b"));
  ASSERT_TRUE(keys::press_key({}, "\u0444"));
  ASSERT_TRUE(keys::type_text("c\u0436!"));
  EXPECT_TRUE(field.saw("TEXT ab\u0444c\u0436!")) << field.seen();
  // Control+A selects all with the Russian layout active, as a user's
  // Control+A does, and what is typed replaces it.
  ASSERT_TRUE(keys::press_key({"ctrl"}, "a"));
  ASSERT_TRUE(keys::type_text("Z"));
  EXPECT_TRUE(field.saw("TEXT Z")) << field.seen();
  EXPECT_EQ(keys_down(), std::vector<std::string>{});
}

// What a real text field shows: a press that fails leaves the user's
// selected text alone, and every character arrives as itself.
TEST_F(KeysDesktopTest, ATextFieldShowsTheCharactersAskedFor) {
  auto field = TextFieldProcess::open("keys-field", "keys field", 100, 100, "keep this");
  const unsigned long window = field.window();
  ASSERT_NE(window, 0u);
  ASSERT_EQ(std::system(("xdotool windowfocus --sync " + std::to_string(window)).c_str()), 0);

  for (const char* name : {"", "Zebra"})
    EXPECT_EQ(keys::press_key({}, name).error(), "That key is not on this keyboard.");
  EXPECT_EQ(keys::press_key({"hyper"}, "x").error(), "That key is not on this keyboard.");
  // Had a failed press typed anything (a space, an "x"), the field would
  // never hold "A" alone.
  ASSERT_TRUE(keys::press_key({}, "A"));
  EXPECT_TRUE(field.saw("TEXT A")) << field.seen();
  for (const char* name : {"!", "?", "~"}) ASSERT_TRUE(keys::press_key({}, name)) << name;
  ASSERT_TRUE(keys::type_text(" B@{\u00e9"));
  EXPECT_TRUE(field.saw("TEXT A!?~ B@{\u00e9")) << field.seen();
  // Control with a capital is the shortcut as written: Control+A selects
  // everything (Control+Shift+A would select nothing), and "Z" replaces it.
  ASSERT_TRUE(keys::press_key({"Ctrl"}, "A"));
  ASSERT_TRUE(keys::press_key({}, "Z"));
  EXPECT_TRUE(field.saw("TEXT Z")) << field.seen();
}

}  // namespace
