#include "app/window_manager.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "account/account.h"
#include "base/log.h"
#include "base/memory.h"
#include "control/commands.h"
#include "control/desktop.h"
#include "control/state.h"
#include "platform/desktop.h"
#include "shell/windows.h"

namespace app::window_manager {
namespace {

// Offset of the overlay's top-left corner from the pointer.
constexpr std::int64_t kPointerOffsetX = 20;
constexpr std::int64_t kPointerOffsetY = -40;
// Margin kept to the work area's left and top edges.
constexpr std::int64_t kMargin = 8;
// Distance kept from the work area's right edge: the overlay's width plus the
// margin.
constexpr std::int64_t kRightReserve = 448;
// Distance kept from the work area's bottom edge: the tallest overlay the page
// sets (460) plus the margin.
constexpr std::int64_t kBottomReserve = 468;

std::int64_t clamp_axis(std::int64_t value, std::int64_t lower, std::int64_t upper) {
  // When the work area is too small the lower bound wins.
  if (value < lower) return lower;
  return std::min(value, std::max(upper, lower));
}

// Whether the keyboard is on one of our windows (the overlay, when Escape,
// Close or Insert put it away) or on no window at all.
bool keyboard_is_ours_or_nowhere() {
  std::optional<platform::OnScreen> focused = platform::current()->windows->keyboard_focus();
  return !focused || focused->pid == ::getpid();
}

}  // namespace

std::int32_t to_points(double physical, double scale_factor) {
  double points = physical / scale_factor;
  if (std::isnan(points)) return 0;
  points = std::trunc(points);
  if (points >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  if (points <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(points);
}

const shell::Monitor* display_under(std::int64_t x, std::int64_t y,
                                    const std::vector<shell::Monitor>& displays) {
  for (const auto& display : displays)
    if (display.x <= x && x < std::int64_t{display.x} + display.width && display.y <= y &&
        y < std::int64_t{display.y} + display.height)
      return &display;
  return displays.empty() ? nullptr : &displays.front();
}

Point overlay_position(std::int32_t x, std::int32_t y,
                       const std::vector<shell::Monitor>& displays) {
  if (displays.empty())
    return Point{.x = std::int64_t{x} + kPointerOffsetX, .y = std::int64_t{y} + kPointerOffsetY};

  // The pointer comes in physical pixels, like the displays' bounds; the
  // display under it says how many pixels make a point there.
  const shell::Monitor* chosen = display_under(x, y, displays);

  const double scale = chosen->scale_factor;
  Point target{.x = std::int64_t{to_points(x, scale)} + kPointerOffsetX,
               .y = std::int64_t{to_points(y, scale)} + kPointerOffsetY};
  const std::int64_t origin_x = to_points(chosen->work_x, scale),
                     origin_y = to_points(chosen->work_y, scale);
  const std::int64_t width = to_points(chosen->work_width, scale);
  const std::int64_t height = to_points(chosen->work_height, scale);
  target.x = clamp_axis(target.x, origin_x + kMargin, origin_x + width - kRightReserve);
  target.y = clamp_axis(target.y, origin_y + kMargin, origin_y + height - kBottomReserve);
  return target;
}

std::shared_ptr<shell::Window> window_to_show(shell::App& app, std::string_view label) {
  // On the main thread, so two callers that both find it gone make it once.
  return shell::on_main(app, [&]() -> std::shared_ptr<shell::Window> {
    if (auto window = app.window(label)) return window;
    const auto& configured = shell::configured_windows();
    auto spec = std::find_if(configured.begin(), configured.end(),
                             [&](const shell::WindowSpec& each) { return each.label == label; });
    if (spec == configured.end()) return nullptr;
    auto made = app.create_window(*spec);
    if (!made) {
      base::log::line("[Tarvik]", "the {} window was gone and could not be made again: {}", label,
                      made.error());
      return nullptr;
    }
    base::log::line("[Tarvik]", "the {} window was gone: made again", label);
    return *made;
  });
}

Going going_of(std::string_view label) {
  if (label == "overlay") return Going::kHideOverlay;
  if (label == "settings") return Going::kHideSettings;
  if (label == "welcome" || label == "main") return Going::kHide;
  if (label == "controlbar" || label == "hud") return Going::kStopTask;
  // The start-up notice, and any window made for a moment: it may close.
  return Going::kClose;
}

void on_close_request(shell::App& app, control::ControlState& control,
                      shell::CloseRequest& request) {
  const Going going = going_of(request.label);
  if (going == Going::kClose) return;
  if (going == Going::kStopTask) {
    // The task's own end takes its windows down; a window left without a
    // task (it ended as the request came) goes now.
    if (auto task = control.current()) {
      request.prevent = true;
      (void)control::commands::control_stop(task);
    }
    return;
  }
  request.prevent = true;
  switch (going) {
    case Going::kHideOverlay:
      hide_overlay(app);
      return;
    case Going::kHideSettings:
      hide_settings(app);
      return;
    default:
      if (auto window = app.window(request.label)) (void)window->hide();
      return;
  }
}

void show_overlay(shell::App& app, std::int32_t x, std::int32_t y) {
  auto overlay = window_to_show(app, "overlay");
  if (!overlay) return;
  std::vector<shell::Monitor> displays;
  if (auto listed = app.monitors()) displays = std::move(*listed);
  Point position = overlay_position(x, y, displays);
  // Each step is issued even when the one before failed.
  (void)overlay->set_position(static_cast<double>(position.x), static_cast<double>(position.y));
  (void)overlay->show();
  (void)overlay->focus();
}

bool hide_overlay(shell::App& app) {
  // Read before the overlay goes: once it is unmapped, the window manager
  // hands the keyboard to a window of its own choosing.
  const bool keyboard_left_to_us = keyboard_is_ours_or_nowhere();
  if (auto overlay = app.window("overlay")) {
    (void)overlay->set_size(kOverlayWidth, kOverlayRestHeight);
    (void)overlay->hide();
  }
  for (const auto& window : app.windows()) {
    auto visible = window->is_visible();
    if (visible && *visible) return false;
  }
  app.hide_application();
  // Nothing of Tarvik shows: what the last question used is given back once
  // the user has been away a while.
  base::memory::trim_when_quiet();
  // The keyboard goes back to the window the overlay was summoned over, not
  // wherever the window manager's own choice falls; but a click on another
  // window that put the overlay away chose that window, and it stays.
  const std::int64_t target = control::TARGET.load();
  if (target == 0 || !keyboard_left_to_us) return false;
  control::desktop::imp::Desktop().focus(control::safety::Window{.number = target});
  return true;
}

void resize_overlay(shell::App& app, double height) {
  if (auto overlay = app.window("overlay")) (void)overlay->set_size(kOverlayWidth, height);
}

void show_welcome(shell::App& app) {
  auto welcome = window_to_show(app, "welcome");
  if (!welcome) return;
  (void)welcome->show();
  (void)welcome->unminimize();
  (void)welcome->focus();
}

void show_settings(shell::App& app) {
  if (!account::signed_in()) {
    show_welcome(app);
    return;
  }
  auto settings = window_to_show(app, "settings");
  if (!settings) return;
  (void)settings->show();
  (void)settings->focus();
  (void)settings->center();
}

void hide_settings(shell::App& app) {
  if (auto settings = app.window("settings")) (void)settings->hide();
}

void report_reply(shell::App& app, const std::string& text) {
  show_settings(app);
  app.emit_to("settings", "report-reply", shell::Json(text));
}

}  // namespace app::window_manager
