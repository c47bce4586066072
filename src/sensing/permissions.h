// The two desktop permissions the assistant works with: driving the keyboard
// and pointer ("accessibility") and capturing the screen
// ("screen_recording"). X11 has no privacy permissions: input is possible when
// the X server offers the XTest extension, capture when a read of the root
// window succeeds; without a display both are missing. Asking for a
// permission opens nothing and answers as for one already granted. Any thread
// may call these.
#pragma once

#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace permissions {

struct Permissions {
  bool accessibility = false;     // synthetic input is possible
  bool screen_recording = false;  // the screen can be captured
};

// {"accessibility": ..., "screen_recording": ...}
base::json::OrderedJson to_json(const Permissions& permissions);

// Both permissions as they are at the moment of the call; never prompts.
Permissions current();

// Asks for the permission `kind` ("accessibility" or "screen_recording",
// exactly); any other kind answers "There is no such permission.".
Status ask(std::string_view kind);

}  // namespace permissions
