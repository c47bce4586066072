#!/usr/bin/env bash
# scripts/run on a copy of the script, whose install and build steps do
# nothing and whose build/tarvik is a stand-in that speaks on both outputs,
# asks the session bus for a service it must start (the accessibility bus:
# the D-Bus daemon says so on its output) and exits with 3. Without DISPLAY
# the terminal gets the stand-in's lines and one line naming the log, and
# nothing of Xvfb or the D-Bus daemon, which go to that log; the exit status
# comes through. With a display but no session bus the same holds.
#
# Then the set-up as a new user meets it, on a copy with a small CMake
# project in place of Tarvik's (real cmake and ninja): scripts/install-deps
# asks dpkg once for every package and installs only what is missing;
# scripts/run builds the program alone on a first start, and on a built tree
# configures nothing and builds only what changed, keeping what
# `scripts/build build` added (tests, tarvik-ipc, benchmarks), in either
# order. The time a start on a built tree spends before the program starts
# is printed.
set -uo pipefail
source_dir=${TARVIK_SOURCE_DIR:?}
scratch=$(mktemp -d /tmp/tarvik-run-script.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
failures=0
check() { # description, condition...
  local what=$1; shift
  if "$@"; then echo "ok   $what"; else echo "FAIL $what"; failures=$((failures + 1)); fi
}

clone=$scratch/clone
mkdir -p "$clone/scripts" "$clone/build"
cp "$source_dir/scripts/run" "$clone/scripts/"
printf '#!/bin/sh\n' > "$clone/scripts/install-deps"
printf '#!/bin/sh\n' > "$clone/scripts/build"
cat > "$clone/build/tarvik" <<'STUB'
#!/bin/sh
echo "[tarvik] on display ${DISPLAY:-none} with $*" >&2
echo "tarvik's own output"
timeout 10 dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus \
  org.a11y.Bus.GetAddress >/dev/null 2>&1
exit 3
STUB
chmod +x "$clone/scripts/"* "$clone/build/tarvik"

run() { # runs the copy with the given environment changes; output in out, err
  env "$@" timeout 60 "$clone/scripts/run" --flag >"$scratch/out" 2>"$scratch/err" </dev/null
  status=$?
}

run -u DISPLAY -u DBUS_SESSION_BUS_ADDRESS
check "without a display the exit status comes through" test "$status" -eq 3
check "the program's messages reach the terminal" \
  grep -q '^\[tarvik\] on display :[0-9]* with --flag$' "$scratch/err"
check "and its output" grep -qx "tarvik's own output" "$scratch/out"
check "one line names the log" \
  test "$(grep -c 'build/desktop.log' "$scratch/err")" -eq 1
check "nothing else is on the terminal" \
  test "$(wc -l <"$scratch/err"):$(wc -l <"$scratch/out")" = "2:1"
check "the D-Bus daemon's lines are in the log" \
  grep -q "Activating service name='org.a11y.Bus'" "$clone/build/desktop.log"
check "and not the program's" test "$(grep -c -e '^\[tarvik\]' -e "tarvik's own" "$clone/build/desktop.log")" -eq 0

run -u DBUS_SESSION_BUS_ADDRESS
check "with a display but no session bus the status comes through" test "$status" -eq 3
check "the program's messages reach the terminal" \
  grep -q "^\[tarvik\] on display ${DISPLAY:-none} with --flag$" "$scratch/err"
check "the D-Bus daemon's lines do not" test "$(grep -c dbus-daemon "$scratch/err")" -eq 0
check "they are in the log" grep -q "Activating service" "$clone/build/desktop.log"

# --- scripts/install-deps: one question to dpkg, only the missing installed.
deps=$scratch/deps
mkdir -p "$deps/scripts" "$deps/bin"
cp "$source_dir/scripts/install-deps" "$deps/scripts/"
printf '#!/bin/sh\necho "build-web $*" >> "%s/calls"\n' "$deps" > "$deps/scripts/build-web"
# dpkg knows every package but cmake, and says so for each it is asked about.
cat > "$deps/bin/dpkg-query" <<STUB
#!/bin/bash
echo "dpkg-query" >> "$deps/calls"
for p in "\$@"; do
  case \$p in -*|*'\${'*) continue ;; esac
  [ "\$p" = cmake ] && { echo "dpkg-query: no packages found matching cmake" >&2; continue; }
  echo "\$p install ok installed"
