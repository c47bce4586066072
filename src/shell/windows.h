// The four windows that exist from the start, hidden until the core shows
// them: "main" (an invisible 1×1 anchor), "overlay", "welcome", "settings".
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "shell/window_setup.h"

namespace shell {

// Where a transparent window's page paints its panel: the distance of the
// panel's edges from the window's (points) and the radius of its corners.
// Without a compositing manager the clear parts of such a window show black,
// so there the window is cut to this rounded rectangle.
struct PanelShape {
  double top = 0, right = 0, bottom = 0, left = 0;
  double corner_radius = 0;
};

// The panel of the transparent window `label`; nothing for a window whose
// page fills it edge to edge without rounded corners, or that only ever
// shows with a compositing manager (the Act effects layer).
std::optional<PanelShape> panel_of(std::string_view label);

// In creation order: main, overlay, welcome, settings.
const std::vector<WindowSpec>& configured_windows();

}  // namespace shell
