// What the desktop lets this process do: synthesise keyboard and pointer
// input, and read the screen. On X11 input needs the XTest extension and a
// capture needs a readable root window; without a display neither is
// possible. Any thread may call it.
#pragma once

namespace platform {

struct DesktopAccess {
  bool synthetic_input = false;
  bool screen_capture = false;
};

class Access {
 public:
  virtual ~Access() = default;
  // Both as they are at the moment of the call; never prompts.
  virtual DesktopAccess probe() = 0;
};

}  // namespace platform
