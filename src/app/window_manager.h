// Where and how the overlay, welcome and settings windows appear: the overlay
// beside the pointer, kept inside the work area of the pointer's display; the
// welcome window in front; the settings window centred, but only for a
// signed-in user. Putting the overlay away resets its size and, when nothing
// of ours is left on screen, hands the focus back to the application the user
// was in. How each window goes away when the window manager closes it (Alt+F4,
// a taskbar's Close) is decided here too, so a window the program shows again
// is never lost for the session; one found gone when it is to be shown is made
// again. Other window operations on a missing window do nothing, and window
// failures are ignored. Any thread may call these; the window operations
// themselves run on the main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "shell/app.h"

namespace control {
class ControlState;
}

namespace app::window_manager {

// The overlay's width, and its height at rest, in points.
inline constexpr double kOverlayWidth = 440;
inline constexpr double kOverlayRestHeight = 152;

// A display's rectangle in points.
struct Rect {
  std::int32_t x = 0, y = 0, width = 0, height = 0;
};

// A physical-pixel value in points: divided by the display's own scale
// factor, truncated toward zero, saturated to 32 bits (not-a-number gives 0).
std::int32_t to_points(double physical, double scale_factor);

// The display under a point in physical pixels of the whole desktop, or the
// first display when it is under none; null only when there are none.
const shell::Monitor* display_under(std::int64_t x, std::int64_t y,
                                    const std::vector<shell::Monitor>& displays);

// Where the overlay's top-left corner goes, in points, for a pointer at
// (x, y) in physical pixels of the whole desktop (as the X server reports
// it), given the displays as the shell reports them. The pointer becomes
// points here, once, with the scale factor of the display under it.
struct Point {
  std::int64_t x = 0, y = 0;
};
Point overlay_position(std::int32_t x, std::int32_t y, const std::vector<shell::Monitor>& displays);

// The window `label`; a window of the start (overlay, welcome, settings,
// main) that is gone is made again, hidden, from its configuration. Null for
// another label whose window is gone, or when making it failed (logged).
std::shared_ptr<shell::Window> window_to_show(shell::App& app, std::string_view label);

// What a close request from the window manager does to a window: each goes
// away as it does on its own, and nothing the program shows again is lost.
enum class Going {
  kHideOverlay,   // the overlay: as Escape puts it away, its conversation kept
  kHideSettings,  // Settings: hidden, unsaved edits kept
  kHide,          // the welcome (and the hidden anchor): hidden
  kStopTask,      // the Act windows: the task stops as the bar's Stop does, and they go with it
  kClose,         // the start-up notice and any other: it closes
};
Going going_of(std::string_view label);
// Carries out `going_of` for a close request on the main thread; prevents the
// close of every window that stays. An Act window with no task left closes.
void on_close_request(shell::App& app, control::ControlState& control,
                      shell::CloseRequest& request);

// Places the overlay beside the pointer (physical pixels), shows it and
// focuses it.
void show_overlay(shell::App& app, std::int32_t x, std::int32_t y);
// Resets the overlay to its resting size and hides it; when none of its
// windows is visible any more, hides the application and, when the keyboard
// was on our windows or on none (not on a window the user clicked), gives it
// back to the overlay's target (`control::TARGET`). Answers whether it did.
bool hide_overlay(shell::App& app);
// Sets the overlay to 440 points by `height` points.
void resize_overlay(shell::App& app, double height);
// Shows, restores and focuses the welcome window.
void show_welcome(shell::App& app);
// The settings window for a signed-in user (shown, focused, centred), else
// the welcome window.
void show_settings(shell::App& app);
void hide_settings(shell::App& app);
// Opens the settings as show_settings does, then sends "report-reply" with
// `text` to the settings window (also when the welcome window came instead).
void report_reply(shell::App& app, const std::string& text);

}  // namespace app::window_manager
