#include "sensing/context.h"

#include <array>
#include <chrono>
#include <cstdlib>
#include <span>
#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "platform/desktop.h"
#include "sensing/last_capture.h"

namespace context {
namespace {

constexpr std::chrono::milliseconds kCopySettle{150};

constexpr std::array<std::string_view, 8> kBrowsers = {
    "Google Chrome",  "Chromium",      "Firefox", "Safari",
    "Microsoft Edge", "Brave Browser", "Arc",     "Opera"};

struct KnownProgram {
  std::string_view window_class;  // lower case
  std::string_view name;
};

// Browsers by the WM_CLASS their windows carry. Mozilla's browsers name
// their windows' instance "Navigator" and their class after the build
// ("firefox", "firefox-esr", "librewolf"); the Chromium family uses its
// program name for both.
constexpr std::array<KnownProgram, 11> kBrowserClasses = {{
    {"firefox", "Firefox"},
    {"firefox-esr", "Firefox ESR"},
    {"librewolf", "LibreWolf"},
    {"chromium", "Chromium"},
    {"chromium-browser", "Chromium"},
    {"google-chrome", "Google Chrome"},
    {"brave-browser", "Brave Browser"},
    {"vivaldi-stable", "Vivaldi"},
    {"opera", "Opera"},
    {"microsoft-edge", "Microsoft Edge"},
    {"navigator", "Firefox"},
}};

// File managers whose folder can be read, by the WM_CLASS of their windows.
constexpr std::array<KnownProgram, 6> kFileManagerClasses = {{
    {"org.gnome.nautilus", "Files"},
    {"nautilus", "Files"},
    {"nemo", "Nemo"},
    {"caja", "Caja"},
    {"thunar", "Thunar"},
    {"pcmanfm", "PCManFM"},
}};

// What reading the page address or the folder may cost a shake: the
// accessibility bus may be slow or absent, and the overlay waits for none
// of it.
constexpr std::chrono::milliseconds kFrontAppBudget{60};

std::optional<std::string> known_program(const platform::OnScreen& window,
                                         std::span<const KnownProgram> table) {
  // The class first: an instance such as "Navigator" is shared by builds
  // the class tells apart.
  for (const std::string& name : {window.app_class, window.app_instance}) {
    if (name.empty()) continue;
    std::string key = base::text::lower_ascii(name);
    for (const auto& program : table)
      if (program.window_class == key) return std::string(program.name);
  }
  return std::nullopt;
}

bool ends_with_name(std::string_view text, std::string_view name) {
  return !name.empty() && text.size() >= name.size() &&
         base::text::equal_ignoring_ascii_case(text.substr(text.size() - name.size()), name);
}

// A folder as a file manager shows it: an absolute path ("~" for the home
// folder), without a trailing slash, no longer than a path can be.
std::optional<std::string> as_folder(std::string text) {
  text = std::string(base::text::trim_unicode(text));
  if (text == "~" || text.starts_with("~/")) {
    auto home = base::files::home_folder();
    if (!home) return std::nullopt;
    text = home->native() + text.substr(1);
  }
  if (!text.starts_with("/") || text.find('\n') != std::string::npos) return std::nullopt;
  while (text.size() > 1 && text.ends_with("/")) text.pop_back();
  if (text.size() > platform::kMaxFolderBytes) return std::nullopt;
  return text;
}

// A file manager set to show the full path in its title ("/home/ann/Music"
// or "/home/ann/Music - Thunar") names its folder there.
std::optional<std::string> folder_from_title(const platform::OnScreen& window,
                                             std::string_view program) {
  std::string title(base::text::trim_unicode(window.name));
  for (std::string_view name : {program, std::string_view(window.app_class)}) {
    for (std::string_view dash : {" - ", " \u2014 "}) {
      std::string suffix = std::string(dash) + std::string(name);
      if (!name.empty() && ends_with_name(title, suffix)) {
        title.resize(title.size() - suffix.size());
        return as_folder(title);
      }
    }
  }
  return as_folder(title);
}

}  // namespace

base::json::OrderedJson to_json(const AppContext& context) {
  base::json::OrderedJson out;
  out["app_name"] = context.app_name;
  out["browser_url"] =
      context.browser_url ? base::json::OrderedJson(*context.browser_url) : nullptr;
  out["file_path"] = context.file_path ? base::json::OrderedJson(*context.file_path) : nullptr;
  return out;
}

std::optional<platform::OnScreen> foreground_window() {
  return platform::current()->windows->active_window();
}

std::optional<std::string> browser_of(const platform::OnScreen& window) {
  return known_program(window, kBrowserClasses);
}

std::optional<std::string> window_title_of(const std::optional<platform::OnScreen>& active) {
  if (!active) return std::nullopt;
  std::string app = active->owner;
  std::string title(base::text::trim_unicode(active->name));
  std::string answer = title.empty() ? app : app.empty() ? title : title + " - " + app;
  answer = std::string(base::text::trim_unicode(answer));
  if (answer.empty()) return std::nullopt;
  return answer;
}

std::optional<AppContext> app_context_from_title(const std::optional<std::string>& title) {
  if (!title) return std::nullopt;
  std::string trimmed(base::text::trim_unicode(*title));
  if (trimmed.empty()) return std::nullopt;
  for (std::string_view browser : kBrowsers) {
    std::string name(browser);
    if (trimmed.ends_with(name) || trimmed.find(" - " + name) != std::string::npos ||
        trimmed.find(" \u2014 " + name) != std::string::npos) {
      return AppContext{.app_name = name};
    }
  }
  if (trimmed.ends_with("Finder")) return AppContext{.app_name = "Finder"};
  std::size_t last = trimmed.rfind(" - ");
  std::string app = last == std::string::npos ? trimmed : trimmed.substr(last + 3);
  return AppContext{.app_name = std::string(base::text::trim_unicode(app))};
}

std::optional<std::string> file_manager_of(const platform::OnScreen& window) {
  return known_program(window, kFileManagerClasses);
}

std::optional<platform::Shown> shown_by(const platform::OnScreen& window) {
  if (browser_of(window)) return platform::Shown::kPageAddress;
  if (auto file_manager = file_manager_of(window);
      file_manager && !folder_from_title(window, *file_manager))
    return platform::Shown::kFolder;
  return std::nullopt;
}

namespace {

void read_ahead_on(const platform::Desktop& desktop,
                   const std::optional<platform::OnScreen>& window) {
  if (!window || !desktop.front_app) return;
  if (auto shown = shown_by(*window)) desktop.front_app->read_ahead(*window, *shown);
}

}  // namespace

void read_ahead(const std::optional<platform::OnScreen>& window) {
  read_ahead_on(*platform::current(), window);
}

std::unique_ptr<platform::Watch> watch_front_window() {
  std::shared_ptr<const platform::Desktop> desktop = platform::current();
  // The watch tells on a thread of its own, where the window list may be
  // read.
  return desktop->windows->watch_active(
      [desktop] { read_ahead_on(*desktop, desktop->windows->active_window()); });
}

std::optional<AppContext> app_context_of(const std::optional<platform::OnScreen>& front,
                                         const std::optional<std::string>& title) {
  if (!front) return app_context_from_title(title);
  auto front_app = platform::current()->front_app;
  if (auto browser = browser_of(*front)) {
    AppContext context{.app_name = *browser};
    auto address = front_app ? front_app->page_address(*front, kFrontAppBudget) : std::nullopt;
    if (address && address->starts_with("http") && address->size() <= platform::kMaxAddressBytes)
      context.browser_url = *address;
    return context;
  }
  if (auto file_manager = file_manager_of(*front)) {
    AppContext context{.app_name = *file_manager};
    context.file_path = folder_from_title(*front, *file_manager);
    if (!context.file_path && front_app) {
      if (auto shown = front_app->folder_shown(*front, kFrontAppBudget))
        context.file_path = as_folder(*shown);
    }
    return context;
  }
  return app_context_from_title(title);
}

CapturedContext capture(const std::optional<std::string>& window_title,
                        std::optional<std::string> screenshot, const ClipboardBefore& before,
                        const std::optional<platform::OnScreen>& front) {
  std::this_thread::sleep_for(kCopySettle);
  CapturedContext captured;
  captured.selection = read_selection(before);
  set_last_selection(captured.selection.value_or(""));
  captured.window_title = window_title;
  captured.app_context = app_context_of(front, window_title);
  captured.open_windows = summarise_desktop(window_title);
  captured.screenshot = std::move(screenshot);
  base::log::line("[shake]", "context: screenshot {}, {} open windows, active window {}",
                  captured.screenshot ? "OK" : "NONE", captured.open_windows.size(),
                  window_title.value_or("unknown"));
  return captured;
}

}  // namespace context
