// How a window is made: its label, title, page and flags. The four windows
// that exist from the start are described in the application context; the
// windows made at run time (toast, control bar, effects layer) bring their own.
#pragma once

#include <functional>
#include <string>

namespace shell {

struct WindowSpec {
  std::string label;
  std::string title;
  std::string url = "index.html";
  double width = 800;   // points
  double height = 600;  // points
  bool center = false;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool shadow = true;
  bool visible = false;
  bool decorations = false;
  bool resizable = false;
  bool focus = true;
  // False: the window never takes the keyboard focus (a notice).
  bool focusable = true;
  // Shown on every workspace.
  bool all_workspaces = false;
  // Outside the window manager's care: no frame, never focused, placed and
  // stacked exactly as asked, on every workspace. A frame would catch the
  // clicks a click-through window lets pass.
  bool override_redirect = false;
  // Asks the desktop to leave the window out of screen captures. X11 has no
  // such request: our own captures leave these windows out by number.
  bool content_protected = false;
  // Optional position in points; used when `has_position` is set.
  bool has_position = false;
  double x = 0, y = 0;
  // Runs on the main thread each time the window's page has finished loading.
  std::function<void()> on_loaded = nullptr;
};

}  // namespace shell
