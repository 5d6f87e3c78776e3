#!/bin/sh
# Benchmark of the managed-files stage, run on demand (as root, for the network namespace):
#   1. hashFile on a 1 GiB file in the page cache, side by side with `openssl speed -evp sha1
#      -bytes 8192` and `sha1sum` on the same file, as ratios;
#   2. peak memory of hashFile on a 1 MiB and on the 1 GiB file;
#   3. the stage with 10,000 unchanged tracked files against hashing those files alone.
#
# Usage: scripts/bench-managed-files.sh [build dir]   (default: build-bench)
# Environment: BENCH_DIR (scratch space, default a new directory under /tmp), ROUNDS (5),
#              FILES (10000), FILE_BYTES (4096).
set -eu

src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build-bench}
rounds=${ROUNDS:-5}
files=${FILES:-10000}
file_bytes=${FILE_BYTES:-4096}

cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target bench_managed_files -j"$(nproc)" >/dev/null
bench=$build/bench/bench_managed_files

scratch=${BENCH_DIR:-$(mktemp -d /tmp/kestro-bench-XXXXXX)}
mkdir -p "$scratch"
trap 'rm -rf "$scratch"' EXIT INT TERM

value() {  # key, "key value" lines on stdin
    awk -v k="$1" '$1 == k { print $2 }'
}

now() { date +%s.%N; }

echo "== hashFile on 1 GiB in the page cache"
big=$scratch/big.bin
head -c $((1024 * 1024 * 1024)) /dev/urandom > "$big"
sync
cat "$big" > /dev/null

hash_out=$("$bench" hash "$big" "$rounds")
ours=$(echo "$hash_out" | value bytes_per_second)
big_rss=$(echo "$hash_out" | value peak_rss_kib)

# "sha1  <n>k" is in thousands of bytes per second.
openssl_k=$(openssl speed -evp sha1 -bytes 8192 -seconds 3 2>/dev/null |
            awk '$1 == "sha1" { sub("k", "", $2); print $2 }')
openssl_bps=$(awk -v k="$openssl_k" 'BEGIN { printf "%.0f", k * 1000 }')

best=""
i=0
while [ "$i" -lt "$rounds" ]; do
    start=$(now)
    sha1sum "$big" > "$scratch/sha1sum.out"
    end=$(now)
    best=$(awk -v s="$start" -v e="$end" -v b="$best" \
           'BEGIN { t = e - s; if (b == "" || t < b) b = t; printf "%.6f", b }')
    i=$((i + 1))
done
sha1sum_bps=$(awk -v t="$best" 'BEGIN { printf "%.0f", 1073741824 / t }')

if [ "$(cut -d' ' -f1 "$scratch/sha1sum.out")" != "$(echo "$hash_out" | value digest)" ]; then
    echo "hashFile and sha1sum disagree" >&2
    exit 1
fi

awk -v o="$ours" -v s="$openssl_bps" -v c="$sha1sum_bps" 'BEGIN {
    printf "hashFile          %8.1f MB/s\n", o / 1e6
    printf "openssl speed     %8.1f MB/s   hashFile / openssl = %.2fx (target >= 0.85x)\n", s / 1e6, o / s
    printf "sha1sum           %8.1f MB/s   hashFile / sha1sum = %.2fx (target >= 3x)\n", c / 1e6, o / c
}'

echo "== peak memory of hashFile"
small=$scratch/small.bin
head -c $((1024 * 1024)) /dev/urandom > "$small"
small_rss=$("$bench" hash "$small" 1 | value peak_rss_kib)
echo "peak RSS, 1 MiB file: $small_rss KiB; 1 GiB file: $big_rss KiB"
rm -f "$big"

echo "== stage with $files unchanged tracked files of $file_bytes bytes"
mkdir -p "$scratch/stage"
stage_out=$("$bench" stage "$scratch/stage" "$files" "$file_bytes" "$rounds")
echo "$stage_out" | awk '
    $1 == "hash_seconds"    { h = $2 }
    $1 == "stage_seconds"   { s = $2 }
    $1 == "stage_over_hash" { r = $2 }
    $1 == "fetch_seconds"   { f = $2 }
    END {
        printf "hashing alone     %8.1f ms (median)\n", h * 1000
        printf "stage             %8.1f ms (median)   stage / hashing = %.3fx (target <= 1.15x)\n", s * 1000, r
        printf "of which the list request and its parsing: %.1f ms (median)\n", f * 1000
    }'
