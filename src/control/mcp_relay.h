// The screen-tools relay: an outside agent driving an Act-mode task starts
// this program with "--screen-tools PORT" as an MCP server on its standard
// input and output, with the task's token in `TARVIK_SCREEN_TOKEN`. The relay
// connects to the running application's line transport on 127.0.0.1, proves
// itself with the token line, and copies bytes both ways, uninterpreted,
// until either side ends. It starts no user interface and keeps no state.
//
// Called from the main thread at start-up, instead of the application.
#pragma once

#include <string_view>

namespace control::mcp {

// Runs the relay to its end and answers the process exit status: 0 after the
// connection ended, 1 when nothing listens on the port ("screen tools: no
// task is running") or the token could not be sent, 2 when the port text is
// not a port number or the token variable is missing, not UTF-8, holds a
// control character or is too long for the token line (199 bytes at most)
// ("screen tools: only Tarvik can start these"). A missing port is passed as
// the empty text.
int relay(std::string_view port_text);

}  // namespace control::mcp
