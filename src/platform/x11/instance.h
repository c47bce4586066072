// One Tarvik per X display: the running program owns the selection
// "_TARVIK_S<screen>" on a connection of its own that stays open for the
// rest of the process. The X server lets the selection go when that
// connection closes, however the process ends, so nothing stale is left;
// and unlike a lock file it does not depend on what the environment says
// about the user's folders. Called once, on the main thread, at start-up.
#pragma once

#include <string>

namespace platform::x11 {

enum class DisplayClaim { kFirst, kAlreadyRunning, kNoDisplay };

// Takes the selection `prefix` + the default screen's number on the display
// that DISPLAY names. kNoDisplay when no display can be opened (the start
// then fails later with its own sentence).
DisplayClaim claim_display(const std::string& prefix = "_TARVIK_S");

}  // namespace platform::x11
