#include "control/actions.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "sensing/desk_limits.h"

namespace control::engine {
namespace {

using Json = nlohmann::json;

const Json& member(const Json& args, std::string_view key) {
  static const Json kNull;
  if (!args.is_object()) return kNull;
  auto found = args.find(key);
  return found == args.end() ? kNull : *found;
}

// Rounds half away from zero and clamps into the signed 64-bit range.
std::int64_t round_to_i64(double value) {
  if (std::isnan(value)) return 0;
  double rounded = std::round(value);
  if (rounded >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (rounded <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(rounded);
}

Result<std::int64_t> number(const Json& args, std::string_view key) {
  const Json& value = member(args, key);
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(u);
    return std::numeric_limits<std::int64_t>::max();
  }
  if (value.is_number()) return round_to_i64(value.get<double>());
  return fail(fmt::format("`{}` must be a number.", key));
}

std::string normalise_line_breaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') out.push_back('\n'), ++i;
      continue;
    }
    if (c == '\0') continue;
    out.push_back(c);
  }
  return out;
}

Result<Action> parse_click(const Json& args) {
  Click click;
  click.x = TRY(number(args, "x"));
  click.y = TRY(number(args, "y"));
  const Json& button = member(args, "button");
  if (button.is_string()) {
    const auto& name = button.get_ref<const std::string&>();
    if (name == "left") {
      click.button = Button::Left;
    } else if (name == "right") {
      click.button = Button::Right;
    } else if (name == "middle") {
      click.button = Button::Middle;
    } else {
      return fail(fmt::format("There is no `{}` button.", name));
    }
  }
  click.count =
      static_cast<std::uint32_t>(desk_limits::amount(desk_limits::kClicks, member(args, "count")));
  return Action{click};
}

Result<Action> parse_scroll(const Json& args) {
  const std::int32_t amount =
      desk_limits::amount(desk_limits::kScrollNotches, member(args, "amount"));
  Scroll scroll;
  const Json& direction = member(args, "direction");
  // Both arms string_view: with a std::string arm the result would be a
  // temporary string, gone before the view is read.
  std::string_view name =
      direction.is_string() ? std::string_view(direction.get_ref<const std::string&>()) : "";
  if (name == "up") {
    scroll.vertical = -amount;
  } else if (name == "down") {
    scroll.vertical = amount;
  } else if (name == "left") {
    scroll.horizontal = -amount;
  } else if (name == "right") {
    scroll.horizontal = amount;
  } else {
    return fail("`direction` must be up, down, left or right.");
  }
  scroll.x = TRY(number(args, "x"));
  scroll.y = TRY(number(args, "y"));
  return Action{scroll};
}

Result<Action> parse_type(const Json& args) {
  const Json& text = member(args, "text");
  if (!text.is_string() || text.get_ref<const std::string&>().empty())
    return fail("`text` is missing.");
  const auto& given = text.get_ref<const std::string&>();
  TRY_STATUS(desk_limits::typing_allowed(given));
  return Action{Type{normalise_line_breaks(given)}};
}

Result<Action> parse_key(const Json& args) {
  const Json& keys = member(args, "keys");
  if (!keys.is_string() || keys.get_ref<const std::string&>().empty())
    return fail("`keys` is missing.");
  const auto& text = keys.get_ref<const std::string&>();
  safety::Chord chord = TRY(safety::parse_keys(text));
  return Action{Key{std::move(chord.modifiers), chord.key, text}};
}

}  // namespace

Result<Action> Action::parse(std::string_view name, const nlohmann::json& args) {
  if (name == "click") return parse_click(args);
  if (name == "move") {
    Move move;
    move.x = TRY(number(args, "x"));
    move.y = TRY(number(args, "y"));
    return Action{move};
  }
  if (name == "drag") {
    Drag drag;
    drag.from_x = TRY(number(args, "from_x"));
    drag.from_y = TRY(number(args, "from_y"));
    drag.to_x = TRY(number(args, "to_x"));
    drag.to_y = TRY(number(args, "to_y"));
    return Action{drag};
  }
  if (name == "scroll") return parse_scroll(args);
  if (name == "type") return parse_type(args);
  if (name == "key") return parse_key(args);
  if (name == "wait") {
    const Json& seconds = member(args, "seconds");
    double value = seconds.is_number() ? seconds.get<double>() : 1.0;
    if (std::isnan(value)) value = 1.0;
    return Action{Wait{std::clamp(value, 0.1, 10.0)}};
  }
  return fail(fmt::format("There is no `{}` tool.", name));
}

std::string Action::describe(const Action& action) {
  struct Label {
    std::string operator()(const Click& click) const {
      if (click.button == Button::Right) return "Right-click";
      if (click.count == 2) return "Double-click";
      return "Click";
    }
    std::string operator()(const Move&) const { return "Move the pointer"; }
    std::string operator()(const Drag&) const { return "Drag"; }
    std::string operator()(const Scroll&) const { return "Scroll"; }
    std::string operator()(const Type& type) const { return "Type: " + type.text; }
    std::string operator()(const Key& key) const { return "Press " + key.keys; }
    std::string operator()(const Wait&) const { return "Wait"; }
  };
  return std::visit(Label{}, action.value);
}

std::pair<std::uint32_t, std::uint32_t> screenshot_size(std::uint32_t width, std::uint32_t height) {
  const double w = width, h = height;
  double factor = 1568.0 / std::max(w, h);
  double area = std::sqrt(1150000.0 / (w * h));
  if (!std::isnan(area)) factor = std::min(factor, area);
  factor = std::min(factor, 1.0);
  auto side = [&](double v) {
    double scaled = std::floor(v * factor);
    if (!(scaled >= 1)) return std::uint32_t{1};
    return static_cast<std::uint32_t>(scaled);
  };
  return {side(w), side(h)};
}

Result<platform::Point> Monitor::to_screen(std::int64_t sx, std::int64_t sy) const {
  auto [sw, sh] = screenshot_size();
  if (sx < 0 || sy < 0 || sx >= static_cast<std::int64_t>(sw) ||
      sy >= static_cast<std::int64_t>(sh))
    return fail(fmt::format("({}, {}) is outside the {}x{} screenshot.", sx, sy, sw, sh));
  auto axis = [](std::int64_t v, std::uint32_t size, std::uint32_t shot, std::int32_t origin) {
    double mapped = std::floor((static_cast<double>(v) + 0.5) * size / shot);
    mapped = std::clamp(mapped, 0.0, size > 0 ? size - 1.0 : 0.0);
    double screen = origin + mapped;
    screen = std::clamp(screen, -2147483648.0, 2147483647.0);
    return static_cast<std::int32_t>(screen);
  };
  return platform::Point{axis(sx, width, sw, x), axis(sy, height, sh, y)};
}

Reply Reply::say(std::string text) {
  Reply reply;
  reply.content.push_back(Json{{"type", "text"}, {"text", std::move(text)}});
  return reply;
}

Reply Reply::error(std::string text) {
  Reply reply = say(std::move(text));
  reply.is_error = true;
  return reply;
}

Reply Reply::image(std::string jpeg_base64, std::string text) {
  Reply reply;
  reply.content.push_back(
      Json{{"type", "image"}, {"mimeType", "image/jpeg"}, {"data", std::move(jpeg_base64)}});
  reply.content.push_back(Json{{"type", "text"}, {"text", std::move(text)}});
  return reply;
}

std::string Reply::text() const {
  for (auto it = content.rbegin(); it != content.rend(); ++it)
    if (it->value("type", "") == "text") return it->value("text", "");
  return "";
}

}  // namespace control::engine
