// Opening an address with the desktop's default handler: `xdg-open`, found on
// PATH, started directly (never through a shell) with the address as its one
// argument, in a process group of its own. Any thread may call it.
#pragma once

#include <string_view>

#include "base/result.h"

namespace shell {

// Starts `xdg-open ADDRESS` and returns once the child runs; its exit status
// is collected in the background (a failure there is only logged, since the
// handler may run for as long as the opened application).
Status open_with_desktop(std::string_view address);

}  // namespace shell
