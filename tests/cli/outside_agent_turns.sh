#!/usr/bin/env bash
# Outside-agent turns through tarvik-ipc's script mode against the scripted
# agent built on the protocol's SDK (tests/support/acp_test_agent.mjs): see
# tests/cli/outside_agent_turns.py. Needs the desktop's session bus for the signed-in
# session.
set -uo pipefail
: "${TARVIK_IPC:?TARVIK_IPC must name the tarvik-ipc binary}"
: "${TARVIK_SOURCE_DIR:?TARVIK_SOURCE_DIR must name the source tree}"
. "$(dirname "${BASH_SOURCE[0]}")/support/needs.sh"
needs_test_desktop bus
needs_programs secret-tool
if ! command -v node >/dev/null || [ ! -d "$TARVIK_SOURCE_DIR/web/node_modules/@agentclientprotocol/sdk" ]; then
  echo "node or the protocol SDK is missing: run scripts/install-deps"
  exit 1
fi
exec python3 -B "$TARVIK_SOURCE_DIR/tests/cli/outside_agent_turns.py"
