#include "control/safety.h"

#include <fmt/format.h>
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "base/text.h"

namespace control::safety {
namespace {

std::u32string decode(std::string_view text) {
  std::u32string out;
  while (!text.empty()) {
    if (auto c = base::text::next_code_point(text)) {
      out.push_back(*c);
    } else {
      out.push_back(U'\uFFFD');
      text.remove_prefix(1);
    }
  }
  return out;
}

std::string encode(std::u32string_view text) {
  std::string out;
  for (char32_t c : text) {
    utf8proc_uint8_t bytes[4];
    auto length = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), bytes);
    out.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
  }
  return out;
}

std::string trim(std::string_view text) {
  std::u32string chars = decode(text);
  auto first = std::find_if_not(chars.begin(), chars.end(), base::text::is_white_space);
  auto last = std::find_if_not(chars.rbegin(), chars.rend(), base::text::is_white_space).base();
  if (first >= last) return "";
  return encode(std::u32string_view(&*first, static_cast<std::size_t>(last - first)));
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::optional<Modifier> modifier_named(std::string_view word) {
  if (word == "ctrl" || word == "control") return Modifier::Control;
  if (word == "alt") return Modifier::Alt;
  if (word == "shift") return Modifier::Shift;
  if (word == "cmd" || word == "meta" || word == "super" || word == "win" || word == "windows")
    return Modifier::Meta;
  return std::nullopt;
}

std::optional<Key> key_named(std::string_view word) {
  using K = Key::Kind;
  static constexpr std::array<std::pair<std::string_view, K>, 19> kNames = {{
      {"enter", K::Enter},
      {"return", K::Enter},
      {"esc", K::Escape},
      {"escape", K::Escape},
      {"tab", K::Tab},
      {"backspace", K::Backspace},
      {"del", K::Delete},
      {"delete", K::Delete},
      {"space", K::Space},
      {"up", K::Up},
      {"down", K::Down},
      {"left", K::Left},
      {"right", K::Right},
      {"home", K::Home},
      {"end", K::End},
      {"pageup", K::PageUp},
      {"page_up", K::PageUp},
      {"pagedown", K::PageDown},
      {"page_down", K::PageDown},
  }};
  if (word.empty()) return std::nullopt;
  for (const auto& [name, kind] : kNames)
    if (name == word) return Key::named(kind);
  std::u32string chars = decode(word);
  if (chars.size() == 1) return Key::of_char(chars.front());
  if (word.size() >= 2 && word.front() == 'f' &&
      std::all_of(word.begin() + 1, word.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    std::string_view digits = word.substr(1);
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    if (digits.size() <= 2) {
      int number = 0;
      for (char c : digits) number = number * 10 + (c - '0');
      if (number >= 1 && number <= 12) return Key::function(number);
    }
  }
  return std::nullopt;
}

std::string lower(std::string_view text) {
  std::u32string chars = decode(text);
  for (char32_t& c : chars)
    c = static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
  return encode(chars);
}

}  // namespace

bool Chord::has(Modifier modifier) const {
  return std::find(modifiers.begin(), modifiers.end(), modifier) != modifiers.end();
}

Result<Chord> parse_keys(std::string_view text) {
  std::vector<std::string> tokens;
  if (text == "+") {
    tokens.emplace_back("+");
  } else {
    std::size_t start = 0;
    while (true) {
      std::size_t plus = text.find('+', start);
      tokens.push_back(
          trim(text.substr(start, plus == std::string_view::npos ? text.npos : plus - start)));
      if (plus == std::string_view::npos) break;
      start = plus + 1;
    }
  }
  Chord chord;
  for (const std::string& token : tokens) {
    std::string word = lower(token);
    if (auto modifier = modifier_named(word)) {
      if (!chord.has(*modifier)) chord.modifiers.push_back(*modifier);
      continue;
    }
    auto key = key_named(word);
    if (!key) return fail(fmt::format("`{}` is not a key I know.", token));
    if (chord.key) return fail("Press one key at a time, with any modifiers.");
    chord.key = key;
  }
  return chord;
}

std::optional<std::string> risky_keys(const Chord& chord) {
  // A lone Super opens the launcher or activities search of most desktops.
  if (!chord.key)
    return chord.has(Modifier::Meta)
               ? std::optional<std::string>("Open a launcher, which can start programs")
               : std::nullopt;
  using K = Key::Kind;
  const Key& key = *chord.key;
  const bool control = chord.has(Modifier::Control), alt = chord.has(Modifier::Alt),
             super = chord.has(Modifier::Meta);
  // The chords X servers and Linux desktops keep for themselves.
  if (control && alt && key.kind == K::Backspace)
    return "End the whole desktop session with Ctrl+Alt+Backspace";
  if (control && alt && key.kind == K::Delete)
    return "Log out, restart or shut down with Ctrl+Alt+Delete";
  if (control && alt && key.kind == K::F)
    return fmt::format("Switch to another console with Ctrl+Alt+F{}", key.number);
  if (alt && key.kind == K::F && key.number == 4)
    return "Close a window or quit an app with Alt+F4";
  if (alt && key.kind == K::F && key.number == 2)
    return "Open a run dialog, which can start programs";
  if (super && key == Key::of_char(U'l')) return "Lock the screen with Super+L";
  // Quitting, killing, deleting and launching.
  if (super && key == Key::of_char(U'q')) return "Quit an app, lock or log out with Super+Q";
  if (super && alt && key.kind == K::Escape) return "Force an app to quit";
  if (super && key.kind == K::Backspace) return "Delete files or text with Super+Backspace";
  if (key.kind == K::Delete) return "Press Delete";
  if (super && key.kind == K::Space) return "Open a launcher, which can start programs";
  return std::nullopt;
}

namespace {

enum class Place { kTerminal, kLauncher };

// WM_CLASS names as the programs set them, compared without case with a
// window's class and then its instance: GTK programs take their executable's
// name, Qt programs their application name, and some use a reverse-domain
// name or a server process of their own.
constexpr std::array<std::pair<std::string_view, Place>, 41> kCommandPlaces = {{
    {"xterm", Place::kTerminal},
    {"uxterm", Place::kTerminal},      // xterm in UTF-8
    {"koi8rxterm", Place::kTerminal},  // xterm in KOI8-R
    {"gnome-terminal", Place::kTerminal},
    {"gnome-terminal-server", Place::kTerminal},
    {"konsole", Place::kTerminal},
    {"xfce4-terminal", Place::kTerminal},
    {"alacritty", Place::kTerminal},
    {"kitty", Place::kTerminal},
    {"tilix", Place::kTerminal},
    {"terminator", Place::kTerminal},
    {"urxvt", Place::kTerminal},
    {"rxvt", Place::kTerminal},
    {"foot", Place::kTerminal},
    {"footclient", Place::kTerminal},
    {"wezterm", Place::kTerminal},
    {"org.wezfurlong.wezterm", Place::kTerminal},
    {"mate-terminal", Place::kTerminal},
    {"lxterminal", Place::kTerminal},
    {"qterminal", Place::kTerminal},
    {"kgx", Place::kTerminal},  // GNOME Console
    {"com.mitchellh.ghostty", Place::kTerminal},
    {"dev.warp.warp", Place::kTerminal},
    {"tabby", Place::kTerminal},
    {"st-256color", Place::kTerminal},  // st names its class after its terminal type
    {"guake", Place::kTerminal},
    {"tilda", Place::kTerminal},
    {"yakuake", Place::kTerminal},
    {"terminology", Place::kTerminal},
    {"sakura", Place::kTerminal},
    {"cool-retro-term", Place::kTerminal},
    {"krunner", Place::kLauncher},
    {"rofi", Place::kLauncher},
    {"ulauncher", Place::kLauncher},
    {"albert", Place::kLauncher},
    {"xfce4-appfinder", Place::kLauncher},
    {"xfrun4", Place::kLauncher},
    {"dmenu", Place::kLauncher},
    {"lxqt-runner", Place::kLauncher},
    {"synapse", Place::kLauncher},
    {"kupfer.py", Place::kLauncher},  // started as a Python script
}};

std::optional<Place> place_of(std::string_view klass) {
  if (klass.empty()) return std::nullopt;
  for (const auto& [name, place] : kCommandPlaces)
    if (equal_ignoring_ascii_case(klass, name)) return place;
  return std::nullopt;
}

}  // namespace

bool is_launcher_class(std::string_view klass) { return place_of(klass) == Place::kLauncher; }

std::optional<std::string> command_place(const Window& window) {
  // The class first; the instance too, since a program started under
  // another name keeps its instance (uxterm and koi8rxterm are xterm with
  // the classes UXTerm and KOI8RXTerm).
  auto place = place_of(window.klass);
  if (!place) place = place_of(window.instance);
  if (!place) return std::nullopt;
  return *place == Place::kTerminal ? "a terminal" : "a search box that starts programs";
}

}  // namespace control::safety
