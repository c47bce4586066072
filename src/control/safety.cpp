#include "control/safety.h"

#include <fmt/format.h>
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "base/text.h"
#include "sensing/key_names.h"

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

// The chord's names for the desktop layer's keys, both ways.
constexpr std::pair<Modifier, platform::NamedKey> kModifierKeys[] = {
    {Modifier::Control, platform::NamedKey::kControl},
    {Modifier::Alt, platform::NamedKey::kAlt},
    {Modifier::Shift, platform::NamedKey::kShift},
    {Modifier::Meta, platform::NamedKey::kSuper},
};
constexpr std::pair<Key::Kind, platform::NamedKey> kNamedKeys[] = {
    {Key::Kind::Enter, platform::NamedKey::kReturn},
    {Key::Kind::Escape, platform::NamedKey::kEscape},
    {Key::Kind::Tab, platform::NamedKey::kTab},
    {Key::Kind::Backspace, platform::NamedKey::kBackspace},
    {Key::Kind::Delete, platform::NamedKey::kDelete},
    {Key::Kind::Space, platform::NamedKey::kSpace},
    {Key::Kind::Insert, platform::NamedKey::kInsert},
    {Key::Kind::Up, platform::NamedKey::kUp},
    {Key::Kind::Down, platform::NamedKey::kDown},
    {Key::Kind::Left, platform::NamedKey::kLeft},
    {Key::Kind::Right, platform::NamedKey::kRight},
    {Key::Kind::Home, platform::NamedKey::kHome},
    {Key::Kind::End, platform::NamedKey::kEnd},
    {Key::Kind::PageUp, platform::NamedKey::kPageUp},
    {Key::Kind::PageDown, platform::NamedKey::kPageDown},
};

std::optional<Modifier> modifier_of(const platform::Key& key) {
  if (key.is_character) return std::nullopt;
  for (const auto& [modifier, named] : kModifierKeys)
    if (key.named == named) return modifier;
  return std::nullopt;
}

Key chord_key_of(const platform::Key& key) {
  if (key.is_character) return Key::of_char(key.character);
  for (const auto& [kind, named] : kNamedKeys)
    if (key.named == named) return Key::named(kind);
  return Key::function(static_cast<int>(key.named) - static_cast<int>(platform::NamedKey::kF1) + 1);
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
  std::optional<std::string> key_token;
  for (const std::string& token : tokens) {
    auto named = keys::key_named(token);
    if (!named) return fail(fmt::format("`{}` is not a key I know.", token));
    if (auto modifier = modifier_of(*named)) {
      if (!chord.has(*modifier)) chord.modifiers.push_back(*modifier);
      continue;
    }
    if (key_token) return fail("Press one key at a time, with any modifiers.");
    key_token = token;
  }
  // The key is read once every modifier is known: a letter held with a
  // command modifier names its key, alone it is the character itself.
  if (key_token) {
    const bool command_held = std::any_of(
        chord.modifiers.begin(), chord.modifiers.end(),
        [](Modifier modifier) { return platform::is_command_modifier(input_key(modifier)); });
    if (auto named = keys::chord_key_named(*key_token, command_held))
      chord.key = chord_key_of(*named);
  }
  return chord;
}

platform::Key input_key(Modifier modifier) {
  for (const auto& [each, named] : kModifierKeys)
    if (each == modifier) return platform::Key::of(named);
  return platform::Key::of(platform::NamedKey::kControl);
}

platform::Key input_key(const Key& key) {
  if (key.kind == Key::Kind::Char) return platform::Key::of_character(key.character);
  if (key.kind == Key::Kind::F)
    return platform::Key::of(static_cast<platform::NamedKey>(
        static_cast<int>(platform::NamedKey::kF1) + std::clamp(key.number, 1, 12) - 1));
  for (const auto& [kind, named] : kNamedKeys)
    if (kind == key.kind) return platform::Key::of(named);
  return platform::Key::of(platform::NamedKey::kSpace);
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
  // Quitting, killing, deleting and launching. A command key ("cmd+q") is
  // Control here, so the quit and force-quit chords are asked about with
  // Control as with Super.
  if (super && key == Key::of_char(U'q')) return "Quit an app, lock or log out with Super+Q";
  if (control && key == Key::of_char(U'q')) return "Quit an app with Ctrl+Q";
  if ((super || control) && alt && key.kind == K::Escape) return "Force an app to quit";
  if (super && key.kind == K::Backspace) return "Delete files or text with Super+Backspace";
  if (key.kind == K::Delete) return "Press Delete";
  if (super && key.kind == K::Space) return "Open a launcher, which can start programs";
  return std::nullopt;
}

