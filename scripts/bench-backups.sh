#!/bin/sh
# What backups cost the managed-files stage, run on demand (as root, for the network
# namespace): the stage replacing 1,000 and 10,000 changed small files, with the backup store
# off and on, in alternating rounds of one run, as medians and the ratio of each round's on to
# its off (min / median / max). Run under `ulimit -n $NOFILE` (systemd's default 1024), with the
# store beside the files (one file system: versions kept by hard links) and, when STORE_DIR
# names a directory on another file system, there as well (versions copied).
#
# Usage: scripts/bench-backups.sh [--small] [build dir]   (default: build-bench)
#   --small: one round of 100 files, to show in seconds that it still runs (the test command's
#   mode); a failure (non-zero) means the benchmark is broken.
# Environment: BENCH_DIR (scratch space on the filesystem to measure, default a new directory
#              under /var/lib), ROUNDS (3), FILE_BYTES (2048), COUNTS ("1000 10000"),
#              NOFILE (1024), STORE_DIR (unset: no second store).
set -eu
. "$(dirname "$0")/private-state.sh"

if [ "${1:-}" = --small ]; then
    shift
    : "${ROUNDS:=1}" "${COUNTS:=100}"
fi
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build-bench}
rounds=${ROUNDS:-3}
file_bytes=${FILE_BYTES:-2048}
counts=${COUNTS:-1000 10000}
nofile=${NOFILE:-1024}

# A build directory that is already configured (the test command's) keeps its own build type.
[ -f "$build/CMakeCache.txt" ] || cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target bench_backups -j"${BUILD_JOBS:-$(nproc)}" >/dev/null
bench=$build/bench/bench_backups

# Not /var/tmp: a store below a directory that others may write keeps nothing.
scratch=${BENCH_DIR:-$(mktemp -d /var/lib/kestro-bench-backups-XXXXXX)}
mkdir -p "$scratch"
trap 'rm -rf "$scratch"' EXIT INT TERM
ulimit -n "$nofile"
echo "== the stage replacing N changed files of $file_bytes bytes, backups off and on"
echo "   ($rounds rounds; ulimit -n $(ulimit -n); files on $(df -T "$scratch" | awk 'NR == 2 { print $2 }'))"
measure() {  # files, label, [store dir]
    rm -rf "$scratch/run"
    mkdir -p "$scratch/run"
    # Through a file, not a pipe: the benchmark's own failure must end the script.
    "$bench" "$scratch/run" "$1" "$file_bytes" "$rounds" ${3:+"$3"} >"$scratch/measure.out"
    awk -v n="$1" -v what="$2" '
        { v[$1] = $2 }
        END { printf "%6d files  %-22s off %8.1f ms  on %8.1f ms  on / off min %.3fx median %.3fx max %.3fx\n",
                  n, what, v["off_seconds"] * 1000, v["on_seconds"] * 1000, v["ratio_min"],
                  v["ratio_median"], v["ratio_max"] }' "$scratch/measure.out"
}
for n in $counts; do
    measure "$n" "store beside (links)"
    if [ -n "${STORE_DIR:-}" ]; then
        rm -rf "$STORE_DIR/kestro-bench-store"
        measure "$n" "store on $(df -T "$STORE_DIR" | awk 'NR == 2 { print $2 }') (copies)" "$STORE_DIR/kestro-bench-store"
        rm -rf "$STORE_DIR/kestro-bench-store"
    fi
done
echo "targets: on / off <= 1.3x at 1,000 files, <= 1.15x at 10,000"
