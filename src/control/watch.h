// The watchers of a running Act-mode task: the status watcher sends each
// change of the status to both windows ("control-state") and keeps the bar's
// height in step; the pointer watcher sends the pointer to the effects layer
// ("control-pointer") every 33 ms while it moves and about twice a second
// while it rests, and runs the engine's check for the user taking the mouse
// and the time limit. Both end by themselves once the task has finished.
#pragma once

#include <memory>

#include "shell/app.h"

namespace control {

class Session;

// Starts both watchers on threads of their own and returns at once.
void watch(shell::App& app, std::shared_ptr<Session> session);

}  // namespace control
