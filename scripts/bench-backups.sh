#!/bin/sh
# What backups cost the managed-files stage, run on demand (as root, for the network
# namespace): the stage replacing 1,000 and 10,000 changed small files, with the backup store
# off and on, in alternating rounds of one run, as medians and their ratio.
#
# Usage: scripts/bench-backups.sh [build dir]   (default: build-bench)
# Environment: BENCH_DIR (scratch space on the filesystem to measure, default a new directory
#              under /var/tmp), ROUNDS (3), FILE_BYTES (2048), COUNTS ("1000 10000").
set -eu

src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build-bench}
rounds=${ROUNDS:-3}
file_bytes=${FILE_BYTES:-2048}
counts=${COUNTS:-1000 10000}

cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target bench_backups -j"$(nproc)" >/dev/null
bench=$build/bench/bench_backups

scratch=${BENCH_DIR:-$(mktemp -d /var/tmp/kestro-bench-backups-XXXXXX)}
mkdir -p "$scratch"
trap 'rm -rf "$scratch"' EXIT INT TERM
echo "== the stage replacing N changed files of $file_bytes bytes, backups off and on"
echo "   (median of $rounds rounds; scratch space on $(df -T "$scratch" | awk 'NR == 2 { print $2 }'))"
for n in $counts; do
    rm -rf "$scratch/run"
    mkdir -p "$scratch/run"
    "$bench" "$scratch/run" "$n" "$file_bytes" "$rounds" | awk -v n="$n" '
        $1 == "off_seconds" { off = $2 }
        $1 == "on_seconds"  { on = $2 }
        $1 == "on_over_off" { r = $2 }
        END { printf "%6d files   off %9.1f ms   on %9.1f ms   on / off = %.3fx (target <= 1.3x)\n", n, off * 1000, on * 1000, r }'
done
