#include "sensing/clipboard_keep.h"

#include "base/log.h"
#include "platform/desktop.h"

namespace clipboard_keep {

Kept keep(platform::Selection selection) {
  auto clipboard = platform::current()->clipboard;
  Kept kept;
  if (selection == platform::Selection::kClipboard) {
    if (auto files = clipboard->files(); !files.empty()) {
      kept.kind = Kept::Kind::kFiles;
      kept.files = std::move(files);
      return kept;
    }
  }
  if (auto text = clipboard->text(selection)) {
    kept.kind = Kept::Kind::kText;
    kept.text = std::move(*text);
    return kept;
  }
  if (selection == platform::Selection::kClipboard) {
    if (auto image = clipboard->image()) {
      kept.kind = Kept::Kind::kImage;
      kept.image = std::move(*image);
    }
  }
  return kept;
}

void put_back(const Kept& kept, platform::Selection selection) {
  auto clipboard = platform::current()->clipboard;
  Status restored;
  switch (kept.kind) {
    case Kept::Kind::kNothing:
      return;
    case Kept::Kind::kFiles:
      restored = clipboard->set_files(kept.files);
      break;
    case Kept::Kind::kText:
      restored = clipboard->set_text(selection, kept.text);
      break;
    case Kept::Kind::kImage:
      restored = clipboard->set_image(kept.image);
      break;
  }
  if (!restored)
    base::log::line("[clipboard]", "could not restore previous contents: {}", restored.error());
}

}  // namespace clipboard_keep
