#include "sensing/window_list.h"

#include <unistd.h>

#include <algorithm>
#include <set>
#include <utility>

#include "base/text.h"
#include "platform/desktop.h"
#include "sensing/clipboard.h"
#include "sensing/last_capture.h"

namespace mac_windows {

std::vector<OnScreen> on_screen() { return platform::current()->windows->on_screen(); }

}  // namespace mac_windows

namespace context {
namespace {

constexpr std::size_t kMaxRows = 25;
constexpr std::size_t kMaxTitle = 120;

}  // namespace

std::vector<OpenApp> summary_rows(const std::vector<mac_windows::OnScreen>& windows,
                                  std::int32_t own_pid) {
  std::vector<OpenApp> rows;
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& window : windows) {
    if (rows.size() >= kMaxRows) break;
    if (window.layer != 0 || window.pid == own_pid) continue;
    std::string title(base::text::trim_unicode(window.name));
    std::string owner(base::text::trim_unicode(window.owner));
    while (owner.ends_with(".exe")) owner.resize(owner.size() - 4);
    if (title.empty() || owner.empty()) continue;
    if (title == "Settings Host" || title == "Windows Input Experience" ||
        title == "Program Manager")
      continue;
    if (base::text::equal_ignoring_ascii_case(owner, "tarvik")) continue;
    if (!seen.emplace(base::text::lower_unicode(owner), title).second) continue;
    rows.push_back(OpenApp{.owner = owner,
                           .title = std::string(base::text::first_characters(title, kMaxTitle))});
  }
  return rows;
}

std::string summary_text(const std::optional<std::string>& window_title,
                         const std::vector<OpenApp>& rows) {
  std::string text;
  if (window_title) {
    std::string title(base::text::trim_unicode(*window_title));
    if (!title.empty()) text += "Active window: " + title + "\n";
  }
  if (!rows.empty()) {
    text += "Open windows, front first:\n";
    for (const auto& row : rows) text += "- " + row.owner + ": " + row.title + "\n";
  }
  return text;
}

std::vector<OpenApp> summarise_desktop(const std::optional<std::string>& window_title) {
  std::vector<OpenApp> rows = summary_rows(mac_windows::on_screen(), ::getpid());
  set_last_desktop(summary_text(window_title, rows));
  return rows;
}

}  // namespace context
