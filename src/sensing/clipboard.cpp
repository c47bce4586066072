#include "sensing/clipboard.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>

#include "base/log.h"
#include "base/pool.h"
#include "base/text.h"
#include "control/desktop.h"
#include "control/safety.h"
#include "platform/desktop.h"
#include "sensing/keys.h"

namespace context {
namespace {

std::mutex last_clipboard_mutex;
std::string& last_clipboard_text() {
  static std::string text;
  return text;
}

bool offers_image(const std::vector<std::string>& types) {
  return std::any_of(types.begin(), types.end(),
                     [](const std::string& type) { return type.starts_with("image/"); });
}

}  // namespace

void init_clipboard_tracker() {
  base::spawn_blocking([] {
    auto text = platform::current()->clipboard->text(platform::Selection::kClipboard);
    std::lock_guard lock(last_clipboard_mutex);
    last_clipboard_text() = text ? std::string(base::text::trim_unicode(*text)) : std::string();
  });
}

std::string last_clipboard() {
  std::lock_guard lock(last_clipboard_mutex);
  return last_clipboard_text();
}

bool is_terminal(const control::safety::Window& window) {
  // One rule for the whole program: Act mode's.
  return control::safety::may_be_terminal(window);
}

bool is_terminal(const platform::OnScreen& window) {
  return is_terminal(control::desktop::imp::describe(window));
}

bool holds_files(const std::vector<std::string>& types) {
  return std::any_of(types.begin(), types.end(), [](const std::string& type) {
    return type == "text/uri-list" || type == "x-special/gnome-copied-files" ||
           (type.size() >= 8 && type.ends_with("file-url")) || type == "NSFilenamesPboardType";
  });
}

bool skip_copy(const ClipboardBefore& before, const std::vector<std::string>& types) {
  if (holds_files(types)) return true;
  return !before.text && !before.image && !types.empty();
}

ClipboardBefore trigger_copy(shell::App& app, const Front& front) {
  ClipboardBefore before;
  before.window = front.window;
  if (front.own) {
    // Our own web view would answer the chord with its private pasteboard
    // type alone; what is selected in our windows is no outside selection.
    before.nothing = true;
    return before;
  }
  if (front.terminal) {
    // Nothing is pressed and the clipboard is not touched: the terminal has
    // put its highlighted text on PRIMARY already.
    before.from_primary = true;
    return before;
  }
  auto clipboard = platform::current()->clipboard;
  // Each read is a round trip to the owner and the overlay waits for this
  // snapshot: the image is asked for only when one may be on offer.
  before.types = clipboard->types();
  before.text = clipboard->text(platform::Selection::kClipboard);
  // Owners that cannot list their types may still hold an image.
  if (!before.text && (before.types.empty() || offers_image(before.types)))
    before.image = clipboard->image();
  if (skip_copy(before, before.types)) return before;
  before.copied = true;
  (void)keys::copy(app);  // a failed chord just finds no new text
  return before;
}

bool accept_selection(std::string_view candidate) {
  if (candidate.size() < 4) return false;
  if (candidate.front() == '[' || candidate.front() == '{') return false;
  const bool single_token = candidate.find(' ') == std::string_view::npos &&
                            candidate.find('\n') == std::string_view::npos;
  if (single_token) {
    if (candidate.starts_with("http://") || candidate.starts_with("https://")) return false;
    if (candidate.size() >= 61 && candidate.find('/') == std::string_view::npos &&
        candidate.find('\\') == std::string_view::npos)
      return false;
  }
  return true;
}

SelectionOutcome decide_selection(const SelectionInputs& in) {
  SelectionOutcome out;
  out.last_clipboard = in.last_clipboard;
  if (in.from_primary) {
    // The terminal's highlighted text; the clipboard plays no part.
    if (in.after_text) {
      std::string candidate(base::text::trim_unicode(*in.after_text));
      if (accept_selection(candidate)) out.selection = std::move(candidate);
    }
    return out;
  }
  if (in.before_text) {
    out.changed = !in.after_text || *in.after_text != *in.before_text;
  } else {
    out.changed = in.after_text.has_value();
  }
  std::optional<std::string> candidate;
  if (in.after_text) {
    std::string trimmed(base::text::trim_unicode(*in.after_text));
    if (out.changed || trimmed != in.last_clipboard) candidate = std::move(trimmed);
  }
  if (in.before_text) out.last_clipboard = std::string(base::text::trim_unicode(*in.before_text));
  if (candidate && accept_selection(*candidate)) out.selection = std::move(candidate);
  return out;
}

std::optional<std::string> read_selection(const ClipboardBefore& before) {
  if (before.nothing) return std::nullopt;
  auto clipboard = platform::current()->clipboard;
  SelectionInputs inputs;
  inputs.before_text = before.text;
  inputs.from_primary = before.from_primary;
  if (before.from_primary) {
    // PRIMARY is whatever was highlighted last, anywhere: it is the
    // terminal's selection only while the terminal owns it.
    if (clipboard->owned_by(platform::Selection::kPrimary, before.window))
      inputs.after_text = clipboard->text(platform::Selection::kPrimary);
  } else {
    inputs.after_text = clipboard->text(platform::Selection::kClipboard);
  }
  inputs.last_clipboard = last_clipboard();
  SelectionOutcome outcome = decide_selection(inputs);
  // A copy that left only types without text (a private pasteboard type)
  // changed the clipboard too: left there, it would make every later
  // capture skip its copy.
  if (before.copied && !outcome.changed && !inputs.after_text && clipboard->types() != before.types)
    outcome.changed = true;
  if (outcome.changed) {
    Status restored;
    if (before.text) {
      restored = clipboard->set_text(platform::Selection::kClipboard, *before.text);
    } else if (before.image) {
      restored = clipboard->set_image(*before.image);
    } else {
      restored = clipboard->clear(platform::Selection::kClipboard);
    }
    if (!restored)
      base::log::line("[clipboard]", "could not restore previous contents: {}", restored.error());
  }
  {
    std::lock_guard lock(last_clipboard_mutex);
    last_clipboard_text() = outcome.last_clipboard;
  }
  return outcome.selection;
}

}  // namespace context
