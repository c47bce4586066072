// What the latest shake captured and later questions reuse: the desktop
// summary and the selection. Written by the context capture, read by the ask
// pipeline and outside-agent turns. Any thread may call these.
#pragma once

#include <string>

namespace context {

// The desktop summary of the latest capture ("" before the first).
std::string last_desktop();
void set_last_desktop(std::string summary);

// The selection of the latest capture ("" before the first).
std::string last_selection();
void set_last_selection(std::string selection);

}  // namespace context
