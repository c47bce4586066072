// What the latest shake captured and later questions reuse: the desktop
// summary, the selection and the screenshot. Written by the context capture,
// read by the ask pipeline, outside-agent turns and the overlay (which lets go
// of its own copy of the screenshot while it rests). Any thread may call these.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace context {

// The desktop summary of the latest capture ("" before the first).
std::string last_desktop();
void set_last_desktop(std::string summary);

// The selection of the latest capture ("" before the first).
std::string last_selection();
void set_last_selection(std::string selection);

// The screenshot (base64 JPEG) of the capture that shake `generation` sent to
// the overlay, kept until the next capture is sent; nothing for another
// generation or a capture without one.
std::optional<std::string> last_screenshot(std::uint64_t generation);
void set_last_screenshot(std::uint64_t generation, std::optional<std::string> screenshot);

}  // namespace context
