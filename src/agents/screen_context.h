// The screen-context text: a short block in the user's voice that tells an
// outside agent (or Act mode's model) what was on the screen when the user
// asked — the front application, its window title, page address or folder,
// the selection and the open windows — marked as background information, not
// instructions. Pure text building; any thread may call it.
#pragma once

#include <optional>
#include <string>

#include "base/json.h"

namespace agents {

// The block for these inputs and the latest desktop summary
// (`context::last_desktop`), or nothing when there is nothing to say. Only
// the string members "app_name", "browser_url" and "file_path" of
// `app_context` are read; anything else counts as absent.
std::optional<std::string> screen_context(const std::optional<std::string>& window_title,
                                          const std::optional<base::json::Json>& app_context,
                                          const std::optional<std::string>& selected_text);

// The same with the desktop summary passed in.
std::optional<std::string> screen_context_with(const std::optional<std::string>& window_title,
                                               const std::optional<base::json::Json>& app_context,
                                               const std::optional<std::string>& selected_text,
                                               const std::string& desktop_summary);

}  // namespace agents
