// Inserting an answer into the application that was in front at the shake:
// the user's clipboard is kept, the answer is put on it, the overlay hides,
// that window gets the focus back, the paste chord is pressed and the user's
// clipboard is put back. A terminal emulator pastes PRIMARY with
// Shift+Insert, so there the answer goes on both selections and both are put
// back. Runs on a worker thread (never the main thread).
#pragma once

#include <chrono>
#include <string>

#include "base/result.h"
#include "shell/app.h"

namespace providers {

// Every blocking step is bounded (clipboard reads wait for their owner a
// bounded time themselves); a step that takes longer ends the command with
// "Inserting the answer took too long and was stopped." and finishes later on
// its own, on copies of what it needs. The user's clipboard is put back after
// a write or a paste that ran out of time, and a paste not yet pressed then
// never is.
inline constexpr std::chrono::milliseconds kInsertStepLimit = std::chrono::seconds(15);

// The `insert_text` command: answers null, or the sentence of the step that
// failed. When the answer cannot be put on the clipboard nothing is pasted.
Result<shell::Json> insert_text(shell::App& app, const std::string& text,
                                std::chrono::milliseconds step_limit = kInsertStepLimit);

}  // namespace providers
