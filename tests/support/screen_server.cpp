// Test program: the screen-tools servers of one running Act-mode task, for
// clients that run as separate processes (the MCP SDK, curl). The engine
// works on the X11 desktop when DISPLAY is set, else on the fake desk (a
// 1440x900 display). It starts the line transport and the HTTP transport on
// free loopback ports with the token from TARVIK_SCREEN_TOKEN, prints
// {"http":PORT,"line":PORT} as one line, and serves until its standard input
// closes.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/json.h"
#include "control/desktop.h"
#include "control/engine.h"
#include "control/http.h"
#include "control/mcp.h"
#include "control/mcp_line.h"
#include "control/state.h"
#include "platform/desktop.h"
#include "platform/fake/desk.h"
#include "platform/x11/desktop.h"

namespace {

// No control bar and no effects layer in this program.
class NoStage final : public control::engine::Stage {
 public:
  void effect(std::string_view, std::int32_t, std::int32_t) override {}
  bool keep_clear(std::int32_t, std::int32_t) override { return false; }
};

// Installs the desktop the engine works on.
bool install_desktop() {
  if (const char* display = std::getenv("DISPLAY"); display != nullptr && *display != '\0') {
    auto toolkit = platform::x11::private_toolkit_thread();
    if (!toolkit) return false;
    platform::install(platform::x11::make_desktop(*toolkit));
    return true;
  }
  static auto desk = platform::fake::Desk::create();
  desk->set_displays({platform::DisplayInfo{0, 0, 1440, 900, 1.0f}});
  platform::install(desk->desktop());
  return true;
}

}  // namespace

int main() {
  const char* token = std::getenv("TARVIK_SCREEN_TOKEN");
  if (token == nullptr) {
    std::fputs("TARVIK_SCREEN_TOKEN is not set\n", stderr);
    return 2;
  }
  auto displays = install_desktop() ? platform::current()->screen->displays()
                                    : Result<std::vector<platform::DisplayInfo>>{};
  if (!displays || displays->empty()) {
    std::fputs("no display to work on\n", stderr);
    return 1;
  }
  const auto& display = displays->front();
  control::engine::Monitor monitor{display.x, display.y,
                                   static_cast<std::uint32_t>(display.width * display.scale),
                                   static_cast<std::uint32_t>(display.height * display.scale)};
  auto state = std::make_shared<control::state::Control>(0);
  state->start();
  auto engine = std::make_shared<control::engine::Engine>(
      state, monitor, std::make_shared<control::desktop::imp::Desktop>(),
      std::make_shared<NoStage>());

  auto line_listener = control::net::Listener::bind_loopback();
  auto http_listener = control::net::Listener::bind_loopback();
  if (!line_listener || !http_listener) {
    std::fputs("could not listen\n", stderr);
    return 1;
  }
  base::json::Json ports{{"line", (*line_listener)->port()}, {"http", (*http_listener)->port()}};
  auto handler = control::mcp::handler_for(engine);
  auto line = std::make_unique<control::mcp::LineServer>(std::move(*line_listener), token, handler);
  auto http = std::make_unique<control::http::Server>(std::move(*http_listener), token, handler);
  std::printf("%s\n", base::json::compact(ports).c_str());
  std::fflush(stdout);

  char buffer[256];
  while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  state->end(control::state::Phase::Stopped, "");
  line.reset();
  http.reset();
  handler = nullptr;
  engine.reset();
  // The desktop goes while the X connections it uses still exist.
  platform::install(nullptr);
  // The X layer's own threads (the toolkit's) may still hold a connection:
  // end here rather than race them through static destruction.
  std::fflush(nullptr);
  std::_Exit(0);
}
