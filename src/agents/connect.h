// The page-opener start: when an outside agent's sign-in asks its browser (the
// `BROWSER` variable, pointed at this program) to show a page, this program is
// started with `TARVIK_OPENS_PAGES` set and only hands that one https page to
// the desktop's opener, then exits. Any thread may call it, but it changes the
// process environment, so start-up calls it before other threads exist.
#pragma once

#include <string_view>

namespace agents::connect {

// What the page-opener check decided about this start.
struct PageOpenerStart {
  // True when this start only opens a page; the process then exits at once.
  bool is_page_opener = false;
  // The exit status of a page-opener start: 0 when the page was handed to
  // the opener, 1 otherwise.
  int exit_code = 0;
};

// The first step of start-up. Without `TARVIK_OPENS_PAGES` (an empty value
// counts as set) it changes nothing and answers a normal start. Otherwise it
// removes `TARVIK_OPENS_PAGES` and `BROWSER` from the environment and, when
// the first argument after the program name is an address it accepts, starts
// `xdg-open` on it without waiting.
PageOpenerStart open_for_agent(int argc, const char* const* argv);

// Whether `address` may be opened: it starts with "https://" and holds no
// white space, control character or double quote, and is valid UTF-8.
bool is_openable_address(std::string_view address);

}  // namespace agents::connect
