#!/usr/bin/env bash
# Times CI as a fresh machine runs it: .ci/run on a fresh clone of a tree's
# committed state, with an empty compiler cache, on the given CPUs only
# (taskset; nproc then counts just those, so the build and ctest use that
# many jobs). Prints the load average before and after, the whole run's wall
# and CPU time, and the time by phase that scripts/test reports (a commit
# from before that report gives the whole run only). The clone, its cache and
# the log stay in a temporary folder, named at the end.
#   bench/ci_run.sh REPO [CPUS [COMMIT]]   e.g. bench/ci_run.sh /work/main 0,1
# Compare runs on an otherwise idle machine; a loaded one stretches the wall
# times (the CPU times much less).
set -euo pipefail
repo=${1:?usage: ci_run.sh REPO [CPUS [COMMIT]]}
cpus=${2:-0-$(($(nproc --all) - 1))}
commit=${3:-}
work=$(mktemp -d /tmp/tarvik-ci-run.XXXXXX)
git clone -q "$repo" "$work/tarvik"
[ -z "$commit" ] || git -C "$work/tarvik" checkout -q "$commit"
export CCACHE_DIR=$work/ccache
mkdir -p "$CCACHE_DIR"
echo "$(git -C "$work/tarvik" log --oneline -1) on CPUs $cpus; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
status=0
/usr/bin/time -f '%e %U %S' -o "$work/time" taskset -c "$cpus" "$work/tarvik/.ci/run" \
  >"$work/log" 2>&1 || status=$?
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
# The last line: time puts a line of its own before it when the run failed.
tail -1 "$work/time" | awk -v status="$status" \
  '{ printf "whole run: %.0f s wall, %.0f s CPU, exit %d\n", $1, $2 + $3, status }'
sed -n '/^Time by phase/,$p' "$work/log"
echo "log, clone and cache: $work"
