// Test program: the screen-tools servers of one Act-mode task, for clients
// that run as separate processes (the MCP SDK, curl). It starts the line
// transport and the HTTP transport on free loopback ports with the token
// from TARVIK_SCREEN_TOKEN, prints {"http":PORT,"line":PORT} as one line,
// and serves until its standard input closes.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/json.h"
#include "control/http.h"
#include "control/mcp.h"
#include "control/mcp_line.h"

namespace {

using control::mcp::Json;

// Stands in for the action engine: a screenshot answers a one-pixel JPEG and
// a note, any other tool a text naming what it was given.
Json run_tool(const std::string& name, const Json& arguments) {
  static const char kPixel[] =
      "/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDAAgGBgcGBQgHBwcJCQgKDBQNDAsLDBkSEw8UHRofHh0aHBwgJC4nICIs"
      "IxwcKDcpLDAxNDQ0Hyc5PTgyPC4zNDL/wAALCAABAAEBAREA/8QAFAABAAAAAAAAAAAAAAAAAAAACf/EABQQAQAAAAAA"
      "AAAAAAAAAAAAAAD/2gAIAQEAAD8AKp//2Q==";
  if (name == "screenshot")
    return Json{{"content",
                 Json::array({Json{{"type", "image"}, {"mimeType", "image/jpeg"}, {"data", kPixel}},
                              Json{{"type", "text"}, {"text", "Here is the screen."}}})},
                {"isError", false}};
  return Json{
      {"content", Json::array({Json{{"type", "text"},
                                    {"text", name + " " + base::json::compact(arguments)}}})},
      {"isError", name.empty()}};
}

}  // namespace

int main() {
  const char* token = std::getenv("TARVIK_SCREEN_TOKEN");
  if (token == nullptr) {
    std::fputs("TARVIK_SCREEN_TOKEN is not set\n", stderr);
    return 2;
  }
  auto line_listener = control::net::Listener::bind_loopback();
  auto http_listener = control::net::Listener::bind_loopback();
  if (!line_listener || !http_listener) {
    std::fputs("could not listen\n", stderr);
    return 1;
  }
  Json ports{{"line", (*line_listener)->port()}, {"http", (*http_listener)->port()}};
  control::mcp::Handler handler = [](const Json& message) {
    return control::mcp::handle(run_tool, message);
  };
  control::mcp::LineServer line(std::move(*line_listener), token, handler);
  control::http::Server http(std::move(*http_listener), token, handler);
  std::printf("%s\n", base::json::compact(ports).c_str());
  std::fflush(stdout);

  char buffer[256];
  while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  line.end();
  http.end();
  return 0;
}
