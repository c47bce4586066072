// What the X server lets this process do to the desktop: synthesise input
// (the XTest extension is present) and capture the screen (a read of the root
// window succeeds). Each probe opens its own short-lived connection to the
// display named by DISPLAY. Any thread may call it.
#pragma once

#include "platform/access.h"

namespace platform::x11 {

// Both false when the display cannot be opened.
DesktopAccess probe_desktop_access();

}  // namespace platform::x11
