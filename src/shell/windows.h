// The four windows that exist from the start, hidden until the core shows
// them: "main" (an invisible 1×1 anchor), "overlay", "welcome", "settings".
#pragma once

#include <vector>

#include "shell/window_setup.h"

namespace shell {

// In creation order: main, overlay, welcome, settings.
const std::vector<WindowSpec>& configured_windows();

}  // namespace shell
