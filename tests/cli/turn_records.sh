#!/usr/bin/env bash
# Turns keep what the user saw, or say they could not, and the driving tool
# ends cleanly while turns run: see tests/cli/turn_records.py. Needs the
# desktop's session bus for the signed-in session (a test desktop of its own
# when there is none), secret-tool, flock, and node with the protocol's SDK
# for the outside agent; the full-disk and read-only cases need a private
# mount namespace (unshare, as root or in a user namespace), and the test
# shows as skipped when none can be made.
set -uo pipefail
: "${TARVIK_IPC:?TARVIK_IPC must name the tarvik-ipc binary}"
: "${TARVIK_SOURCE_DIR:?TARVIK_SOURCE_DIR must name the source tree}"
. "$(dirname "${BASH_SOURCE[0]}")/support/needs.sh"
needs_test_desktop bus
needs_programs secret-tool flock node unshare
[ -d "$TARVIK_SOURCE_DIR/web/node_modules/@agentclientprotocol/sdk" ] ||
  { echo "FAIL the protocol's SDK is missing: run scripts/install-deps"; exit 1; }
exec python3 -B "$TARVIK_SOURCE_DIR/tests/cli/turn_records.py"
