#include "sensing/permissions.h"

#include "platform/desktop.h"

namespace permissions {

base::json::OrderedJson to_json(const Permissions& permissions) {
  base::json::OrderedJson out = base::json::OrderedJson::object();
  out["accessibility"] = permissions.accessibility;
  out["screen_recording"] = permissions.screen_recording;
  return out;
}

Permissions current() {
  auto access = platform::current()->access->probe();
  return {.accessibility = access.synthetic_input, .screen_recording = access.screen_capture};
}

Status ask(std::string_view kind) {
  if (kind != "accessibility" && kind != "screen_recording")
    return fail("There is no such permission.");
  // X11 has no permission panes to open; there is nothing to request.
  return {};
}

}  // namespace permissions
