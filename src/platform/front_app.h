// What the front application shows beyond its window title: the address of
// the page in a browser window and the folder in a file-manager window, read
// where the desktop offers them (its accessibility bus). A slow application
// is read ahead of time (when its window comes to the front or changes its
// title), so that a question within a short budget finds the answer ready.
// An answer belongs to the window and the title it was read for, and holds
// only while nothing is seen to change the page after its read began: a
// new title, the window coming to the front, or the application's own
// events (a document loaded, a text changed). Any thread may call these.
#pragma once

#include <chrono>
#include <climits>
#include <cstddef>
#include <optional>
#include <string>

#include "platform/types.h"

namespace platform {

// The longest answers taken from an application; longer ones are dropped as
// no answer. A folder is a path, which the kernel takes only with fewer than
// PATH_MAX bytes (its terminating NUL counts); an address may be 8 KiB, above
// the 8000 octets every HTTP sender and recipient is asked to support (RFC
// 9110, section 4.1), which real pages stay far below.
constexpr std::size_t kMaxFolderBytes = PATH_MAX - 1;
constexpr std::size_t kMaxAddressBytes = 8192;

enum class Shown { kPageAddress, kFolder };

class FrontApp {
 public:
  virtual ~FrontApp() = default;
  // Starts reading what the window shows, in the background, and returns at
  // once. An answer read a moment ago for the same window and title is
  // taken as current and not read again.
  virtual void read_ahead(const OnScreen& window, Shown what) = 0;
  // The address of the page the browser window shows: an answer read a
  // moment ago, else one read within `budget`, else the last one read ahead
  // for this window with this title; each only when read after the page's
  // last change; nothing when none of these is there.
  virtual std::optional<std::string> page_address(const OnScreen& window,
                                                  std::chrono::milliseconds budget) = 0;
  // The folder the file-manager window shows, as its location field holds
  // it; found as page_address finds the address.
  virtual std::optional<std::string> folder_shown(const OnScreen& window,
                                                  std::chrono::milliseconds budget) = 0;
};

}  // namespace platform
