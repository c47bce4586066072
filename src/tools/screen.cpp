// The screen tools: the screenshot, the last captured selection, and the two
// fixed answers the model gets for the pointer position and the front window.
#include <cmath>

#include "platform/desktop.h"
#include "sensing/last_capture.h"
#include "sensing/screenshot.h"
#include "tools/groups.h"
#include "tools/result_keys.h"

namespace tools::screen {

using base::json::Json;

ToolResult take_screenshot() {
  auto shot = context::capture_screenshot_for_tool();
  if (!shot) return fail("Failed to capture screenshot. Check display permissions.");
  return Json{
      {result_keys::kImage, std::move(shot->base64)},
      {result_keys::kWidth, shot->width},
      {result_keys::kHeight, shot->height}};
}

ToolResult get_cursor_position() {
  return Json{{"x", 0}, {"y", 0}, {"note", "Cursor position not tracked in real-time"}};
}

ToolResult get_active_window() {
  return Json{{"title", "Unknown"}, {"note", "Active window detection not yet implemented"}};
}

ToolResult get_selected_text() { return Json{{result_keys::kText, context::last_selection()}}; }

platform::Point to_desktop(std::int32_t x, std::int32_t y) {
  auto displays = platform::current()->screen->displays();
  if (!displays || displays->empty()) return {x, y};
  // The screenshot tool captures the display holding (0, 0).
  platform::DisplayInfo main = displays->front();
  for (const auto& display : *displays)
    if (display.x <= 0 && display.y <= 0 && display.x + display.width > 0 &&
        display.y + display.height > 0) {
      main = display;
      break;
    }
  const double scale = main.scale > 0 ? main.scale : 1.0;
  const auto pixel_width = static_cast<std::uint32_t>(std::lround(main.width * scale));
  const auto pixel_height = static_cast<std::uint32_t>(std::lround(main.height * scale));
  if (pixel_width == 0 || pixel_height == 0) return {x, y};
  auto [shot_width, shot_height] = context::screenshot_size(pixel_width, pixel_height);
  if (shot_width == pixel_width && shot_height == pixel_height) return {x, y};
  auto map = [](std::int32_t value, std::uint32_t from, std::uint32_t to) {
    double mapped = std::round(static_cast<double>(value) * to / from);
    return static_cast<std::int32_t>(std::clamp(mapped, -2147483648.0, 2147483647.0));
  };
  return {map(x, shot_width, pixel_width), map(y, shot_height, pixel_height)};
}

}  // namespace tools::screen
