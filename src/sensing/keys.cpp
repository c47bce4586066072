#include "sensing/keys.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/desktop.h"
#include "sensing/key_names.h"

namespace keys {
namespace {

using platform::Direction;
using platform::Key;
using platform::NamedKey;

constexpr const char* kNotModifier = "That is not a modifier key.";
constexpr const char* kNotOnKeyboard = "That key is not on this keyboard.";
constexpr const char* kRefused = "The desktop refused the keyboard or mouse input.";

Result<std::unique_ptr<platform::InputSession>> open_input() {
  return platform::current()->input->open_session();
}

}  // namespace

Status check_keys(platform::InputSession& input, const std::vector<Key>& modifiers,
                  const std::optional<Key>& key) {
  for (const auto& modifier : modifiers)
    if (!input.has_key(modifier, platform::KeyUse::kTyping)) return fail(kNotOnKeyboard);
  if (key && !input.has_key(*key, platform::use_with(modifiers))) return fail(kNotOnKeyboard);
  return {};
}

// A modifier left down would turn each key the user types next into a
// chord, so whatever went down goes up, whatever failed on the way.
Status press_chord(platform::InputSession& input, const std::vector<Key>& modifiers,
                   const std::optional<Key>& key, std::chrono::milliseconds pause) {
  Status result;
  auto note = [&](Status status) {
    if (!status && result) result = status;
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
    return static_cast<bool>(status);
  };
  std::size_t pressed = 0;
  for (const auto& modifier : modifiers) {
    if (!note(input.key(modifier, Direction::kPress))) break;
    ++pressed;
  }
  if (key && pressed == modifiers.size()) {
    if (note(input.key(*key, Direction::kPress))) note(input.key(*key, Direction::kRelease));
  }
  while (pressed > 0) note(input.key(modifiers[--pressed], Direction::kRelease));
  return result;
}

Status shortcut(const std::vector<Key>& modifiers, std::optional<Key> key,
                std::chrono::milliseconds pause) {
  for (const auto& modifier : modifiers)
    if (!is_modifier(modifier)) return fail(kNotModifier);
  auto session = open_input();
  if (!session) return fail(kRefused);
  platform::InputSession& input = **session;
  TRY_STATUS(check_keys(input, modifiers, key));
  if (modifiers.empty() && !key) return {};
  return press_chord(input, modifiers, key, pause);
}

Status copy(shell::App& app) {
  return on_main_thread(app, [] {
    return shortcut({Key::of(NamedKey::kControl)}, Key::of_character(U'c'),
                    std::chrono::milliseconds(0));
  });
}

Status press_paste(PasteChord chord) {
  if (chord == PasteChord::kShiftInsert)
    return shortcut({Key::of(NamedKey::kShift)}, Key::of(NamedKey::kInsert));
  return shortcut({Key::of(NamedKey::kControl)}, Key::of_character(U'v'));
}

Status paste(shell::App& app, PasteChord chord) {
  return on_main_thread(app, [chord] { return press_paste(chord); });
}

Status press_key(const std::vector<std::string>& modifiers, std::string_view key) {
  // Every name is read through the one key table; a name that is no
  // modifier presses nothing at all, since the chord without it would do
  // something else to the user's selection than what was approved.
  std::vector<Key> chord;
  bool command_held = false;
  for (const auto& name : modifiers) {
    auto modifier = modifier_named(name);
    if (!modifier) return fail(kNotOnKeyboard);
    if (std::find(chord.begin(), chord.end(), *modifier) != chord.end()) continue;
    chord.push_back(*modifier);
    if (platform::is_command_modifier(*modifier)) command_held = true;
  }
  // A name the table lacks presses nothing: standing for its first letter,
  // it would type into whatever the user has selected; an empty one, as a
  // space, would replace it.
  std::optional<Key> target = chord_key_named(key, command_held);
  if (!target) return fail(kNotOnKeyboard);
  // A modifier asked for as the key and held as well is pressed once.
  if (is_modifier(*target) && std::find(chord.begin(), chord.end(), *target) != chord.end())
    target.reset();
  auto session = open_input();
  if (!session) return fail(session.error());
  platform::InputSession& input = **session;
  // Nothing goes down unless every key of the chord is on the keyboard.
  TRY_STATUS(check_keys(input, chord, target));
  return press_chord(input, chord, target, std::chrono::milliseconds(0));
}

Status type_text(std::string_view text) {
  auto session = open_input();
  if (!session) return fail(session.error());
  return (*session)->type_text(text);
}

Status scroll(int vertical, int horizontal) {
  if (vertical == 0 && horizontal == 0) return {};
  auto session = open_input();
  if (!session) return fail(session.error());
  if (vertical != 0) TRY_STATUS((*session)->scroll(vertical, 0));
  if (horizontal != 0) TRY_STATUS((*session)->scroll(0, horizontal));
  return {};
}

}  // namespace keys
