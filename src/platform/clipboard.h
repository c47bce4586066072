// The clipboard and the PRIMARY selection: text, image, file list and the
// list of types on offer (TARGETS). On X11 the toolkit's clipboard serves
// them on the main thread; reads wait for the owning application a bounded
// time. Reads answer nothing when the selection is empty or cannot be read;
// never call a read on the main thread (it answers nothing there). Any
// other thread may call these.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/types.h"

namespace platform {

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  virtual std::optional<std::string> text(Selection selection) = 0;
  virtual std::optional<Image> image() = 0;
  // The file paths on offer (text/uri-list), empty when none.
  virtual std::vector<std::string> files() = 0;
  // The names of the types on offer, e.g. "UTF8_STRING", "image/png".
  virtual std::vector<std::string> types() = 0;

  virtual Status set_text(Selection selection, const std::string& text) = 0;
  virtual Status set_image(const Image& image) = 0;
  virtual Status set_files(const std::vector<std::string>& paths) = 0;
  // Leaves the selection with no owner and no content.
  virtual Status clear(Selection selection) = 0;
  // Whether the selection belongs to `window`: its owner is that window, one
  // of its children, or another window of the same process (toolkits own
  // selections through hidden windows of their own).
  virtual bool owned_by(Selection selection, std::int64_t window) = 0;
};

}  // namespace platform
