// The page-opener start. The address is checked before anything is opened:
// only https pages, and nothing that a shell or a browser launcher might read
// as more than one word, reach the desktop's opener, which gets the address as
// its one argument, with no shell in between.
#include "agents/connect.h"

#include <cstdlib>
#include <optional>
#include <string>

#include "base/process.h"
#include "base/text.h"

namespace agents::connect {

namespace {

constexpr std::string_view kMarkVariable = "TARVIK_OPENS_PAGES";

}  // namespace

bool is_openable_address(std::string_view address) {
  if (!address.starts_with("https://")) return false;
  while (!address.empty()) {
    auto c = base::text::next_code_point(address);
    if (!c || base::text::is_white_space(*c) || base::text::is_control(*c) || *c == U'"')
      return false;
  }
  return true;
}

PageOpenerStart open_for_agent(int argc, const char* const* argv) {
  if (std::getenv(kMarkVariable.data()) == nullptr) return {};
  // Neither variable may reach the opener: xdg-open would hand the page to
  // `BROWSER`, which is this program, and it would open pages again.
  ::unsetenv(kMarkVariable.data());
  ::unsetenv("BROWSER");

  PageOpenerStart start{.is_page_opener = true, .exit_code = 1};
  if (argc < 2 || argv[1] == nullptr) return start;
  std::string_view address = argv[1];
  if (!is_openable_address(address)) return start;
  auto opened =
      base::process::start_detached({.program = "xdg-open", .args = {std::string(address)}});
  if (opened) start.exit_code = 0;
  return start;
}

}  // namespace agents::connect
