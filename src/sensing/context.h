// What one shake captures: the selection, the screenshot, the front window's
// title and application, and the windows on screen; and the front
// application's context sent to the page. Any thread but the main thread may
// call capture (it waits for the clipboard).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "platform/front_app.h"
#include "platform/types.h"
#include "platform/window_list.h"
#include "sensing/clipboard.h"
#include "sensing/window_list.h"

namespace context {

// The front application's context; the page sends it back with questions.
struct AppContext {
  std::string app_name;                      // the browser's name, "Finder", or from the title
  std::optional<std::string> browser_url{};  // the front tab's address, when the browser tells it
  std::optional<std::string> file_path{};    // the file manager's folder, when it can be read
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

// The window that has the keyboard, as the shake found it.
std::optional<platform::OnScreen> foreground_window();

// A window's title and its application's name ("title - app"), or the
// application's name alone; nothing for no window or an empty answer.
std::optional<std::string> window_title_of(const std::optional<platform::OnScreen>& window);

// The browser a window belongs to, by its WM_CLASS class (else instance),
// matched case-insensitively: "Firefox", "Chromium", ...; nothing for other
// programs.
std::optional<std::string> browser_of(const platform::OnScreen& window);

// The file manager a window belongs to, by its WM_CLASS ("Thunar", ...).
std::optional<std::string> file_manager_of(const platform::OnScreen& window);

// The application context for a window title: browsers by name, "Finder",
// else the part after the last " - ". A title tells no address or folder.
std::optional<AppContext> app_context_from_title(const std::optional<std::string>& title);

// What the desktop is asked about a window beyond its title: a browser's
// page address, or the folder of a file manager whose title does not show
// its full path; nothing for other windows.
std::optional<platform::Shown> shown_by(const platform::OnScreen& window);

// Starts reading, in the background, what the window shows (shown_by), so
// that app_context_of finds it ready; nothing for other windows.
void read_ahead(const std::optional<platform::OnScreen>& window);

// Reads ahead the window that comes to the front, or changes its title, on
// the installed desktop, until the handle is dropped.
std::unique_ptr<platform::Watch> watch_front_window();

// The application context of the front window: a browser known by its
// window class with the page's address, a file manager with its folder
// (from a title that shows the full path, else the desktop's accessibility
// bus), else what its title tells (app_context_from_title). The address
// and the folder cost at most a few tens of milliseconds: what was read
// ahead for the window and its title, or nothing.
std::optional<AppContext> app_context_of(const std::optional<platform::OnScreen>& front,
                                         const std::optional<std::string>& title);

// Waits 150 ms, reads and restores the clipboard, decides the selection,
// works out the application context and the desktop summary, and stores
// the last selection and summary. `front` is the window the title was read
// from; without it the application context comes from the title alone.
CapturedContext capture(const std::optional<std::string>& window_title,
                        std::optional<std::string> screenshot, const ClipboardBefore& before,
                        const std::optional<platform::OnScreen>& front = std::nullopt);

}  // namespace context
