// The one table of key names: what each name presses, that a name it lacks
// presses nothing, and that the agent's key press and Act mode's key text
// read every name alike.
#include "sensing/key_names.h"

#include <gtest/gtest.h>

#include <string>

#include "control/safety.h"

namespace {

using platform::Key;
using platform::NamedKey;

struct Case {
  std::string name;
  std::optional<Key> key;
};

const Case kCases[] = {
    {"shift", Key::of(NamedKey::kShift)},
    {"Ctrl", Key::of(NamedKey::kControl)},
    {"control", Key::of(NamedKey::kControl)},
    {"ALT", Key::of(NamedKey::kAlt)},
    {"Option", Key::of(NamedKey::kAlt)},
    // The command key of shortcuts is Control on this desktop.
    {"cmd", Key::of(NamedKey::kControl)},
    {"COMMAND", Key::of(NamedKey::kControl)},
    {"Cmd ", Key::of(NamedKey::kControl)},
    {" super", Key::of(NamedKey::kSuper)},
    {" ", Key::of_character(U' ')},
    {"  ", std::nullopt},
    {"c ", Key::of_character(U'c')},
    {"win", Key::of(NamedKey::kSuper)},
    {"Windows", Key::of(NamedKey::kSuper)},
    {"super", Key::of(NamedKey::kSuper)},
    {"meta", Key::of(NamedKey::kSuper)},
    {"F1", Key::of(NamedKey::kF1)},
    {"F5", Key::of(static_cast<NamedKey>(static_cast<int>(NamedKey::kF1) + 4))},
    {"f12", Key::of(static_cast<NamedKey>(static_cast<int>(NamedKey::kF1) + 11))},
    {"F05", Key::of(static_cast<NamedKey>(static_cast<int>(NamedKey::kF1) + 4))},
    {"Home", Key::of(NamedKey::kHome)},
    {"end", Key::of(NamedKey::kEnd)},
    {"PageUp", Key::of(NamedKey::kPageUp)},
    {"page_up", Key::of(NamedKey::kPageUp)},
    {"PageDown", Key::of(NamedKey::kPageDown)},
    {"page_down", Key::of(NamedKey::kPageDown)},
    {"Insert", Key::of(NamedKey::kInsert)},
    {"up", Key::of(NamedKey::kUp)},
    {"Down", Key::of(NamedKey::kDown)},
    {"left", Key::of(NamedKey::kLeft)},
    {"RIGHT", Key::of(NamedKey::kRight)},
    {"Enter", Key::of(NamedKey::kReturn)},
    {"return", Key::of(NamedKey::kReturn)},
    {"esc", Key::of(NamedKey::kEscape)},
    {"Escape", Key::of(NamedKey::kEscape)},
    {"tab", Key::of(NamedKey::kTab)},
    {"space", Key::of(NamedKey::kSpace)},
    {"delete", Key::of(NamedKey::kDelete)},
    {"del", Key::of(NamedKey::kDelete)},
    {"backspace", Key::of(NamedKey::kBackspace)},
    {"a", Key::of_character(U'a')},
    {"+", Key::of_character(U'+')},
    {"f", Key::of_character(U'f')},
    {"\u00e9", Key::of_character(U'\u00e9')},
    // Names the table lacks: none stands for its first letter.
    {"Zebra", std::nullopt},
    {"F13", std::nullopt},
    {"f0", std::nullopt},
    {"F1x", std::nullopt},
    {"hyper", std::nullopt},
    {"altgr", std::nullopt},
    {"page up", std::nullopt},
    {"", std::nullopt},
};

TEST(KeyNames, EachNamePressesItsKeyAndOthersNone) {
  for (const auto& c : kCases) EXPECT_EQ(keys::key_named(c.name), c.key) << '"' << c.name << '"';
  // A single character keeps its case for the agent's key press; a byte
  // that is no character is no key.
  EXPECT_EQ(keys::key_named("A"), Key::of_character(U'A'));
  EXPECT_EQ(keys::key_named("\xff"), std::nullopt);
}

// Modifiers are read through the same table, so each of its modifier names
// in any case is one, and every other name (a key that is no modifier
// included) is none. The last key of a chord held with a command modifier
// names its key: "C" with Control is the C key, as shortcuts are written;
// alone or with Shift it is the character itself.
TEST(KeyNames, ModifiersAndChordKeysComeFromTheSameTable) {
  for (const auto& c : kCases) {
    const bool modifier = c.key && keys::is_modifier(*c.key);
    EXPECT_EQ(keys::modifier_named(c.name), modifier ? c.key : std::nullopt) << c.name;
    EXPECT_EQ(keys::chord_key_named(c.name, false), c.key) << c.name;
  }
  const struct {
    const char* name;
    bool command_held;
    std::optional<Key> key;
  } chords[] = {
      {"C", true, Key::of_character(U'c')},      {"C", false, Key::of_character(U'C')},
      {"!", true, Key::of_character(U'!')},      {"\u00c9", true, Key::of_character(U'\u00c9')},
      {"Enter", true, Key::of(NamedKey::kReturn)}, {"", true, std::nullopt},
      {"+", true, Key::of_character(U'+')},
  };
  for (const auto& c : chords)
    EXPECT_EQ(keys::chord_key_named(c.name, c.command_held), c.key) << c.name << c.command_held;
}

TEST(KeyNames, ActModeReadsEveryNameAsTheAgentDoes) {
  for (const auto& c : kCases) {
    // An empty or blank piece of a key text is an error of its own (Act
    // names the space bar "space").
    if (c.name.find_first_not_of(' ') == std::string::npos) continue;
    auto chord = control::safety::parse_keys(c.name);
    if (!c.key) {
      ASSERT_FALSE(chord) << c.name;
      EXPECT_EQ(chord.error(), "`" + c.name + "` is not a key I know.");
      continue;
    }
    ASSERT_TRUE(chord) << c.name << ": " << chord.error();
    // A modifier alone is a chord of that modifier and no key.
    std::optional<Key> pressed;
    if (chord->key) {
      pressed = control::safety::input_key(*chord->key);
    } else if (chord->modifiers.size() == 1) {
      pressed = control::safety::input_key(chord->modifiers.front());
    }
    EXPECT_EQ(pressed, c.key) << c.name;
  }
}

}  // namespace
