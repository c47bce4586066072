// The command router: the one handler the shell calls for every command a
// page invokes. It matches the command name exactly, reads the arguments into
// the command's own record, applies the command's window rule, and runs the
// body either at once on the main thread (synchronous commands) or as a task
// on the worker pool (asynchronous commands), answering the calling page
// exactly once.
#pragma once

#include <memory>

#include "app/state.h"
#include "control/state.h"
#include "shell/app.h"

namespace app::router {

// What every command may use besides its arguments. The app outlives every
// command it runs.
struct Context {
  shell::App* app = nullptr;
  std::shared_ptr<AppState> state;
  std::shared_ptr<control::ControlState> control;
};

// Routes one call. Called by the shell on the main thread.
void route(const Context& context, shell::Invocation call, shell::Reply reply);

// The handler to install with shell::App::set_command_handler.
shell::CommandHandler handler(Context context);

}  // namespace app::router
