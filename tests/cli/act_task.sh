#!/usr/bin/env bash
# Act-mode tasks end to end through tarvik-ipc's script mode: see
# tests/cli/act_task.py. Needs the test desktop (its X server and session bus).
set -uo pipefail
: "${TARVIK_IPC:?TARVIK_IPC must name the tarvik-ipc binary}"
: "${TARVIK_SOURCE_DIR:?TARVIK_SOURCE_DIR must name the source tree}"
if [ -z "${DISPLAY:-}" ] || [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] || ! command -v secret-tool >/dev/null; then
  echo "no display, session bus or secret-tool: skipped (run inside scripts/with-test-desktop)"
  exit 0
fi
if ! command -v xdotool >/dev/null || ! command -v node >/dev/null; then
  echo "xdotool or node is missing: run scripts/install-deps"
  exit 1
fi
exec python3 -B "$TARVIK_SOURCE_DIR/tests/cli/act_task.py"
