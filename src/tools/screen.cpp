// The screen tools: the screenshot, the last captured selection, the
// pointer's position and the window that has the keyboard, and the mapping
// of the model's screenshot pixels back to the desktop.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <tuple>

#include "control/state.h"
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

namespace {

// The display the screenshot tool captures (the one holding (0, 0)), its
// size in physical pixels, and the size of its screenshots.
struct Shot {
  std::uint32_t pixel_width = 0, pixel_height = 0;
  std::uint32_t width = 0, height = 0;
};
Result<Shot> main_shot() {
  auto displays = platform::current()->screen->displays();
  if (!displays || displays->empty()) return fail("There is no display to point at.");
  platform::DisplayInfo main = displays->front();
  for (const auto& display : *displays)
    if (display.x <= 0 && display.y <= 0 && display.x + display.width > 0 &&
        display.y + display.height > 0) {
      main = display;
      break;
    }
  const double scale = main.scale > 0 ? main.scale : 1.0;
  Shot shot;
  shot.pixel_width = static_cast<std::uint32_t>(std::lround(main.width * scale));
  shot.pixel_height = static_cast<std::uint32_t>(std::lround(main.height * scale));
  std::tie(shot.width, shot.height) = context::screenshot_size(shot.pixel_width, shot.pixel_height);
  if (shot.width == 0 || shot.height == 0) return fail("There is no display to point at.");
  return shot;
}

}  // namespace

// Where the pointer is, in the screenshot's pixels; a pointer that cannot
// be read, or lies off the display the screenshots show, is a failure
// rather than a made-up (0, 0).
ToolResult get_cursor_position() {
  const Shot shot = TRY(main_shot());
  auto source = TRY(platform::current()->pointer->open_source());
  auto at = source->read();
  if (!at) return fail("The pointer's position could not be read.");
  if (at->x < 0 || at->y < 0 || static_cast<std::uint32_t>(at->x) >= shot.pixel_width ||
      static_cast<std::uint32_t>(at->y) >= shot.pixel_height)
    return fail("The pointer is not on the display the screenshots show.");
  auto map = [](std::int32_t value, std::uint32_t from, std::uint32_t to) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(value) * to / from);
  };
  return Json{{"x", map(at->x, shot.pixel_width, shot.width)},
              {"y", map(at->y, shot.pixel_height, shot.height)}};
}

// The window that has the keyboard: the active one, or, while our own
// overlay has it, the window the overlay was summoned over. None that can
// be told is a failure, so the model never goes on as though it knew.
ToolResult get_active_window() {
  auto windows = platform::current()->windows;
  std::optional<platform::OnScreen> window = windows->active_window();
  if (window && window->pid == ::getpid()) {
    window.reset();
    const std::int64_t target = control::TARGET.load();
    for (const auto& entry : windows->on_screen())
      if (target != 0 && entry.number == target) window = entry;
  }
  if (!window) return fail("No window has the keyboard that can be told.");
  return Json{{"title", window->name}, {"app", window->app_class}};
}

ToolResult get_selected_text() { return Json{{result_keys::kText, context::last_selection()}}; }

Result<platform::Point> to_desktop(std::int64_t x, std::int64_t y) {
  const Shot shot = TRY(main_shot());
  // A point the screenshot does not hold would act on nothing the model saw
  // (or on another display); it is refused, never wrapped or clamped.
  if (x < 0 || y < 0 || x >= static_cast<std::int64_t>(shot.width) ||
      y >= static_cast<std::int64_t>(shot.height))
    return fail(fmt::format("({}, {}) is outside the {}x{} screenshot, so nothing was done.", x, y,
                            shot.width, shot.height));
  auto map = [](std::int64_t value, std::uint32_t from, std::uint32_t to) {
    if (from == to) return static_cast<std::int32_t>(value);
    double mapped = std::round(static_cast<double>(value) * to / from);
    return static_cast<std::int32_t>(std::clamp(mapped, 0.0, to > 0 ? to - 1.0 : 0.0));
  };
  return platform::Point{map(x, shot.width, shot.pixel_width),
                         map(y, shot.height, shot.pixel_height)};
}

}  // namespace tools::screen
