#!/bin/sh
# What signed answers (instruction_key) cost a check cycle, run on demand (as root: the agent
# and the test server run in private network and mount namespaces). The real agent runs
# `--once` no-op cycles at FILES tracked files it already holds against canned answers, with
# the answers unsigned and instruction_key unset, then signed and set, alternating round by
# round; prints the medians and their ratio and fails when the signed one is above 1.1x.
#
# Usage: scripts/bench-signed-cycle.sh [--quick] [build dir]   (default build dir: build-bench)
#   --quick   1,000 files and 5 rounds: a few seconds, for a check that it still holds
# Environment: FILES (10000), ROUNDS (15), BENCH_DIR (scratch space, default a new directory
#              under /tmp, removed at the end).
set -eu

src=$(cd "$(dirname "$0")/.." && pwd)
files=${FILES:-10000}
rounds=${ROUNDS:-15}
if [ "${1:-}" = --quick ]; then
    files=1000
    rounds=5
    shift
fi
build=${1:-$src/build-bench}

cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target bench_signed_cycle kestro-agent -j"${BUILD_JOBS:-4}" >/dev/null

scratch=${BENCH_DIR:-$(mktemp -d /tmp/kestro-signed-bench-XXXXXX)}
mkdir -p "$scratch"
trap 'rm -rf "$scratch"' EXIT INT TERM
echo "== no-op cycles, unsigned against signed: $files tracked files, $rounds rounds"
"$build/bench/bench_signed_cycle" "$scratch" "$files" "$rounds"
