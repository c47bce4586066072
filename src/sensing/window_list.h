// The windows on screen and the short desktop summary built from them at
// every capture: one row per distinct (application, title), front first, at
// most 25, kept for the next question. Any thread may call these.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/types.h"

namespace mac_windows {

using OnScreen = platform::OnScreen;

// The on-screen windows, front first; empty when they cannot be read.
std::vector<OnScreen> on_screen();

}  // namespace mac_windows

namespace context {

// One row of the desktop summary.
struct OpenApp {
  std::string owner{};
  std::string title{};  // at most 120 characters
  bool minimized = false;
};

// The rows for the windows (front first), leaving out this program's own
// windows (process `own_pid`).
std::vector<OpenApp> summary_rows(const std::vector<mac_windows::OnScreen>& windows,
                                  std::int32_t own_pid);

// "Active window: …" and "Open windows, front first:" with one "- owner:
// title" line per row; "" when there is nothing to say.
std::string summary_text(const std::optional<std::string>& window_title,
                         const std::vector<OpenApp>& rows);

// Reads the windows, builds the summary, stores it as the last desktop
// summary and answers the rows.
std::vector<OpenApp> summarise_desktop(const std::optional<std::string>& window_title);

}  // namespace context
