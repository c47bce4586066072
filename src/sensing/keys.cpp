#include "sensing/keys.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/desktop.h"

namespace keys {
namespace {

using platform::Direction;
using platform::Key;
using platform::NamedKey;

constexpr const char* kNotModifier = "That is not a modifier key.";
constexpr const char* kNotOnKeyboard = "That key is not on this keyboard.";
constexpr const char* kRefused = "The desktop refused the keyboard or mouse input.";

bool is_modifier(const Key& key) {
  return !key.is_character && (key.named == NamedKey::kControl || key.named == NamedKey::kAlt ||
                               key.named == NamedKey::kShift || key.named == NamedKey::kSuper);
}

Result<std::unique_ptr<platform::InputSession>> open_input() {
  return platform::current()->input->open_session();
}

// Decodes the first UTF-8 character of a non-empty text.
char32_t first_character(std::string_view text) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(0);
  std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : 4;
  if (length > text.size() || (lead >= 0x80 && (lead >> 6) == 2)) return U'\uFFFD';
  char32_t c = length == 1 ? lead : lead & (0x7f >> length);
  for (std::size_t i = 1; i < length; ++i) c = (c << 6) | (byte(i) & 0x3f);
  return c;
}

// Presses the modifiers in order, clicks `key` when every modifier went
// down, then lets go of every key that went down, in reverse order, whatever
// failed on the way: a modifier left down would turn each key the user types
// next into a chord. The first failure is the result.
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

}  // namespace

Status shortcut(const std::vector<Key>& modifiers, std::optional<Key> key,
                std::chrono::milliseconds pause) {
  for (const auto& modifier : modifiers)
    if (!is_modifier(modifier)) return fail(kNotModifier);
  auto session = open_input();
  if (!session) return fail(kRefused);
  platform::InputSession& input = **session;
  for (const auto& modifier : modifiers)
    if (!input.has_key(modifier)) return fail(kNotOnKeyboard);
  if (key && !input.has_key(*key)) return fail(kNotOnKeyboard);
  if (modifiers.empty() && !key) return {};
  return press_chord(input, modifiers, key, pause);
}

Status copy(shell::App& app) {
  return on_main_thread(app, [] {
    return shortcut({Key::of(NamedKey::kControl)}, Key::of_character(U'c'),
                    std::chrono::milliseconds(0));
  });
}

Status paste(shell::App& app, PasteChord chord) {
  return on_main_thread(app, [chord] {
    if (chord == PasteChord::kShiftInsert)
      return shortcut({Key::of(NamedKey::kShift)}, Key::of(NamedKey::kInsert));
    return shortcut({Key::of(NamedKey::kControl)}, Key::of_character(U'v'));
  });
}

Status press_key(const std::vector<std::string>& modifiers, std::string_view key) {
  auto session = open_input();
  if (!session) return fail(session.error());
  platform::InputSession& input = **session;
  std::vector<Key> chord;
  for (const auto& name : modifiers) {
    std::optional<NamedKey> named;
    if (name == "alt") named = NamedKey::kAlt;
    if (name == "ctrl" || name == "control") named = NamedKey::kControl;
    if (name == "meta" || name == "win") named = NamedKey::kSuper;
    if (name == "shift") named = NamedKey::kShift;
    if (!named) continue;
    chord.push_back(Key::of(*named));
  }
  Key target;
  if (key.size() == 1) {
    target = Key::of_character(static_cast<unsigned char>(key[0]));
  } else {
    std::string lower(key);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    static const std::pair<const char*, NamedKey> kNames[] = {
        {"up", NamedKey::kUp},         {"down", NamedKey::kDown},
        {"left", NamedKey::kLeft},     {"right", NamedKey::kRight},
        {"esc", NamedKey::kEscape},    {"escape", NamedKey::kEscape},
        {"tab", NamedKey::kTab},       {"enter", NamedKey::kReturn},
        {"return", NamedKey::kReturn}, {"space", NamedKey::kSpace},
        {"delete", NamedKey::kDelete}, {"backspace", NamedKey::kBackspace}};
    auto found = std::find_if(std::begin(kNames), std::end(kNames),
                              [&](const auto& entry) { return lower == entry.first; });
    if (found != std::end(kNames)) {
      target = Key::of(found->second);
    } else {
      target = Key::of_character(key.empty() ? U' ' : first_character(key));
    }
  }
  // Nothing goes down unless every key of the chord is on the keyboard.
  for (const auto& modifier : chord)
    if (!input.has_key(modifier)) return fail(kNotOnKeyboard);
  if (!input.has_key(target)) return fail(kNotOnKeyboard);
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
