#include "shell/windows.h"

namespace shell {

const std::vector<WindowSpec>& configured_windows() {
  static const std::vector<WindowSpec> windows = {
      {.label = "main", .title = "Tarvik", .width = 1, .height = 1, .center = false,
       .transparent = false, .always_on_top = false, .skip_taskbar = true, .shadow = true},
      {.label = "overlay", .title = "Tarvik", .width = 440, .height = 152, .center = false,
       .transparent = true, .always_on_top = true, .skip_taskbar = true, .shadow = false},
      {.label = "welcome", .title = "Welcome to Tarvik", .width = 820, .height = 540, .center = true,
       .transparent = true, .always_on_top = false, .skip_taskbar = false, .shadow = false},
      {.label = "settings", .title = "Tarvik \u2014 Settings", .width = 700, .height = 600,
       .center = true, .transparent = true, .always_on_top = false, .skip_taskbar = false,
       .shadow = false},
  };
  return windows;
}

std::optional<PanelShape> panel_of(std::string_view label) {
  // The theme's large corner radius; the overlay's card sits inside a margin
  // that leaves room for its shadow, the Act control bar's inside a wider
  // one, and the welcome and settings panels fill their windows.
  constexpr double kLarge = 14;
  if (label == "overlay")
    return PanelShape{.top = 4, .right = 6, .bottom = 8, .left = 6, .corner_radius = kLarge};
  if (label == "welcome" || label == "settings") return PanelShape{.corner_radius = kLarge};
  if (label == "controlbar")
    return PanelShape{.top = 10, .right = 10, .bottom = 10, .left = 10, .corner_radius = 16};
  return std::nullopt;
}

}  // namespace shell
