// Pictures of a display for the model: the display under the pointer at a
// shake, and the main display for the agent's screenshot tool. A capture is
// reduced to at most 2560 pixels on its longer side (triangle filter),
// encoded as JPEG (quality 75) and handed on as standard base64. Any thread
// may call these.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/types.h"

namespace context {

// The longest side a screenshot keeps.
inline constexpr std::uint32_t kMaxScreenshotSide = 2560;

// The display under (x, y) (points of the global desktop), captured whole.
std::optional<platform::Image> capture_raw_screenshot(std::int32_t x, std::int32_t y);

// The size an image of w by h is scaled to (itself when small enough).
std::pair<std::uint32_t, std::uint32_t> screenshot_size(std::uint32_t width, std::uint32_t height);

// The image scaled to width by height with a triangle filter, the rows
// shared out among `bands` threads. Nothing when the image is unusable.
std::optional<platform::Image> resize_image(const platform::Image& image, std::uint32_t width,
                                            std::uint32_t height, unsigned bands);

// Scale, JPEG, base64. Nothing when the encoding fails.
std::optional<std::string> encode_screenshot_to_b64(const platform::Image& image);

// The main display (the one containing (0, 0)) for the screenshot tool: the
// base64 JPEG and its width and height, read back from the JPEG itself.
struct ToolScreenshot {
  std::string base64;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
std::optional<ToolScreenshot> capture_screenshot_for_tool();

// Standard base64 with padding.
std::string base64_encode(const std::uint8_t* data, std::size_t size);

}  // namespace context
