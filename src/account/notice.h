// The start-up notice ("toast"): a small undecorated window in the
// bottom-right corner of the primary display that says the program is
// running and closes itself a few seconds after its page has loaded. Its page
// is the web front end, which picks the notice view from the label "toast".
// Also the three notice commands of the toast and Settings. No update is ever
// known in this system, so `update_status` always answers null.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "shell/app.h"

namespace notice {

// A newer version of the program (nothing fills it in this system).
struct Update {
  std::string version;
  std::string notes;
};

// Where the toast goes on a monitor, in physical pixels: 372 by 116 points
// in from the monitor's right and bottom edges (12 points of margin around
// the 360 by 104 point window).
struct Position {
  std::int32_t x = 0, y = 0;
};
Position position_on(const shell::Monitor& monitor);

// Creates the toast, hidden; each time its page has loaded it is placed,
// shown, and closed `delay` later. Failure is one "[notice]" line. With a
// `problem` (a sentence), the toast says that instead, a little taller.
void show(shell::App& app, std::chrono::milliseconds delay,
          std::optional<std::string> problem = std::nullopt);

// The problem the toast is to say, or null (command `notice_problem`).
Result<shell::Answer> notice_problem();

// The stored update, if any.
std::optional<Update> available();

// Opens the installer download page in the default browser; a failure is
// only logged.
void download(shell::App& app);

// Command bodies (the notice window rule, "toast" or "settings", already
// applied by the router).
Result<shell::Answer> notice_close(shell::App& app, const std::string& window);
Result<shell::Answer> update_status();
Result<shell::Answer> update_download(shell::App& app, const std::string& window);

}  // namespace notice
