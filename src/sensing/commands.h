// The page command of desktop sensing: `context_screenshot`, with which the
// overlay gets back the screenshot of its context after letting go of its
// own copy while it rested hidden. Its argument record is read by its
// camelCase key; the router binds the name. Any thread may run it.
#pragma once

#include <cstdint>

#include "app/args.h"
#include "base/result.h"
#include "shell/app.h"

namespace context::commands {

struct ContextScreenshotArgs {
  std::uint64_t gen = 0;  // the shake whose "context-ready" the overlay holds
};
Result<ContextScreenshotArgs> read_context_screenshot(const app::ArgReader& in);

// The screenshot (base64 JPEG) that shake `gen` captured, or null when that
// shake had none or a newer capture has been sent since.
Result<shell::Answer> context_screenshot(const ContextScreenshotArgs& args);

}  // namespace context::commands
