#!/usr/bin/env bash
# The front end's part of scripts/build on a copy of the script with a
# recording npm: a fresh clone gets its packages installed (saying so) before
# the build; a second run with nothing changed runs nothing; a changed source
# rebuilds without installing; a changed lock file installs again; without
# npm and packages the script says what to run and stops.
set -uo pipefail
source_dir=${TARVIK_SOURCE_DIR:?}
scratch=$(mktemp -d /tmp/tarvik-build-script.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
failures=0
check() { # description, condition...
  local what=$1; shift
  if "$@"; then echo "ok   $what"; else echo "FAIL $what"; failures=$((failures + 1)); fi
}

mkdir -p "$scratch/clone/scripts" "$scratch/clone/web/src" "$scratch/bin"
cp "$source_dir/scripts/build-web" "$scratch/clone/scripts/"
web=$scratch/clone/web
echo '{"name":"w"}' > "$web/package.json"
echo '{"lockfileVersion":3}' > "$web/package-lock.json"
echo '<!doctype html>' > "$web/index.html"
echo 'export const a = 1;' > "$web/src/main.ts"
# npm as the script calls it: records its arguments and leaves what the real
# one would (the packages folder, the build's output folder, emptied first).
cat > "$scratch/bin/npm" <<STUB
#!/bin/sh
echo "\$*" >> "$scratch/npm.log"
case "\$1" in
  ci) mkdir -p node_modules ;;
  run) rm -rf dist && mkdir -p dist && echo built > dist/index.html ;;
esac
STUB
chmod +x "$scratch/bin/npm"
run() { # runs build-web with the given PATH; its log of npm calls in $calls
  : > "$scratch/npm.log"
  PATH="$1" "$scratch/clone/scripts/build-web" > "$scratch/out" 2>&1
  status=$?
  calls=$(paste -sd'|' "$scratch/npm.log")
}
with_npm="$scratch/bin:$PATH"

run "$with_npm"
check "a fresh clone installs the packages, then builds" \
  test "$status:$calls" = "0:ci --no-audit --no-fund|run --silent build"
check "and says which command installs them" \
  grep -qx "Installing the front end's packages (npm ci in web/)." "$scratch/out"

check "the built output holds only what the build made (all of it is embedded)" \
  test "$(ls -A "$web/dist")" = "index.html"

run "$with_npm"
check "nothing changed: nothing runs" test "$status:$calls" = "0:"

rm -rf "$web/dist"
run "$with_npm"
check "a removed output rebuilds" test "$status:$calls" = "0:run --silent build"

echo 'export const a = 2;' > "$web/src/main.ts"
run "$with_npm"
check "a changed source rebuilds without installing" test "$status:$calls" = "0:run --silent build"
run "$with_npm"
check "and the next run is quiet again" test "$status:$calls" = "0:"

echo 'export const b = 1;' > "$web/src/extra.ts"
run "$with_npm"
check "a new source rebuilds" test "$status:$calls" = "0:run --silent build"

echo '{"lockfileVersion":3,"packages":{}}' > "$web/package-lock.json"
run "$with_npm"
check "a changed lock file installs and rebuilds" \
  test "$status:$calls" = "0:ci --no-audit --no-fund|run --silent build"

# A machine without npm: the tools the script uses, and no npm among them.
rm -rf "$web/node_modules"
mkdir -p "$scratch/bare"
for tool in bash env cmp cp cat find sort xargs sha256sum cut dirname; do
  ln -s "$(command -v "$tool")" "$scratch/bare/$tool"
done
run "$scratch/bare"
check "without npm or packages the script stops" test "$status:$calls" = "1:"
check "naming the command to run" grep -qx \
  "The front end's packages are not installed and npm is missing: run scripts/install-deps first." \
  "$scratch/out"
exit $failures
