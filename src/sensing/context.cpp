#include "sensing/context.h"

#include <array>
#include <chrono>
#include <thread>

#include "base/log.h"
#include "platform/desktop.h"
#include "sensing/last_capture.h"

namespace context {
namespace {

constexpr std::chrono::milliseconds kCopySettle{150};

constexpr std::array<std::string_view, 8> kBrowsers = {
    "Google Chrome",  "Chromium",      "Firefox", "Safari",
    "Microsoft Edge", "Brave Browser", "Arc",     "Opera"};

std::string browser_script(std::string_view browser) {
  std::string address = browser == "Safari" ? "return URL of current tab of front window"
                                            : "return URL of active tab of front window";
  return "tell application \"" + std::string(browser) + "\"\n            try\n                " +
         address + "\n            end try\n            return \"\"\n        end tell";
}

constexpr std::string_view kFinderScript =
    "tell application \"Finder\"\n                try\n                    return POSIX path of "
    "(target of front window as alias)\n                end try\n                return \"\"\n    "
    "        end tell";

}  // namespace

base::json::OrderedJson to_json(const AppContext& context) {
  base::json::OrderedJson out;
  out["app_name"] = context.app_name;
  out["browser_url"] =
      context.browser_url ? base::json::OrderedJson(*context.browser_url) : nullptr;
  out["file_path"] = context.file_path ? base::json::OrderedJson(*context.file_path) : nullptr;
  return out;
}

std::optional<std::string> get_foreground_window_title() {
  auto active = platform::current()->windows->active_window();
  if (!active) return std::nullopt;
  std::string app = active->owner;
  std::string title = trim(active->name);
  std::string answer = title.empty() ? app : app.empty() ? title : title + " - " + app;
  answer = trim(answer);
  if (answer.empty()) return std::nullopt;
  return answer;
}

std::optional<std::string> run_osascript(std::string_view) { return std::nullopt; }

std::optional<AppContext> app_context_from_title(const std::optional<std::string>& title) {
  if (!title) return std::nullopt;
  std::string trimmed = trim(*title);
  if (trimmed.empty()) return std::nullopt;
  for (std::string_view browser : kBrowsers) {
    std::string name(browser);
    if (trimmed.ends_with(name) || trimmed.find(" - " + name) != std::string::npos ||
        trimmed.find(" \u2014 " + name) != std::string::npos) {
      AppContext context{.app_name = name};
      auto answer = run_osascript(browser_script(browser));
      if (answer && answer->starts_with("http")) context.browser_url = *answer;
      return context;
    }
  }
  if (trimmed.ends_with("Finder")) {
    AppContext context{.app_name = "Finder"};
    auto answer = run_osascript(kFinderScript);
    if (answer && !answer->empty()) context.file_path = *answer;
    return context;
  }
  std::size_t last = trimmed.rfind(" - ");
  std::string app = last == std::string::npos ? trimmed : trimmed.substr(last + 3);
  return AppContext{.app_name = trim(app)};
}

CapturedContext capture(const std::optional<std::string>& window_title,
                        std::optional<std::string> screenshot, const ClipboardBefore& before) {
  std::this_thread::sleep_for(kCopySettle);
  CapturedContext captured;
  captured.selection = read_selection(before);
  set_last_selection(captured.selection.value_or(""));
  captured.window_title = window_title;
  captured.app_context = app_context_from_title(window_title);
  captured.open_windows = summarise_desktop(window_title);
  captured.screenshot = std::move(screenshot);
  base::log::line("[shake]", "context: screenshot {}, {} open windows, active window {}",
                  captured.screenshot ? "OK" : "NONE", captured.open_windows.size(),
                  window_title.value_or("unknown"));
  return captured;
}

}  // namespace context
