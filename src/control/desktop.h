// The desk layer's free functions that the shake already needs and Act mode
// builds on: the front target (the window that has the keyboard), the
// application identifier of a process, and a fresh input object for one
// input job. Any thread may call these.
#pragma once

#include <cstdint>
#include <memory>

#include "base/result.h"
#include "control/safety.h"
#include "platform/input.h"
#include "platform/types.h"

namespace control::desktop::imp {

// The front target: a visible search panel first, else the first ordinary
// window of the front application, else that application with number −pid.
// The empty window when nothing is in front. Never fails.
safety::Window front();

// A window's description: class by its application, title, number, own.
safety::Window describe(const platform::OnScreen& entry);

// The application identifier of a process ("" when unknown).
std::string bundle_of(std::int32_t pid);

// A visible launcher panel (a window above layer 0, wider than 200 and taller
// than 40 points, not transparent, of a known launcher).
bool is_search_panel(const platform::OnScreen& entry);

// A new input object with default settings, or the input layer's sentence.
Result<std::unique_ptr<platform::InputSession>> input_backend();

}  // namespace control::desktop::imp