namespace {

enum class Place { kTerminal, kLauncher, kOtherHost, kForwarded, kMaybeTerminal };

// WM_CLASS names as the programs set them, compared without case with a
// window's class and then its instance: GTK programs take their executable's
// name, Qt programs their application name, and some use a reverse-domain
// name or a server process of their own.
// The same names serve for the executables that run in a window, with the
// executables' own names where they differ from the class.
constexpr std::array<std::pair<std::string_view, Place>, 51> kCommandPlaces = {{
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
    {"st", Place::kTerminal},
    {"urxvtd", Place::kTerminal},  // rxvt-unicode's server, which holds urxvtc's windows
    {"wezterm-gui", Place::kTerminal},
    {"ghostty", Place::kTerminal},
    {"warp-terminal", Place::kTerminal},
    {"mate-terminal.wrapper", Place::kTerminal},
    {"x-terminal-emulator", Place::kTerminal},
    {"pterm", Place::kTerminal},   // PuTTY's terminal
    {"stterm", Place::kTerminal},  // st as Debian names it
    {"mlterm", Place::kTerminal},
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

// Programs that carry other programs' X connections: a window whose client
// is one of them may show anything of the machine at the other end.
constexpr std::string_view kForwarders[] = {
    "ssh",        // OpenSSH's client (ssh -X, ssh -Y)
    "dbclient",   // Dropbear's client
    "socat",      // relays of the X socket
    "nc",         // netcat as Debian names it
    "ncat",       // Nmap's netcat
    "netcat",     // netcat by its own name
    "xpra",       // a Python script, named beside its interpreter
    "nxproxy",    // NX's proxy
    "nxagent",    // NX's and X2Go's agent
    "x2goagent",  // X2Go's agent under its own name
    "waypipe",    // Wayland's forwarder
};

std::optional<Place> place_of(std::string_view klass) {
  if (klass.empty()) return std::nullopt;
  for (const auto& [name, place] : kCommandPlaces)
    if (equal_ignoring_ascii_case(klass, name)) return place;
  return std::nullopt;
}

bool is_forwarder(std::string_view program) {
  return std::any_of(std::begin(kForwarders), std::end(kForwarders), [&](std::string_view each) {
    return equal_ignoring_ascii_case(program, each);
  });
}

// The one rule for where typed text can run commands.
std::optional<Place> window_place(const Window& window) {
  using Reach = platform::WindowProcesses::Reach;
  const platform::WindowProcesses& processes = window.processes;
  // What it is first: a process that holds a pseudo-terminal reads what is
  // typed as commands whatever its names (pterm, a terminal widget in an
  // editor, an xterm started as anything). Then what runs in it by name,
  // then its class, and its instance too, since a program started under
  // another name keeps its instance (uxterm and koi8rxterm are xterm with
  // the classes UXTerm and KOI8RXTerm).
  if (processes.pseudo_terminal) return Place::kTerminal;
  for (const auto* programs : {&processes.client, &processes.under})
    for (const std::string& program : *programs)
      if (place_of(program) == Place::kTerminal) return Place::kTerminal;
  auto place = place_of(window.klass);
  if (!place) place = place_of(window.instance);
  if (place) return place;
  if (window.number == 0 || window.own) return std::nullopt;
  // A client of another machine, or one whose connection a forwarder
  // carries, may be a terminal there; so may a process that cannot be read.
  if (processes.reach == Reach::kOtherHost) return Place::kOtherHost;
  if (processes.reach != Reach::kRead) return Place::kMaybeTerminal;
  if (std::any_of(processes.client.begin(), processes.client.end(), is_forwarder))
    return Place::kForwarded;
  return std::nullopt;
}

}  // namespace

bool is_launcher_class(std::string_view klass) { return place_of(klass) == Place::kLauncher; }

std::optional<std::string> command_place(const Window& window) {
  auto place = window_place(window);
  if (!place) return std::nullopt;
  switch (*place) {
    case Place::kTerminal:
      return "a terminal";
    case Place::kLauncher:
      return "a search box that starts programs";
    case Place::kOtherHost:
      return "a window of another computer, which may be a terminal";
    case Place::kForwarded:
      return "a window forwarded from elsewhere, which may be a terminal";
    case Place::kMaybeTerminal:
      return "a window whose program cannot be told, which may be a terminal";
  }
  return std::nullopt;
}

bool may_be_terminal(const Window& window) {
  auto place = window_place(window);
  return place && place != Place::kLauncher;
}

}  // namespace control::safety
