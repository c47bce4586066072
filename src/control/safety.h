// Act mode's judgement of keys and windows: the key text of the `key` tool
// read into modifiers and at most one key, the chords that can quit, kill,
// lock or start programs, and the windows where typed text can start
// programs (terminals and launchers). Pure functions over values; any thread
// may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/types.h"

namespace control::safety {

// A window as Act mode's checks see it.
struct Window {
  std::string klass{};      // the application's identifier (WM_CLASS class)
  std::string instance{};   // the WM_CLASS instance ("xterm" for uxterm, whose class is UXTerm)
  std::string title{};      // the window title
  std::int64_t number = 0;  // the window id, or the negated pid of a windowless application
  bool own = false;         // it belongs to this program
  // What runs in it, as far as this machine can tell.
  platform::WindowProcesses processes{};
  bool operator==(const Window&) const = default;
};

// Modifiers in their fixed order; Meta is the Super (Windows) key.
enum class Modifier { Control, Alt, Shift, Meta };

// One key of a chord.
struct Key {
  enum class Kind {
    Char,  // `character`
    Enter,
    Escape,
    Tab,
    Backspace,
    Delete,
    Space,
    Insert,
    Up,
    Down,
    Left,
    Right,
    Home,
    End,
    PageUp,
    PageDown,
    F,  // function key `number`, 1 to 12
  };
  Kind kind = Kind::Enter;
  char32_t character = 0;  // lower-cased, for Char
  int number = 0;          // for F

  static Key named(Kind kind) { return Key{.kind = kind}; }
  static Key of_char(char32_t c) { return Key{.kind = Kind::Char, .character = c}; }
  static Key function(int n) { return Key{.kind = Kind::F, .number = n}; }
  bool operator==(const Key&) const = default;
};

// Modifiers (each once, in the order first named) and an optional key; a
// chord of modifiers alone is valid.
struct Chord {
  std::vector<Modifier> modifiers{};
  std::optional<Key> key{};
  bool has(Modifier modifier) const;
  bool operator==(const Chord&) const = default;
};

// Reads "ctrl+shift+t", "pagedown", "+" ... with the key names the agent's
// key press knows too. Fails with "Press one key at a time, with any
// modifiers." or "`{token}` is not a key I know.".
Result<Chord> parse_keys(std::string_view text);

// The desktop layer's key for a modifier or a key of a chord.
platform::Key input_key(Modifier modifier);
platform::Key input_key(const Key& key);

// Why pressing the chord needs the user's yes, or nothing.
std::optional<std::string> risky_keys(const Chord& chord);

// Where typed text can run commands: "a terminal" for a window whose
// process, or a process under it, holds a pseudo-terminal, or whose program,
// class or instance names a known terminal; "a search box that starts
// programs" for a launcher; and, since any of these may hide there, "a
// window of another computer, which may be a terminal" for a client that
// says it runs elsewhere, "a window forwarded from elsewhere, which may be a
// terminal" for a client reached through a forwarder of X connections (ssh,
// socat, xpra), and "a window whose program cannot be told, which may be a
// terminal" for a process that cannot be read. Nothing for other windows,
// our own, and no window at all.
std::optional<std::string> command_place(const Window& window);

// Whether a window is, or may be, a terminal: command_place's rule, for the
// shake's copy chord and pastes as for Act's questions.
bool may_be_terminal(const Window& window);

// Whether a window class belongs to a launcher whose search box starts
// programs (the desk uses it to find a launcher's panel).
bool is_launcher_class(std::string_view klass);

}  // namespace control::safety
