// The application context as constants, and the default window icon drawn in
// code: a violet rounded square with a white four-pointed spark, antialiased
// by sampling each pixel 4 × 4 times.
#include "shell/context.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "shell/windows.h"

namespace shell {
namespace {

constexpr const char* kPagePolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data:; font-src 'self' data:; connect-src 'self' ipc: http://ipc.localhost; "
    "object-src 'none'; frame-src 'none'; base-uri 'none'; form-action 'none'";

constexpr const char* kDevelopmentPolicy =
    "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data:; font-src 'self' data:; "
    "connect-src 'self' ipc: http://ipc.localhost ws://localhost:5173; "
    "object-src 'none'; frame-src 'none'; base-uri 'none'; form-action 'none'";

// Set only by a build configured with TARVIK_DEVELOPMENT=ON.
#ifdef TARVIK_DEVELOPMENT
constexpr bool kDevelopmentBuild = true;
#else
constexpr bool kDevelopmentBuild = false;
#endif

// Coverage (0..1) of the icon's two shapes at a point of the 32 × 32 square.
double rounded_square(double x, double y) {
  constexpr double inset = 1.0, radius = 7.0, size = 32.0;
  double cx = std::clamp(x, inset + radius, size - inset - radius);
  double cy = std::clamp(y, inset + radius, size - inset - radius);
  return std::hypot(x - cx, y - cy) <= radius ? 1.0 : 0.0;
}

double spark(double x, double y) {
  // An astroid: |dx|^(2/3) + |dy|^(2/3) <= r^(2/3).
  constexpr double centre = 16.0, reach = 10.5;
  double dx = std::abs(x - centre), dy = std::abs(y - centre);
  return std::cbrt(dx * dx) + std::cbrt(dy * dy) <= std::cbrt(reach * reach) ? 1.0 : 0.0;
}

WindowIcon draw_icon() {
  WindowIcon icon{.width = 32, .height = 32, .rgba = std::vector<std::uint8_t>(32 * 32 * 4)};
  constexpr int samples = 4;
  for (int py = 0; py < 32; ++py) {
    for (int px = 0; px < 32; ++px) {
      double square = 0, star = 0;
      for (int sy = 0; sy < samples; ++sy)
        for (int sx = 0; sx < samples; ++sx) {
          double x = px + (sx + 0.5) / samples, y = py + (sy + 0.5) / samples;
          square += rounded_square(x, y);
          star += spark(x, y) * rounded_square(x, y);
        }
      square /= samples * samples;
      star /= samples * samples;
      // Violet from top (#7c5cff) to bottom (#4b2bd6), the spark white on it.
      double t = py / 31.0;
      double base[3] = {0x7c + (0x4b - 0x7c) * t, 0x5c + (0x2b - 0x5c) * t,
                        0xff + (0xd6 - 0xff) * t};
      double mix = square > 0 ? star / square : 0;
      std::uint8_t* pixel = &icon.rgba[(py * 32 + px) * 4];
      for (int c = 0; c < 3; ++c)
        pixel[c] = static_cast<std::uint8_t>(std::lround(base[c] * (1 - mix) + 255 * mix));
      pixel[3] = static_cast<std::uint8_t>(std::lround(square * 255));
    }
  }
  return icon;
}

}  // namespace

std::string SemanticVersion::text() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion version;
  std::uint64_t* parts[] = {&version.major, &version.minor, &version.patch};
  const char* at = text.data();
  const char* end = text.data() + text.size();
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (at == end || *at != '.') return std::nullopt;
      ++at;
    }
    // No sign, no leading zeros except "0" itself.
    if (at == end || *at < '0' || *at > '9') return std::nullopt;
    if (*at == '0' && at + 1 != end && at[1] >= '0' && at[1] <= '9') return std::nullopt;
    auto [next, error] = std::from_chars(at, end, *parts[i]);
    if (error != std::errc()) return std::nullopt;
    at = next;
  }
  if (at != end) return std::nullopt;
  return version;
}

ShellContext build_shell_context(AssetTable assets) {
  ShellContext context;
  context.config.identity = {
      .product_name = "Tarvik", .version = "0.5.0", .identifier = "app.tarvik.desktop"};
  context.config.windows = configured_windows();
  context.config.security = {.page_policy = kPagePolicy,
                             .development_policy = kDevelopmentPolicy,
                             .policy_amendment = true,
                             .file_protocol = false};
  context.config.clear_view_background = true;
  context.config.development_url = "http://localhost:5173/";
  context.config.load_from_development_server = kDevelopmentBuild;
  context.config.frontend_folder = "../dist";
  context.config.package_icons = {"icons/32x32.png", "icons/128x128.png", "icons/icon.ico",
                                  "icons/icon.icns"};
  context.package = {
      .name = "Tarvik",
      .version = *parse_semantic_version("0.5.0"),
      .authors = "",
      .description = "Shake the pointer to bring up a floating AI overlay, powered by Ollama.",
      .package_name = "tarvik"};
  context.permissions = resolved_permission_table();
  context.default_window_icon = draw_icon();
  context.assets = std::move(assets);
  return context;
}

}  // namespace shell
