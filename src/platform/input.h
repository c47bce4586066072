// Synthetic keyboard and pointer input (on X11 through XTest). An input
// session is made for one job and dropped after it; it belongs to the thread
// that opened it. open_session() may be called from any thread.
#pragma once

#include <memory>
#include <string_view>

#include "base/result.h"
#include "platform/types.h"

namespace platform {

class InputSession {
 public:
  virtual ~InputSession() = default;
  // Whether the current keyboard layout has the key.
  virtual bool has_key(const Key& key) = 0;
  // Presses or releases one key; "That key is not on this keyboard." when
  // the layout has no such key.
  virtual Status key(const Key& key, Direction direction) = 0;
  // Types a UTF-8 text, character by character.
  virtual Status type_text(std::string_view text) = 0;
  // Turns the wheel by whole notches (positive: down, right).
  virtual Status scroll(int vertical, int horizontal) = 0;
  // Moves the pointer to (x, y) in pixels of the whole desktop.
  virtual Status move_pointer(Point to) = 0;
  virtual Status button(MouseButton button, Direction direction) = 0;
};

class Input {
 public:
  virtual ~Input() = default;
  // The session, or the input layer's own sentence when it cannot be made.
  virtual Result<std::unique_ptr<InputSession>> open_session() = 0;
};

}  // namespace platform
