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
  // Whether the key can be pressed for `use` (platform::is_command_modifier
  // tells the two apart): as a chord's key, a character must be on a key of
  // the keyboard (the active layout's first, else another's, as a user
  // presses Control+C with a Russian layout active); typed, it must be in
  // the active layout, or be typed as itself through a spare key code.
  virtual bool has_key(const Key& key, KeyUse use) = 0;
  // Presses or releases one key: with a command modifier held through this
  // session as a chord's key, else typed; "That key is not on this
  // keyboard." when it cannot be.
  virtual Status key(const Key& key, Direction direction) = 0;
  // Types a UTF-8 text, character by character, from the active layout (or
  // spare key codes), never another layout's letters.
  virtual Status type_text(std::string_view text) = 0;
  // Turns the wheel by whole notches (positive: down, right). Callers bound
  // the notches (desk_limits); any int is safe here.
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
