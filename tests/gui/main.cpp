// The desktop tests' program. Like the real program, it is the screen-tools
// relay when started with "--screen-tools PORT": an Act-mode task started in
// a test hands an outside agent this program's own file as its MCP server.
// Otherwise it runs the tests.
#include <gtest/gtest.h>

#include <string_view>

#include "control/mcp_relay.h"

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "--screen-tools")
    return control::mcp::relay(argc >= 3 ? argv[2] : "");
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
