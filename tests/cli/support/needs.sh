# What a command-line test needs from the machine, decided in one place for
# all of them (sourced, never run by itself). A test that lacks what it can
# make makes it: the test desktop (an X display, a session bus and an
# unlocked keyring) by running again inside scripts/with-test-desktop, a
# fixed loopback port that something else holds by running again in a
# private network namespace. What a test can neither find nor make ends it
# with status 77, which ctest shows as skipped (SKIP_RETURN_CODE), never as
# passed. A missing program that scripts/install-deps installs is a failure.

# Ends the test as skipped, saying why.
skip_test() {
  echo "SKIP: $*"
  exit 77
}

# Ends the test as failed when a program is missing.
needs_programs() { # PROGRAM...
  local program
  for program in "$@"; do
    command -v "$program" >/dev/null ||
      { echo "FAIL $program is missing: run scripts/install-deps"; exit 1; }
  done
}

# needs_test_desktop display|bus...: runs the test again inside a test
# desktop of its own when it lacks the X display or the session bus it
# needs; skips it when none can be made, or when the one made still lacks it.
needs_test_desktop() {
  local lacking=() need tool
  for need in "$@"; do
    case $need in
      display) [ -n "${DISPLAY:-}" ] || lacking+=("X display") ;;
      bus) [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] || lacking+=("session bus") ;;
      *) echo "FAIL needs_test_desktop: unknown need \"$need\""; exit 1 ;;
    esac
  done
  [ ${#lacking[@]} -eq 0 ] && return 0
  local what=${lacking[0]}
  [ ${#lacking[@]} -eq 1 ] || what="${lacking[0]} or ${lacking[1]}"
  # Inside a test desktop already: it did not give what it should.
  [ -z "${TARVIK_TEST_DESKTOP:-}" ] || skip_test "the test desktop has no $what"
  for tool in Xvfb dbus-run-session gnome-keyring-daemon; do
    command -v "$tool" >/dev/null || skip_test "no $what, and no $tool to make one"
  done
  local here
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  echo "no $what here: running inside a test desktop of its own"
  exec "$here/../../../scripts/with-test-desktop" bash "$0"
}

# needs_loopback_port PORT: runs the test again in a private network
# namespace (its own loopback, where the port is free) whenever one can be
# made: the tests run side by side, and a port found free here can be taken a
# moment later by another test or program. Without a namespace the test runs
# here when the port is free and is skipped when it is not. The X display and
# the session bus stay reachable in the namespace: they listen on files, not
# on the network.
needs_loopback_port() {
  local port=$1
  port_free() {
    python3 -c 'import socket,sys; s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind(("127.0.0.1", int(sys.argv[1])))' "$port" 2>/dev/null
  }
  if [ -n "${TARVIK_OWN_NETWORK:-}" ]; then
    port_free || skip_test "port $port is taken even in a network namespace of its own"
    return 0
  fi
  local inside='ip link set lo up && exec bash "$0"'
  local how
  if command -v ip >/dev/null && command -v unshare >/dev/null; then
    for how in "-n" "-rn"; do
      if unshare $how true 2>/dev/null; then
        echo "port $port: running in a network namespace of its own"
        TARVIK_OWN_NETWORK=1 exec unshare $how bash -c "$inside" "$0"
      fi
    done
  fi
  port_free && return 0
  skip_test "port $port is taken on this machine, and no network namespace of its own can be made"
}
