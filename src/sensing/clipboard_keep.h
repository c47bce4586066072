// Keeping the user's clipboard around a synthesised paste: a snapshot
// before the paste and putting it back afterwards. Blocking calls: run them
// on the blocking pool, never on the main thread.
#pragma once

#include <string>
#include <vector>

#include "platform/types.h"

namespace clipboard_keep {

// Exactly one of: a file list, a text, an image, or nothing.
struct Kept {
  enum class Kind { kNothing, kFiles, kText, kImage };
  Kind kind = Kind::kNothing;
  std::vector<std::string> files;
  std::string text;
  platform::Image image;
};

// The selection's contents now (PRIMARY holds only text).
Kept keep(platform::Selection selection = platform::Selection::kClipboard);

// Puts the snapshot back; for nothing the selection is left as it is, so
// the pasted text stays on it. A failure is one line on standard error.
void put_back(const Kept& kept, platform::Selection selection = platform::Selection::kClipboard);

}  // namespace clipboard_keep
