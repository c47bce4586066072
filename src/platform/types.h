// Plain records shared by the desktop layer's services: points, displays,
// images, on-screen windows and keys. Coordinates are in the X server's
// pixels of the whole desktop unless a field says otherwise.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const Point&) const = default;
};

// One display (monitor): origin and size in points of the global desktop
// space, and how many physical pixels make one point.
struct DisplayInfo {
  std::int32_t x = 0, y = 0, width = 0, height = 0;
  float scale = 1.0f;
};

// How the four bytes of a pixel are laid out in memory.
enum class PixelFormat {
  kRgba,  // red, green, blue, alpha
  kBgrx,  // blue, green, red, unused (the X server's 24-bit visuals)
};

// A picture, rows top to bottom with `stride` bytes each, 4 bytes a pixel.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride = 0;
  PixelFormat format = PixelFormat::kRgba;
  std::vector<std::uint8_t> pixels{};
};

// One top-level window on screen, as the window manager lists it.
struct OnScreen {
  double x = 0, y = 0, width = 0, height = 0;  // bounds in points
  std::int64_t number = 0;                     // the X window id
  std::int32_t pid = 0;                        // owner process (_NET_WM_PID), 0 when unknown
  std::string owner;                           // the owning application's name
  std::string name;                            // the window title
  std::int64_t layer = 0;                      // 0 for ordinary windows, above for docks, menus
  double alpha = 1.0;                          // window opacity, 0 to 1
  std::string app_class;                       // WM_CLASS class, e.g. "XTerm"
  std::string app_instance;                    // WM_CLASS instance, e.g. "xterm"
};

// What runs in a window, as far as this machine can tell: the process of
// the X client that made it (the X server's own record) and the processes
// under that one.
struct WindowProcesses {
  enum class Reach {
    kRead,        // its client's process runs here and was read
    kOtherHost,   // its client says it runs on another machine (WM_CLIENT_MACHINE)
    kUnreadable,  // no process is named, or it is another user's, or gone
  };
  Reach reach = Reach::kUnreadable;
  // The client process's program by executable name, with the script's
  // name beside an interpreter's (guake is a Python script).
  std::vector<std::string> client{};
  // The programs of the processes it started that still run.
  std::vector<std::string> under{};
  // It, or a process under it that shows no windows of its own, holds the
  // master side of a pseudo-terminal: what runs there reads typed text as
  // commands (a terminal emulator, or a terminal widget inside an editor).
  bool pseudo_terminal = false;
  bool operator==(const WindowProcesses&) const = default;
};

// The one rule for a point worked out from numbers another program gave
// (an application's extents on the accessibility bus, a window's geometry,
// a position a page or a model sent): the arithmetic is done in 64 bits by
// the caller and the point is clamped into `bounds`, the part of the screen
// the point is meant for, so those numbers never decide where we point
// outside it. Nothing when `bounds` is empty or not finite.
inline std::optional<Point> clamp_into(std::int64_t x, std::int64_t y, const OnScreen& bounds) {
  if (!(bounds.width >= 1 && bounds.height >= 1 && bounds.x > -2147483648.0 &&
        bounds.y > -2147483648.0 && bounds.x + bounds.width < 2147483647.0 &&
        bounds.y + bounds.height < 2147483647.0))
    return std::nullopt;
  const auto left = static_cast<std::int64_t>(bounds.x), top = static_cast<std::int64_t>(bounds.y);
  const auto right = static_cast<std::int64_t>(bounds.x + bounds.width) - 1,
             bottom = static_cast<std::int64_t>(bounds.y + bounds.height) - 1;
  return Point{static_cast<std::int32_t>(std::clamp(x, left, std::max(left, right))),
               static_cast<std::int32_t>(std::clamp(y, top, std::max(top, bottom)))};
}

// Keys the input layer can press: a named key or a character.
enum class NamedKey {
  kControl,
  kAlt,
  kShift,
  kSuper,
  kReturn,
  kEscape,
  kTab,
  kBackspace,
  kDelete,
  kSpace,
  kInsert,
  kUp,
  kDown,
  kLeft,
  kRight,
  kHome,
  kEnd,
  kPageUp,
  kPageDown,
  kF1,  // kF1 + n - 1 is Fn, up to F12
};

struct Key {
  bool is_character = false;
  NamedKey named = NamedKey::kSpace;
  char32_t character = 0;

  static Key of(NamedKey key) { return Key{.is_character = false, .named = key}; }
  static Key of_character(char32_t c) { return Key{.is_character = true, .character = c}; }
  bool operator==(const Key&) const = default;
};

// Whether `key` is a command modifier (Control, Alt or Super). A key pressed
// while one is held is the key of a chord: it goes down by its own key code
// at its base level, with exactly the modifiers the chord names, whatever
// Caps Lock, Num Lock or Shift Lock say (Control+C with Caps Lock on is still
// Control+C, never Control+Shift+C). Any other key press types: a character
// gets the level keys its symbol needs (Shift, AltGr, what makes up for a
// lock). The one rule for the copy and paste chords, the agent's key press
// and Act mode's keys alike.
inline bool is_command_modifier(const Key& key) {
  return !key.is_character && (key.named == NamedKey::kControl || key.named == NamedKey::kAlt ||
                               key.named == NamedKey::kSuper);
}

// How a key is to be pressed, by the rule above.
enum class KeyUse { kTyping, kChord };

// The use of a key pressed with `held` held.
inline KeyUse use_with(const std::vector<Key>& held) {
  return std::any_of(held.begin(), held.end(), is_command_modifier) ? KeyUse::kChord
                                                                    : KeyUse::kTyping;
}

enum class Direction { kPress, kRelease };

enum class MouseButton { kLeft, kRight, kMiddle };

// The two X selections the assistant reads and writes.
enum class Selection { kClipboard, kPrimary };

}  // namespace platform
