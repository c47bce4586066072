#include "sensing/screenshot.h"

#include <openssl/evp.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "base/log.h"
#include "platform/desktop.h"

#define STB_IMAGE_RESIZE_IMPLEMENTATION
#define STB_IMAGE_RESIZE_STATIC
#include <stb/stb_image_resize.h>

namespace context {
namespace {

constexpr int kJpegQuality = 75;

enum class Path { kShake, kTool };

std::int32_t saturate(double value) {
  if (std::isnan(value)) return 0;
  value = std::trunc(value);
  if (value >= std::numeric_limits<std::int32_t>::max())
    return std::numeric_limits<std::int32_t>::max();
  if (value <= std::numeric_limits<std::int32_t>::min())
    return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(value);
}

bool contains(const platform::DisplayInfo& display, std::int32_t px, std::int32_t py) {
  auto inside = [](std::int64_t p, std::int64_t origin, std::int64_t extent) {
    return origin <= p && p < origin + extent;
  };
  if (inside(px, display.x, display.width) && inside(py, display.y, display.height)) return true;
  const double scale = display.scale;
  return inside(saturate(px * scale), saturate(display.x * scale),
                saturate(display.width * scale)) &&
         inside(saturate(py * scale), saturate(display.y * scale),
                saturate(display.height * scale));
}

bool usable(const platform::Image& image) {
  return image.width > 0 && image.height > 0 && image.stride >= image.width * 4 &&
         image.pixels.size() >= static_cast<std::size_t>(image.stride) * image.height;
}

std::optional<platform::Image> capture_at(std::int32_t x, std::int32_t y, Path path) {
  auto screen = platform::current()->screen;
  std::vector<platform::DisplayInfo> displays;
  if (auto listed = screen->displays()) displays = std::move(*listed);
  const bool tool = path == Path::kTool;

  std::optional<platform::Image> image;
  for (const auto& display : displays) {
    if (!contains(display, x, y)) continue;
    if (auto captured = screen->capture(display)) {
      image = std::move(*captured);
      if (tool)
        base::log::line("[screenshot]", "captured via bounds match on screen {}\u00d7{}",
                        display.width, display.height);
      break;
    }
    if (tool) base::log::line("[screenshot]", "from_point({},{}).capture() failed", x, y);
  }
  if (!image && !displays.empty()) {
    if (tool) base::log::line("[screenshot]", "bounds search failed; falling back to first screen");
    if (auto captured = screen->capture(displays.front())) image = std::move(*captured);
  }
  if (!image) {
    if (tool)
      base::log::line("[screenshot]",
                      "ALL capture attempts failed \u2014 no screenshot will be sent");
    return std::nullopt;
  }
  if (!usable(*image)) {
    if (tool) base::log::line("[screenshot]", "from_raw failed (buffer size mismatch?)");
    return std::nullopt;
  }
  if (tool) {
    base::log::line("[screenshot]", "raw capture: {}\u00d7{} pixels", image->width, image->height);
  } else {
    base::log::line("[screenshot]", "raw pixel grab: {}\u00d7{}", image->width, image->height);
  }
  return image;
}

struct Jpeg {
  unsigned char* data = nullptr;
  unsigned long size = 0;
};

}  // namespace

static unsigned resize_bands() {
  unsigned cores = std::thread::hardware_concurrency();
  return std::clamp(cores, 1u, 8u);
}

std::optional<platform::Image> resize_image(const platform::Image& image, std::uint32_t width,
                                            std::uint32_t height, unsigned bands) {
  if (!usable(image) || width == 0 || height == 0) return std::nullopt;
  platform::Image out;
  out.width = width;
  out.height = height;
  out.stride = width * 4;
  out.format = image.format;
  out.pixels.resize(static_cast<std::size_t>(out.stride) * height);
  bands = std::clamp(bands, 1u, height);
  // Each band of output rows is filtered on a thread of its own from the
  // input rows it needs plus a margin wider than the filter's reach, so
  // bands meet without seams. Four channels are filtered alike: the fourth
  // is alpha or padding, and the JPEG drops it either way.
  const double rows_per_row = static_cast<double>(image.height) / height;
  const std::int64_t margin = static_cast<std::int64_t>(std::ceil(2 * rows_per_row)) + 2;
  std::vector<int> results(bands, 0);
  auto run_band = [&](unsigned band) {
    const std::uint32_t first = height * band / bands, last = height * (band + 1) / bands;
    const double top = first * rows_per_row, bottom = last * rows_per_row;
    const std::int64_t from = std::max<std::int64_t>(0, static_cast<std::int64_t>(top) - margin);
    const std::int64_t to =
        std::min<std::int64_t>(image.height, static_cast<std::int64_t>(std::ceil(bottom)) + margin);
    const double rows = static_cast<double>(to - from);
    results[band] = stbir_resize_region(
        image.pixels.data() + static_cast<std::size_t>(from) * image.stride,
        static_cast<int>(image.width), static_cast<int>(to - from), static_cast<int>(image.stride),
        out.pixels.data() + static_cast<std::size_t>(first) * out.stride, static_cast<int>(width),
        static_cast<int>(last - first), static_cast<int>(out.stride), STBIR_TYPE_UINT8, 4,
        STBIR_ALPHA_CHANNEL_NONE, 0, STBIR_EDGE_CLAMP, STBIR_EDGE_CLAMP, STBIR_FILTER_TRIANGLE,
        STBIR_FILTER_TRIANGLE, STBIR_COLORSPACE_LINEAR, nullptr, 0.0f,
        static_cast<float>((top - from) / rows), 1.0f, static_cast<float>((bottom - from) / rows));
  };
  std::vector<std::thread> workers;
  for (unsigned band = 1; band < bands; ++band) workers.emplace_back(run_band, band);
  run_band(0);
  for (auto& worker : workers) worker.join();
  for (int result : results)
    if (!result) return std::nullopt;
  return out;
}

std::string base64_encode(const std::uint8_t* data, std::size_t size) {
  std::string out(4 * ((size + 2) / 3), '\0');
  int written =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(written < 0 ? 0 : static_cast<std::size_t>(written));
  return out;
}

std::optional<platform::Image> capture_raw_screenshot(std::int32_t x, std::int32_t y) {
  return capture_at(x, y, Path::kShake);
}

std::pair<std::uint32_t, std::uint32_t> screenshot_size(std::uint32_t width, std::uint32_t height) {
  if (width <= kMaxScreenshotSide && height <= kMaxScreenshotSide) return {width, height};
  const float scale =
      static_cast<float>(kMaxScreenshotSide) / static_cast<float>(std::max(width, height));
  // The longer side becomes the limit exactly (a float product can fall a
  // hair short of it); the other keeps the ratio, at least one pixel.
  auto side = [&](std::uint32_t length) {
    auto scaled = static_cast<std::uint32_t>(static_cast<float>(length) * scale);
    return std::clamp(scaled, 1u, kMaxScreenshotSide);
  };
  if (width >= height) return {kMaxScreenshotSide, side(height)};
  return {side(width), kMaxScreenshotSide};
}

std::optional<std::string> encode_screenshot_to_b64(const platform::Image& image) {
  if (!usable(image)) return std::nullopt;
  const platform::Image* source = &image;
  platform::Image scaled;
  auto [width, height] = screenshot_size(image.width, image.height);
  if (width != image.width || height != image.height) {
    base::log::line("[screenshot]", "large display ({}\u00d7{}) \u2192 resizing to {}\u00d7{}",
                    image.width, image.height, width, height);
    auto resized = resize_image(image, width, height, resize_bands());
    if (!resized) {
      base::log::line("[screenshot]", "JPEG encoding failed");
      return std::nullopt;
    }
    scaled = std::move(*resized);
    source = &scaled;
  }

  tjhandle encoder = tjInitCompress();
  if (!encoder) {
    base::log::line("[screenshot]", "JPEG encoding failed");
    return std::nullopt;
  }
  Jpeg jpeg;
  const int format = source->format == platform::PixelFormat::kBgrx ? TJPF_BGRX : TJPF_RGBX;
  int failed =
      tjCompress2(encoder, source->pixels.data(), static_cast<int>(source->width),
                  static_cast<int>(source->stride), static_cast<int>(source->height), format,
                  &jpeg.data, &jpeg.size, TJSAMP_420, kJpegQuality, TJFLAG_FASTDCT);
  tjDestroy(encoder);
  if (failed != 0 || jpeg.data == nullptr) {
    if (jpeg.data) tjFree(jpeg.data);
    base::log::line("[screenshot]", "JPEG encoding failed");
    return std::nullopt;
  }
  base::log::line("[screenshot]", "JPEG ready: {} bytes (~{} KB base64)", jpeg.size,
                  jpeg.size * 4 / 3072);
  std::string encoded = base64_encode(jpeg.data, jpeg.size);
  tjFree(jpeg.data);
  return encoded;
}

std::optional<ToolScreenshot> capture_screenshot_for_tool() {
  auto image = capture_at(0, 0, Path::kTool);
  if (!image) return std::nullopt;
  auto encoded = encode_screenshot_to_b64(*image);
  if (!encoded) return std::nullopt;
  // Read the size back from the JPEG itself.
  std::vector<unsigned char> bytes(encoded->size() / 4 * 3 + 3);
  int decoded =
      EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(encoded->data()),
                      static_cast<int>(encoded->size()));
  if (decoded <= 0) return std::nullopt;
  tjhandle decoder = tjInitDecompress();
  if (!decoder) return std::nullopt;
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  int failed = tjDecompressHeader3(decoder, bytes.data(), static_cast<unsigned long>(decoded),
                                   &width, &height, &subsampling, &colorspace);
  tjDestroy(decoder);
  if (failed != 0) return std::nullopt;
  return ToolScreenshot{std::move(*encoded), static_cast<std::uint32_t>(width),
                        static_cast<std::uint32_t>(height)};
}

}  // namespace context
