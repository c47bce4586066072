#!/usr/bin/env bash
# Turns keep what the user saw, or say they could not, and the driving tool
# ends cleanly while turns run: see tests/cli/turn_records.py. Needs the
# desktop's session bus for the signed-in session, flock, and node with the
# protocol's SDK for the outside agent; the full-disk and read-only cases
# need a private mount namespace (unshare) and are skipped without one.
set -uo pipefail
: "${TARVIK_IPC:?TARVIK_IPC must name the tarvik-ipc binary}"
: "${TARVIK_SOURCE_DIR:?TARVIK_SOURCE_DIR must name the source tree}"
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] || ! command -v secret-tool >/dev/null; then
  echo "no session bus or no secret-tool: skipped (run inside scripts/with-test-desktop)"
  exit 0
fi
if ! command -v flock >/dev/null; then
  echo "no flock: skipped"
  exit 0
fi
if ! command -v node >/dev/null || [ ! -d "$TARVIK_SOURCE_DIR/web/node_modules/@agentclientprotocol/sdk" ]; then
  echo "node or the protocol SDK is missing: run scripts/install-deps"
  exit 1
fi
exec python3 -B "$TARVIK_SOURCE_DIR/tests/cli/turn_records.py"
