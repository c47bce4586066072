// What one shake captures: the selection, the screenshot, the front window's
// title and application, and the windows on screen; and the front
// application's context sent to the page. Any thread but the main thread may
// call capture (it waits for the clipboard).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "sensing/clipboard.h"
#include "sensing/window_list.h"

namespace context {

// The front application's context; the page sends it back with questions.
struct AppContext {
  std::string app_name;                      // the browser's name, "Finder", or from the title
  std::optional<std::string> browser_url{};  // the front tab's address (not available on X11)
  std::optional<std::string> file_path{};    // the file manager's folder (not available on X11)
};
// {"app_name", "browser_url", "file_path"}, absent fields as null.
base::json::OrderedJson to_json(const AppContext& context);

struct CapturedContext {
  std::vector<OpenApp> open_windows{};
  std::optional<std::string> selection{};
  std::optional<std::string> screenshot{};
  std::optional<std::string> window_title{};
  std::optional<AppContext> app_context{};
};

// The front window's title and its application's name ("title - app"), or
// the application's name alone; nothing when no window is in front.
std::optional<std::string> get_foreground_window_title();

// Scripts of the macOS scripting bridge: X11 has none, so there is never an
// answer and the caller takes its path for a missing value.
std::optional<std::string> run_osascript(std::string_view script);

// The application context for a window title: browsers by name, "Finder",
// else the part after the last " - ".
std::optional<AppContext> app_context_from_title(const std::optional<std::string>& title);

// Waits 150 ms, reads and restores the clipboard, decides the selection,
// works out the application context and the desktop summary, and stores
// the last selection and summary.
CapturedContext capture(const std::optional<std::string>& window_title,
                        std::optional<std::string> screenshot, const ClipboardBefore& before);

}  // namespace context
