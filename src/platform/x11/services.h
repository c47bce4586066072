// The X11 implementations of the desktop layer's services, made by
// make_desktop (platform/x11/desktop.h). Each holds its own display
// connection(s); see each service's interface for which threads may call it.
#pragma once

#include <memory>

#include "platform/access.h"
#include "platform/clipboard.h"
#include "platform/front_app.h"
#include "platform/input.h"
#include "platform/pointer.h"
#include "platform/screen.h"
#include "platform/window_list.h"
#include "platform/x11/desktop.h"

namespace platform::x11 {

std::shared_ptr<Pointer> make_pointer();
std::shared_ptr<Input> make_input();
std::shared_ptr<Screen> make_screen();
std::shared_ptr<WindowList> make_window_list();
std::shared_ptr<Clipboard> make_clipboard(MainThread toolkit);
std::shared_ptr<Access> make_access();

// Clipboard::owned_by on a connection of its own.
bool selection_owned_by(Selection selection, std::int64_t window);
std::shared_ptr<FrontApp> make_front_app();
// WindowList::watch_active on a connection of its own.
std::unique_ptr<Watch> watch_active_window(std::function<void()> changed);

}  // namespace platform::x11
