// What the front application shows beyond its window title: the address of
// the page in a browser window and the folder in a file-manager window, read
// where the desktop offers them (its accessibility bus). Every question is
// bounded by the caller's budget: an answer that is not there in time is
// no answer. Any thread may call these.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "platform/types.h"

namespace platform {

class FrontApp {
 public:
  virtual ~FrontApp() = default;
  // The address of the page the browser window shows; nothing when the
  // browser does not tell it within `budget`.
  virtual std::optional<std::string> page_address(const OnScreen& window,
                                                  std::chrono::milliseconds budget) = 0;
  // The folder the file-manager window shows, as its location field holds
  // it; nothing when it cannot be read within `budget`.
  virtual std::optional<std::string> folder_shown(const OnScreen& window,
                                                  std::chrono::milliseconds budget) = 0;
};

}  // namespace platform
