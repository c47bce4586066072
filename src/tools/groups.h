// The tools by group, as the executor (tools/tools.cpp) dispatches to them.
// Each gives its JSON result or the sentence of its failure; the executor
// turns the latter into {"error": sentence}. They run on the calling worker
// thread and block it.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "platform/types.h"
#include "tools/tools.h"

namespace shell {
class App;
}

namespace tools {
using ToolResult = Result<base::json::Json>;
}

namespace tools::screen {
ToolResult take_screenshot();
ToolResult get_cursor_position();
ToolResult get_active_window();
ToolResult get_selected_text();
// Screenshot pixels to desktop pixels: a display wider than a screenshot
// keeps is scaled down, and the model's coordinates come from the picture.
// A point outside the screenshot is refused with the sentence the model
// reads ("(x, y) is outside the WxH screenshot, so nothing was done.").
Result<platform::Point> to_desktop(std::int64_t x, std::int64_t y);
}  // namespace tools::screen

namespace tools::clipboard {
ToolResult read_clipboard();
ToolResult copy_to_clipboard(const base::json::Json& args);
}  // namespace tools::clipboard

namespace tools::file {
// What read_file keeps of a file, in bytes.
inline constexpr std::size_t kKeptBytes = 8000;
ToolResult read_file(const base::json::Json& args);
// How many entries list_dir keeps in its result; "count" still counts all.
inline constexpr std::size_t kListedEntries = 2000;
// The folder's entries (those matching the glob "pattern" when one is
// given: none matching is a failure), the first kListedEntries of them.
ToolResult list_dir(const base::json::Json& args);
// Writes to `target` when given (the approved file), else to where the path
// leads now. The file and every folder above it are reached from "/"
// through no link at all; a link found on the way refuses the write. Only a
// regular file that is still the one the question saw (the same file, by
// as many names) is written, or a new file when the question saw none, made
// by this write; anything else (a FIFO, a device, another file swapped in)
// writes nothing and fails, without waiting on it.
ToolResult write_file(const base::json::Json& args,
                      const std::optional<WriteApproval>& target = std::nullopt);
// Makes the folder `target` when given (the approved one), else where the
// path leads now, with its missing parents, reached the same way.
ToolResult create_dir(const base::json::Json& args,
                      const std::optional<WriteApproval>& target = std::nullopt);
}  // namespace tools::file

namespace tools::browser {
ToolResult open_url(::shell::App& app, const base::json::Json& args);
ToolResult open_path(::shell::App& app, const base::json::Json& args);
}  // namespace tools::browser

namespace tools::ui {
ToolResult focus_window(const base::json::Json& args);
ToolResult click_at(const base::json::Json& args);
ToolResult scroll(::shell::App& app, const base::json::Json& args);
ToolResult type_text(::shell::App& app, const base::json::Json& args);
ToolResult press_key(::shell::App& app, const base::json::Json& args);
ToolResult drag_mouse(const base::json::Json& args);
ToolResult insert_at_cursor(::shell::App& app, const base::json::Json& args);
}  // namespace tools::ui

namespace tools::shell {
// How long run_command lets a program run when the call names no time.
inline constexpr std::chrono::seconds kDefaultTimeout{120};
// What run_command keeps of the program's output and error output, in bytes.
inline constexpr std::size_t kKeptOutput = 4000;
inline constexpr std::size_t kKeptError = 1000;
ToolResult run_command(const base::json::Json& args);
}  // namespace tools::shell
