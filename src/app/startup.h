// Process start: the three ways of starting (page opener for an outside
// agent's sign-in, screen-tools relay, the application itself) and the wiring
// of the application on the desktop shell: shared state, command router,
// window hooks, the setup hook and the exit task. Runs on the main thread.
#pragma once

#include "app/state.h"
#include "base/result.h"
#include "control/state.h"
#include "shell/app.h"

namespace app::startup {

// The application's version, given to the welcome check.
inline constexpr const char* kVersion = "0.5.0";

// Runs the process and answers its exit status.
int run(int argc, char** argv);

// The start-up hook: tray icon, then the welcome window when it is due for
// this version or the user is signed out, else the start-up notice. With the
// application state it also starts the session keeper, which announces every
// change of the signed-in state. Runs on the main thread once the four
// configured windows exist.
Status setup_hook(shell::App& app, std::shared_ptr<AppState> state = nullptr);

// Close requests: the welcome window is never closed, only hidden.
void on_close_request(shell::App& app, shell::CloseRequest& request);

// At exit: stops the session keeper, ends a running Act-mode task, then the
// outside agent; waits.
void exit_task(control::ControlState& control, agents::manager::AgentManager& agents);

}  // namespace app::startup
