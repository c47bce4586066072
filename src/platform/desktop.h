// The desktop layer as the subsystems reach it: one object per service,
// gathered in one Desktop. The program installs the X11 desktop at start;
// tests install a scripted one (platform/fake). Until something is installed
// the desktop is a fake one with no display. Any thread may call these.
#pragma once

#include <memory>

#include "platform/access.h"
#include "platform/clipboard.h"
#include "platform/front_app.h"
#include "platform/input.h"
#include "platform/pointer.h"
#include "platform/screen.h"
#include "platform/window_list.h"

namespace platform {

struct Desktop {
  std::shared_ptr<Pointer> pointer;
  std::shared_ptr<Input> input;
  std::shared_ptr<Screen> screen;
  std::shared_ptr<WindowList> windows;
  std::shared_ptr<Clipboard> clipboard;
  std::shared_ptr<Access> access;
  std::shared_ptr<FrontApp> front_app;  // may be null: nothing beyond titles is known
};

// The installed desktop (never null).
std::shared_ptr<const Desktop> current();
// Replaces the installed desktop; work already running keeps the old one.
void install(std::shared_ptr<const Desktop> desktop);

}  // namespace platform
