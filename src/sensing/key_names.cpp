#include "sensing/key_names.h"

#include <algorithm>
#include <string>
#include <utility>

#include "base/text.h"

namespace keys {
namespace {

using platform::Key;
using platform::NamedKey;

// Compared with the name in ASCII lower case.
constexpr std::pair<std::string_view, NamedKey> kNames[] = {
    {"ctrl", NamedKey::kControl},
    {"control", NamedKey::kControl},
    {"alt", NamedKey::kAlt},
    {"option", NamedKey::kAlt},
    {"shift", NamedKey::kShift},
    // The command key of shortcuts ("cmd+c") is Control on this desktop:
    // Super with a letter types the letter in most toolkits.
    {"cmd", NamedKey::kControl},
    {"command", NamedKey::kControl},
    {"meta", NamedKey::kSuper},
    {"super", NamedKey::kSuper},
    {"win", NamedKey::kSuper},
    {"windows", NamedKey::kSuper},
    {"enter", NamedKey::kReturn},
    {"return", NamedKey::kReturn},
    {"esc", NamedKey::kEscape},
    {"escape", NamedKey::kEscape},
    {"tab", NamedKey::kTab},
    {"backspace", NamedKey::kBackspace},
    {"del", NamedKey::kDelete},
    {"delete", NamedKey::kDelete},
    {"space", NamedKey::kSpace},
    {"insert", NamedKey::kInsert},
    {"up", NamedKey::kUp},
    {"down", NamedKey::kDown},
    {"left", NamedKey::kLeft},
    {"right", NamedKey::kRight},
    {"home", NamedKey::kHome},
    {"end", NamedKey::kEnd},
    {"pageup", NamedKey::kPageUp},
    {"page_up", NamedKey::kPageUp},
    {"pagedown", NamedKey::kPageDown},
    {"page_down", NamedKey::kPageDown},
};

// "f1" to "f12" (in lower case), with any leading zeros before the number.
std::optional<Key> function_key(std::string_view name) {
  if (name.size() < 2 || name.front() != 'f') return std::nullopt;
  std::string_view digits = name.substr(1);
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  if (digits.size() > 2) return std::nullopt;
  int number = 0;
  for (char c : digits) number = number * 10 + (c - '0');
  if (number < 1 || number > 12) return std::nullopt;
  return Key::of(static_cast<NamedKey>(static_cast<int>(NamedKey::kF1) + number - 1));
}

}  // namespace

std::optional<Key> key_named(std::string_view name) {
  auto one_character = [](std::string_view text) -> std::optional<char32_t> {
    auto first = base::text::next_code_point(text);
    return first && text.empty() ? first : std::nullopt;
  };
  if (auto character = one_character(name)) return Key::of_character(*character);
  // A name as a user or a model writes it ("Ctrl ", " c"); a lone blank is
  // the space character above.
  const std::string_view trimmed = base::text::trim(name);
  if (auto character = one_character(trimmed)) return Key::of_character(*character);
  const std::string lower = base::text::lower(trimmed);
  for (const auto& [word, key] : kNames)
    if (lower == word) return Key::of(key);
  return function_key(lower);
}

std::optional<Key> modifier_named(std::string_view name) {
  auto key = key_named(name);
  if (key && is_modifier(*key)) return key;
  return std::nullopt;
}

std::optional<Key> chord_key_named(std::string_view name, bool command_held) {
  auto key = key_named(name);
  if (!key || !key->is_character || !command_held) return key;
  // Shortcuts are written with capitals ("Ctrl+C") and spell Shift out when
  // they mean it: held with a command modifier a letter names its key.
  if (key->character >= U'A' && key->character <= U'Z')
    return Key::of_character(key->character - U'A' + U'a');
  return key;
}

bool is_modifier(const Key& key) {
  return !key.is_character && (key.named == NamedKey::kControl || key.named == NamedKey::kAlt ||
                               key.named == NamedKey::kShift || key.named == NamedKey::kSuper);
}

}  // namespace keys
