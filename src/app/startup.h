// Process start: the three ways of starting (page opener, screen-tools
// relay, the application) and the wiring of the application on the shell.
#pragma once

namespace app::startup {

// Runs the process and answers its exit status.
int run(int argc, char** argv);

}  // namespace app::startup
