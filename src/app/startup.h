// Process start: the three ways of starting (page opener for an outside
// agent's sign-in, screen-tools relay, the application itself) and the wiring
// of the application on the desktop shell: shared state, command router,
// window hooks, the setup hook and the exit task. Runs on the main thread.
#pragma once

#include <functional>
#include <optional>

#include "app/state.h"
#include "base/result.h"
#include "control/state.h"
#include "shell/app.h"
#include "shell/assets.h"

namespace shell::gtk {
class GtkApp;
}

namespace app::startup {

// The application's version, given to the welcome check.
inline constexpr const char* kVersion = "0.5.0";

// Runs the process and answers its exit status.
int run(int argc, char** argv);

// What the start-up bench changes in `run`, nothing else: the front end the
// windows show (a page that calls the core at once), and a look at the shell
// on the main thread once it exists, before its windows do.
struct BenchHooks {
  std::optional<shell::AssetTable> assets;
  std::function<void(shell::gtk::GtkApp&)> observe;
};
int run(int argc, char** argv, BenchHooks hooks);

// The start-up hook: the welcome window when it is due for this version or
// the user is signed out, else the start-up notice; then the tray icon, the
// clipboard tracker and the pointer listener. With the application state it
// also starts the session keeper, which announces every change of the
// signed-in state. Runs on the main thread once the four configured windows
// exist.
Status setup_hook(shell::App& app, std::shared_ptr<AppState> state = nullptr);

// Ends the pointer listener the setup hook started (waits for it, bounded).
void stop_desktop_sensing();

// At exit: stops the session keeper, answers no to every tool call waiting
// for the user (and to any asked later), stops every turn (a streaming
// answer is saved as it was shown, marked as cut short), ends a running
// Act-mode task, then the outside agent, and waits (bounded) for the turns
// to end, so no turn outlives the app it reports to. Answers false when one
// was still running when the wait ran out.
bool exit_task(AppState& state, control::ControlState& control);

}  // namespace app::startup
