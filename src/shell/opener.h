// Opening an address with the desktop's default handler: `xdg-open`, found on
// the PATH for children, started directly (never through a shell) with the
// address as its one argument, in a session of its own. Any thread may call
// it; starting the child may wait for the login shell's PATH at start-up, so
// the main thread hands the call to the blocking pool.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"

namespace shell {

// The address as it may go to the opener, or the sentence why not. Refused:
// an empty address, one that starts with "-" (xdg-open would read it as an
// option), text that is not UTF-8, and any white space or control character
// (a launcher that splits or re-parses its command line would see more than
// one address). From a mailto address the "attach" and "attachment"
// parameters are removed, whatever their letter case or percent-encoding:
// mail programs that honour them would attach a file of the user's chosen by
// whoever wrote the link.
Result<std::string> openable_address(std::string_view address);

// Starts `xdg-open ADDRESS` (after `openable_address`) and returns once the
// child runs; its exit status is collected in the background (a failure there
// is only logged, since the handler may run for as long as the opened
// application).
Status open_with_desktop(std::string_view address);

// Like `open_with_desktop`, then waits at most `bound` for xdg-open to end:
// an exit status other than 0, or an opener that cannot start, fails with a
// clause saying what went wrong ("no application is set up to open it (exit
// status 3)", "xdg-open could not start (No such file or directory)"); an
// opener still running at the bound has handed over to a program and counts
// as opened. An address `openable_address` refuses fails with its sentence.
Status open_with_desktop_and_wait(std::string_view address, std::chrono::milliseconds bound);

}  // namespace shell
