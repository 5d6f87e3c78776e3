#!/bin/sh
# What signed answers (instruction_key) cost a check cycle, run on demand (as root: the agent
# and the test server run in private network and mount namespaces). The real agent runs
# `--once` no-op cycles at FILES tracked files it already holds against canned answers, with
# the answers unsigned and instruction_key unset, then signed and set, alternating round by
# round; prints the medians and their ratio and fails when the signed one is above 1.1x.
#
# Usage: scripts/bench-signed-cycle.sh [--small] [build dir]   (default build dir: build-bench)
#   --small   200 files and one round, in seconds: the figures mean nothing, the run fails only
#             when the benchmark no longer runs (the agent fails, an answer is refused)
# Environment: FILES (10000), ROUNDS (15), BENCH_DIR (scratch space, default a new directory
#              under /tmp, removed at the end).
set -eu
. "$(dirname "$0")/private-state.sh"

src=$(cd "$(dirname "$0")/.." && pwd)
files=${FILES:-10000}
rounds=${ROUNDS:-15}
small=0
if [ "${1:-}" = --small ]; then
    small=1
    files=200
    rounds=1
    shift
fi
build=${1:-$src/build-bench}

# A build directory that is already configured (the test command's) keeps its own type.
[ -f "$build/CMakeCache.txt" ] || cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target bench_signed_cycle kestro-agent -j"${BUILD_JOBS:-4}" >/dev/null

scratch=${BENCH_DIR:-$(mktemp -d /tmp/kestro-signed-bench-XXXXXX)}
mkdir -p "$scratch"
trap 'rm -rf "$scratch"' EXIT INT TERM
echo "== no-op cycles, unsigned against signed: $files tracked files, $rounds rounds"
status=0
"$build/bench/bench_signed_cycle" "$scratch" "$files" "$rounds" || status=$?
# Exit 3 is the ratio above its bound, which a small run's one round cannot judge.
[ "$status" -eq 0 ] || { [ "$small" -eq 1 ] && [ "$status" -eq 3 ]; } || exit "$status"
