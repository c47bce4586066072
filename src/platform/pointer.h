// The pointer position, read by polling. The listener thread opens its own
// source (on X11: its own display connection) and keeps it for its life.
// A source belongs to the thread that opened it; open_source() may be called from
// any thread.
#pragma once

#include <memory>
#include <optional>

#include "base/result.h"
#include "platform/types.h"

namespace platform {

class PointerSource {
 public:
  virtual ~PointerSource() = default;
  // The pointer position now, or nothing when it cannot be read this time.
  virtual std::optional<Point> read() = 0;
};

class Pointer {
 public:
  virtual ~Pointer() = default;
  // Fails when there is no display to read the pointer from.
  virtual Result<std::unique_ptr<PointerSource>> open_source() = 0;
};

}  // namespace platform
