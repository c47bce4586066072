// Displays and their pictures: the list of displays (on X11 through XRandR)
// and a capture of one display (XShm, falling back to XGetImage). Any thread
// may call these.
#pragma once

#include <cstdint>
#include <vector>

#include "base/result.h"
#include "platform/types.h"

namespace platform {

class Screen {
 public:
  virtual ~Screen() = default;
  // Every display, the main one first; fails when there is no display.
  virtual Result<std::vector<DisplayInfo>> displays() = 0;
  // The whole display in physical pixels, without the windows left out.
  virtual Result<Image> capture(const DisplayInfo& display) = 0;
  // Our own windows that no capture may show (Act mode's control bar and
  // effects layer): their pixels are composed from what lies beneath them.
  // An empty list ends it.
  virtual void set_left_out(std::vector<std::int64_t> windows) = 0;
};

}  // namespace platform
