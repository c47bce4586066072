#include "control/desktop.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "platform/desktop.h"

namespace control::desktop::imp {
namespace {

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string class_of(const platform::OnScreen& entry) {
  return !entry.app_class.empty() ? entry.app_class : bundle_of(entry.pid);
}

}  // namespace

std::string bundle_of(std::int32_t pid) {
  if (pid <= 0) return "";
  return platform::current()->windows->application_of(pid);
}

bool is_search_panel(const platform::OnScreen& entry) {
  static constexpr std::array<std::string_view, 3> kLaunchers = {
      "com.apple.Spotlight", "com.raycast.macos", "com.runningwithcrayons.Alfred"};
  if (entry.layer <= 0 || entry.width <= 200 || entry.height <= 40 || entry.alpha <= 0)
    return false;
  std::string klass = class_of(entry);
  return std::any_of(kLaunchers.begin(), kLaunchers.end(), [&](std::string_view launcher) {
    return equal_ignoring_case(klass, launcher);
  });
}

safety::Window describe(const platform::OnScreen& entry) {
  return safety::Window{.klass = class_of(entry),
                        .title = entry.name,
                        .number = entry.number,
                        .own = entry.pid == ::getpid()};
}

safety::Window front() {
  auto windows = platform::current()->windows;
  std::vector<platform::OnScreen> listed = windows->on_screen();
  for (const auto& entry : listed)
    if (is_search_panel(entry)) return describe(entry);
  auto active = windows->active_window();
  if (!active) return {};
  // The active window itself when it is an ordinary one; X clients that
  // name no process still have a window to come back to.
  if (active->layer == 0 &&
      (active->pid == 0 || std::any_of(listed.begin(), listed.end(), [&](const auto& entry) {
         return entry.number == active->number;
       })))
    return describe(*active);
  const std::int32_t pid = active->pid;
  if (pid <= 0) return {};
  for (const auto& entry : listed)
    if (entry.pid == pid && entry.layer == 0) return describe(entry);
  return safety::Window{
      .klass = bundle_of(pid), .number = -static_cast<std::int64_t>(pid), .own = pid == ::getpid()};
}

Result<std::unique_ptr<platform::InputSession>> input_backend() {
  return platform::current()->input->open_session();
}

}  // namespace control::desktop::imp
