#!/usr/bin/env bash
# Act-mode tasks end to end through tarvik-ipc's script mode: see
# tests/cli/act_task.py. Needs the test desktop (its X server and session bus).
set -uo pipefail
: "${TARVIK_IPC:?TARVIK_IPC must name the tarvik-ipc binary}"
: "${TARVIK_SOURCE_DIR:?TARVIK_SOURCE_DIR must name the source tree}"
. "$(dirname "${BASH_SOURCE[0]}")/support/needs.sh"
needs_test_desktop display bus
needs_programs secret-tool xdotool node
exec python3 -B "$TARVIK_SOURCE_DIR/tests/cli/act_task.py"
