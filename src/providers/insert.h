// Inserting an answer into the application that was in front at the shake:
// the user's clipboard is kept, the answer is put on it, the overlay hides,
// that window gets the focus back, the paste chord is pressed and the user's
// clipboard is put back. A terminal emulator pastes PRIMARY with
// Shift+Insert, so there the answer goes on both selections and both are put
// back. Runs on a worker thread (never the main thread).
#pragma once

#include <string>

#include "base/result.h"
#include "shell/app.h"

namespace providers {

// The `insert_text` command: answers null, or the sentence of the step that
// failed. When the answer cannot be put on the clipboard nothing is pasted.
Result<shell::Json> insert_text(shell::App& app, const std::string& text);

}  // namespace providers
