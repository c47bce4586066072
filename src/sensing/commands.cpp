// The overlay's way back to the screenshot of its context: the capture the
// core keeps until the next shake, matched by the shake's generation so that
// a newer capture is never taken for the overlay's older context.
#include "sensing/commands.h"

#include "sensing/last_capture.h"

namespace context::commands {

Result<ContextScreenshotArgs> read_context_screenshot(const app::ArgReader& in) {
  ContextScreenshotArgs args;
  args.gen = TRY(in.u64("gen"));
  return args;
}

Result<shell::Answer> context_screenshot(const ContextScreenshotArgs& args) {
  std::optional<std::string> screenshot = last_screenshot(args.gen);
  if (!screenshot) return shell::Answer(nullptr);
  return shell::Answer(std::move(*screenshot));
}

}  // namespace context::commands
