// Displays and their pictures: the list of displays (on X11 through XRandR)
// and a capture of one display (XShm, falling back to XGetImage). Any thread
// may call these.
#pragma once

#include <vector>

#include "base/result.h"
#include "platform/types.h"

namespace platform {

class Screen {
 public:
  virtual ~Screen() = default;
  // Every display, the main one first; fails when there is no display.
  virtual Result<std::vector<DisplayInfo>> displays() = 0;
  // The whole display in physical pixels.
  virtual Result<Image> capture(const DisplayInfo& display) = 0;
};

}  // namespace platform
