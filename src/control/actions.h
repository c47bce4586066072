// The vocabulary of Act mode's screen tools: the actions a tool call names
// (read from its JSON arguments with their defaults and limits), the short
// label shown to the user, the task's display with the mapping from
// screenshot pixels back to the screen, and the MCP content every answer of
// the engine carries. Pure values; any thread may use them.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"
#include "control/safety.h"
#include "platform/types.h"

namespace control::engine {

enum class Button { Left, Right, Middle };

// Coordinates are screenshot pixels until the engine maps them.
struct Click {
  std::int64_t x = 0, y = 0;
  std::uint32_t count = 1;  // 1 to 3
  Button button = Button::Left;
  bool operator==(const Click&) const = default;
};
struct Move {
  std::int64_t x = 0, y = 0;
  bool operator==(const Move&) const = default;
};
// Always with the left button.
struct Drag {
  std::int64_t from_x = 0, from_y = 0, to_x = 0, to_y = 0;
  bool operator==(const Drag&) const = default;
};
// Wheel notches: positive `vertical` scrolls down, positive `horizontal`
// right; one of the two is 0.
struct Scroll {
  std::int64_t x = 0, y = 0;
  std::int32_t vertical = 0, horizontal = 0;
  bool operator==(const Scroll&) const = default;
};
// At most 2000 characters, line breaks normalised to line feeds.
struct Type {
  std::string text;
  bool operator==(const Type&) const = default;
};
struct Key {
  std::vector<safety::Modifier> modifiers;
  std::optional<safety::Key> key;
  std::string keys;  // the key text as given, for the label
  safety::Chord chord() const { return safety::Chord{modifiers, key}; }
  bool operator==(const Key&) const = default;
};
struct Wait {
  double seconds = 1;  // 0.1 to 10
  bool operator==(const Wait&) const = default;
};

struct Action {
  std::variant<Click, Move, Drag, Scroll, Type, Key, Wait> value;

  // The action a tool call names, or the sentence that says what is wrong
  // ("There is no `{}` tool.", "`x` must be a number.", ...). `args` is any
  // JSON value; its members are read by key.
  static Result<Action> parse(std::string_view name, const nlohmann::json& args);
  // The short label for the caption and the risk question ("Double-click",
  // "Type: hello", "Press ctrl+s").
  static std::string describe(const Action& action);

  bool operator==(const Action&) const = default;
};

// The size a screenshot of a display of width by height physical pixels
// is given: the long side at most 1568 pixels and about 1.15 megapixels at
// most, never enlarged.
std::pair<std::uint32_t, std::uint32_t> screenshot_size(std::uint32_t width, std::uint32_t height);

// The display a task works on, in physical pixels of the whole desktop.
struct Monitor {
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;

  std::pair<std::uint32_t, std::uint32_t> screenshot_size() const {
    return engine::screenshot_size(width, height);
  }
  // The screen pixel under a screenshot pixel, or "({}, {}) is outside the
  // {}x{} screenshot.".
  Result<platform::Point> to_screen(std::int64_t x, std::int64_t y) const;
  bool operator==(const Monitor&) const = default;
};

// The content of an MCP tool result: text items {"text","type"} and image
// items {"data","mimeType","type"}, and whether the call failed.
struct Reply {
  nlohmann::json content = nlohmann::json::array();
  bool is_error = false;

  // One text item, not an error.
  static Reply say(std::string text);
  // One text item, an error.
  static Reply error(std::string text);
  // The JPEG (standard base64) and a text, not an error.
  static Reply image(std::string jpeg_base64, std::string text);
  // The text of the last text item ("" when none).
  std::string text() const;
};

}  // namespace control::engine
