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

}  // namespace shell