done
exit 1
STUB
printf '#!/bin/sh\necho "apt-get $*" >> "%s/calls"\n' "$deps" > "$deps/bin/apt-get"
printf '#!/bin/sh\necho "sudo $*" >> "%s/calls"\nexec "$@"\n' "$deps" > "$deps/bin/sudo"
printf '#!/bin/sh\n' > "$deps/bin/npm"
chmod +x "$deps/scripts/"* "$deps/bin/"*
PATH="$deps/bin:$PATH" "$deps/scripts/install-deps" >"$scratch/deps-out" 2>&1
check "install-deps ends well" test $? -eq 0
check "dpkg is asked once for all the packages" test "$(grep -c '^dpkg-query' "$deps/calls")" -eq 1
check "only the missing package is installed" \
  grep -q '^apt-get install -y --no-install-recommends cmake$' "$deps/calls"
check "the front end's packages are seen to" grep -q '^build-web --packages-only$' "$deps/calls"

# --- scripts/run and scripts/build on a small CMake project.
tree=$scratch/tree
mkdir -p "$tree/scripts"
cp "$source_dir/scripts/run" "$source_dir/scripts/build" "$tree/scripts/"
printf '#!/bin/sh\n' > "$tree/scripts/install-deps"
printf '#!/bin/sh\n' > "$tree/scripts/build-web"
printf '#!/bin/sh\necho "the program ran"\n' > "$tree/program.sh"
chmod +x "$tree/scripts/"* "$tree/program.sh"
cat > "$tree/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(small NONE)
option(TARVIK_BUILD_TESTS "Build tests and tarvik-ipc" ON)
option(TARVIK_BUILD_BENCH "Build benchmarks" ON)
# Each output is the program script, copied: a target of its own.
function(made target file)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/${file}
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/program.sh ${CMAKE_BINARY_DIR}/${file}
    DEPENDS ${CMAKE_SOURCE_DIR}/program.sh)
  add_custom_target(${target} ALL DEPENDS ${CMAKE_BINARY_DIR}/${file})
endfunction()
made(program tarvik)
if(TARVIK_BUILD_TESTS)
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  made(ipc tests/tarvik-ipc)
endif()
if(TARVIK_BUILD_BENCH)
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  made(bench bench/tarvik_bench)
endif()
CMAKE
start() { # runs the copy's scripts/run as on a desktop; its output in $scratch/start
  (cd "$tree" && DISPLAY=:0 DBUS_SESSION_BUS_ADDRESS=unix:path=/nowhere timeout 120 scripts/run) \
    >"$scratch/start" 2>&1
}
build() { (cd "$tree" && timeout 120 scripts/build build) >"$scratch/build" 2>&1; }
cache() { sed -n "s/^$1:BOOL=//p" "$tree/build/CMakeCache.txt"; }

start
check "a first start builds and starts the program" grep -qx "the program ran" "$scratch/start"
check "the program alone" test ! -e "$tree/build/bench/tarvik_bench" -a ! -e "$tree/build/tests/tarvik-ipc"
build
check "scripts/build build after it builds the benchmarks" test -x "$tree/build/bench/tarvik_bench"
check "and tarvik-ipc" test -x "$tree/build/tests/tarvik-ipc"
sleep 1
echo 'echo "the program ran"' >> "$tree/program.sh"
start
check "a start after a change starts the program" grep -qx "the program ran" "$scratch/start"
check "the folder keeps its tests and benchmarks" test "$(cache TARVIK_BUILD_TESTS):$(cache TARVIK_BUILD_BENCH)" = "ON:ON"
check "which are built again with the program" cmp -s "$tree/program.sh" "$tree/build/bench/tarvik_bench"
before=$(stat -c %Y "$tree/build/CMakeCache.txt")
started=$(date +%s%N)
start
spent=$((($(date +%s%N) - started) / 1000000))
check "a start on a built tree configures nothing" test "$(stat -c %Y "$tree/build/CMakeCache.txt")" = "$before"
echo "a start on a built tree spent $spent ms before the program ran (install and front end stubbed)"
# A fresh folder configured by scripts/run, then scripts/build: both hold.
rm -rf "$tree/build"
start
build
check "scripts/run then scripts/build: the benchmarks are built" test -x "$tree/build/bench/tarvik_bench"
check "the cache says so" test "$(cache TARVIK_BUILD_BENCH)" = ON
exit $failures
