#!/bin/sh
# Benchmark of the managed-files stage, run on demand (as root, for the network namespace):
#   1. hashFile on a 1 GiB file in the page cache, side by side with `openssl speed -evp sha1
#      -bytes 65536` and `sha1sum` on the same file, as ratios;
#   2. peak memory of hashFile on a 1 MiB and on the 1 GiB file;
#   3. the stage with 10,000 unchanged tracked files against hashing those files alone;
#   4. the first sync of N new managed files of 230 bytes in one directory and the no-op cycle
#      after it, N = 1,000, 10,000 and 100,000: the real agent (`--once`) against a local TLS
#      server in a private network namespace, with seconds, ms per file and peak RSS, as ratios
#      to the group-commit floor the benchmark measures in the same run (write N files to
#      temporary names, one syncfs, rename them), and to `puppet apply` of the same N file
#      resources when puppet is installed (this script never installs it).
#
# Usage: scripts/bench-managed-files.sh [--small] [build dir]   (default: build-bench)
#   --small: every part in seconds, to show that it still runs (the test command's mode): a
#   16 MiB file to hash, 200 tracked files, one round of the first sync of 1,000 files, no
#   Puppet; the figures mean nothing, a failure (non-zero) means the benchmark is broken.
# Environment: BENCH_DIR (scratch space, default a new directory under /tmp), ROUNDS (5),
#              FILES (10000), FILE_BYTES (4096), SYNC_SIZES ("1000 10000 100000"),
#              SYNC_ROUNDS (3), SYNC_BYTES (230), PUPPET_MAX_FILES (10000: larger N are not
#              given to Puppet), BASELINE_AGENT (another agent binary, e.g. an older build,
#              measured beside this one in part 4, up to BASELINE_MAX_FILES, 10000),
#              PARTS ("1 2 3 4": which parts to run).
set -eu
. "$(dirname "$0")/private-state.sh"

small_mode=0
if [ "${1:-}" = --small ]; then small_mode=1; shift; fi
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build-bench}
big_mib=1024
if [ "$small_mode" -eq 1 ]; then
    big_mib=16
    : "${ROUNDS:=1}" "${FILES:=200}" "${SYNC_SIZES:=1000}" "${SYNC_ROUNDS:=1}"
    : "${PUPPET_MAX_FILES:=0}"
fi
rounds=${ROUNDS:-5}
files=${FILES:-10000}
file_bytes=${FILE_BYTES:-4096}
sync_sizes=${SYNC_SIZES:-1000 10000 100000}
sync_rounds=${SYNC_ROUNDS:-3}
sync_bytes=${SYNC_BYTES:-230}
puppet_max=${PUPPET_MAX_FILES:-10000}
parts=${PARTS:-1 2 3 4}

# A build directory that is already configured (the test command's) keeps its own build type:
# only the targets below are built in it.
[ -f "$build/CMakeCache.txt" ] || cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target bench_managed_files kestro-agent -j"${BUILD_JOBS:-$(nproc)}" >/dev/null
bench=$build/bench/bench_managed_files

scratch=${BENCH_DIR:-$(mktemp -d /tmp/kestro-bench-XXXXXX)}
mkdir -p "$scratch"
trap 'rm -rf "$scratch"' EXIT INT TERM

value() {  # key, "key value" lines on stdin
    awk -v k="$1" '$1 == k { print $2 }'
}

now() { date +%s.%N; }

part() {  # number: whether PARTS holds it
    case " $parts " in *" $1 "*) return 0 ;; *) return 1 ;; esac
}

if part 1 || part 2; then
echo "== hashFile on $big_mib MiB in the page cache"
big=$scratch/big.bin
big_bytes=$((big_mib * 1024 * 1024))
head -c "$big_bytes" /dev/urandom > "$big"
sync
cat "$big" > /dev/null

hash_out=$("$bench" hash "$big" "$rounds")
ours=$(echo "$hash_out" | value bytes_per_second)
big_rss=$(echo "$hash_out" | value peak_rss_kib)

# "sha1  <n>k" is in thousands of bytes per second.
openssl_k=$(openssl speed -evp sha1 -bytes 65536 -seconds $((3 - 2 * small_mode)) 2>/dev/null |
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
sha1sum_bps=$(awk -v t="$best" -v b="$big_bytes" 'BEGIN { printf "%.0f", b / t }')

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
echo "peak RSS, 1 MiB file: $small_rss KiB; $big_mib MiB file: $big_rss KiB"
rm -f "$big"

fi

if part 3; then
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
fi

# The group-commit floor again, as a plain script with nothing of ours in it: N files of the
# benchmark's content to temporary names (created 0644), one syncfs, the renames, a sync of
# the directory; the median seconds of the rounds.
script_floor() {  # dir, files, bytes, rounds
    python3 - "$@" <<'PY'
import ctypes, os, shutil, statistics, sys, time
root, files, size, rounds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
libc = ctypes.CDLL(None, use_errno=True)
def content(i):
    b = bytearray((ord('a') + (i * 7 + k) % 26) for k in range(size))
    b[-1] = ord('\n')
    return bytes(b)
data = [content(i) for i in range(files)]
times = []
for _ in range(rounds):
    shutil.rmtree(root, ignore_errors=True)
    os.mkdir(root, 0o755)
    os.sync()
    start = time.monotonic()
    d = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    for i in range(files):
        fd = os.open(".tmp-%d" % i, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644, dir_fd=d)
        os.write(fd, data[i])
        os.close(fd)
    if libc.syncfs(d) != 0:
        sys.exit("syncfs: " + os.strerror(ctypes.get_errno()))
    for i in range(files):
        os.rename(".tmp-%d" % i, "managed-%d.conf" % i, src_dir_fd=d, dst_dir_fd=d)
    os.fsync(d)
    os.close(d)
    times.append(time.monotonic() - start)
shutil.rmtree(root, ignore_errors=True)
print("%.6f" % statistics.median(times))
PY
}

if part 4; then
    echo "== first sync and no-op cycle, $sync_bytes-byte files, median of $sync_rounds rounds"
    if command -v puppet >/dev/null 2>&1; then
        have_puppet=1
    else
        have_puppet=0
        echo "puppet not installed: ratio skipped"
    fi
    printf '%8s %-9s %9s %9s %8s %10s %9s %9s %8s\n' N run seconds ms/file "RSS MiB" "/ floor" \
        "no-op s" "no-op ms" "RSS MiB"
    for n in $sync_sizes; do
        mkdir -p "$scratch/sync"
        out=$("$bench" sync "$scratch/sync" "$n" "$sync_bytes" "$sync_rounds")
        echo "$out" > "$scratch/sync-$n.out"
        floor=$(echo "$out" | value floor_seconds)
        script_floor=$(script_floor "$scratch/script-floor" "$n" "$sync_bytes" "$sync_rounds")
        echo "$out" | awk -v n="$n" -v sf="$script_floor" '
            { v[$1] = $2 }
            END {
                printf "%8d %-9s %9.3f %9.4f %8s %10s\n", n, "floor", v["floor_seconds"],
                    v["floor_seconds"] * 1000 / n, "", ""
                printf "%8d %-9s %9.3f %9.4f %8s %10s   (the same floor as a plain Python script)\n",
                    n, "floor-py", sf, sf * 1000 / n, "", sprintf("%.2fx", sf / v["floor_seconds"])
                printf "%8d agent / floor-py %.2fx; per round, agent / floor: %s\n", n,
                    v["first_seconds"] / sf, v["round_ratios"]
                printf "%8d %-9s %9.3f %9.4f %8s %10s   (fdatasync of each file instead of one syncfs)\n",
                    n, "floor-fds", v["floor_fdatasync_seconds"], v["floor_fdatasync_seconds"] * 1000 / n, "",
                    sprintf("%.2fx", v["floor_fdatasync_seconds"] / v["floor_seconds"])
                printf "%8d %-9s %9.3f %9.4f %8.1f %10s %9.3f %9.4f %8.1f\n", n, "agent",
                    v["first_seconds"], v["first_seconds"] * 1000 / n, v["first_rss_kib"] / 1024,
                    sprintf("%.2fx", v["first_seconds"] / v["floor_seconds"]), v["noop_seconds"],
                    v["noop_seconds"] * 1000 / n, v["noop_rss_kib"] / 1024
                printf "%8d peak RSS of the first sync / its get-updates answer (%.1f MiB): %.2fx\n", n,
                    v["answer_bytes"] / 1048576, v["first_rss_kib"] * 1024 / v["answer_bytes"]
                lines = 4 * n * v["log_line_seconds"]
                printf "%8d %-9s %9.3f %9.4f %8s %10s   (the log: 4 lines a file at %.1f us a line)\n",
                    n, "agent-log", v["first_seconds"] - lines, (v["first_seconds"] - lines) * 1000 / n, "",
                    sprintf("%.2fx", (v["first_seconds"] - lines) / v["floor_seconds"]),
                    v["log_line_seconds"] * 1e6
            }'
        if [ -n "${BASELINE_AGENT:-}" ] && [ "$n" -gt "${BASELINE_MAX_FILES:-10000}" ]; then
            echo "       baseline skipped at N=$n (BASELINE_MAX_FILES=${BASELINE_MAX_FILES:-10000})"
        elif [ -n "${BASELINE_AGENT:-}" ]; then
            base=$("$bench" sync "$scratch/sync" "$n" "$sync_bytes" "$sync_rounds" "$BASELINE_AGENT")
            printf '%s\n%s\n' "$out" "$base" | awk -v n="$n" '
                { if (seen[$1]++) b[$1] = $2; else a[$1] = $2 }
                END {
                    printf "%8d %-9s %9.3f %9.4f %8.1f %10s %9.3f %9.4f %8.1f\n", n, "baseline",
                        b["first_seconds"], b["first_seconds"] * 1000 / n, b["first_rss_kib"] / 1024,
                        sprintf("%.2fx", b["first_seconds"] / b["floor_seconds"]), b["noop_seconds"],
                        b["noop_seconds"] * 1000 / n, b["noop_rss_kib"] / 1024
                    printf "%8d baseline / agent: first sync %.2fx, no-op %.2fx, peak RSS %.3fx\n", n,
                        b["first_seconds"] / a["first_seconds"], b["noop_seconds"] / a["noop_seconds"],
                        b["first_rss_kib"] / a["first_rss_kib"]
                    printf "%8d baseline peak RSS of the first sync / its get-updates answer: %.2fx\n", n,
                        b["first_rss_kib"] * 1024 / b["answer_bytes"]
                }'
        fi
        if [ "$have_puppet" -eq 1 ]; then
            if [ "$n" -gt "$puppet_max" ]; then
                echo "       puppet skipped at N=$n (PUPPET_MAX_FILES=$puppet_max)"
            else
                pdir=$scratch/puppet
                rm -rf "$pdir"
                mkdir -p "$pdir/managed" "$pdir/var" "$pdir/conf" "$pdir/code"
                "$bench" manifest "$pdir/managed" "$n" "$sync_bytes" > "$pdir/site.pp"
                papply() {  # one puppet apply, timed: "seconds peak-KiB"
                    sync
                    /usr/bin/time -f "%e %M" -o "$pdir/time" puppet apply --color=false \
                        --logdest "$pdir/puppet.log" --vardir "$pdir/var" --confdir "$pdir/conf" \
                        --codedir "$pdir/code" "$pdir/site.pp" >/dev/null 2>&1 ||
                        { echo "puppet apply failed; see $pdir/puppet.log" >&2; exit 1; }
                    cat "$pdir/time"
                }
                pfirst=$(papply)
                made=$(find "$pdir/managed" -type f | wc -l)
                [ "$made" -eq "$n" ] || { echo "puppet made $made of $n files" >&2; exit 1; }
                pnoop=$(papply)
                echo "$pfirst $pnoop" | awk -v n="$n" -v f="$(value first_seconds < "$scratch/sync-$n.out")" \
                    -v o="$(value noop_seconds < "$scratch/sync-$n.out")" '{
                    printf "%8d %-9s %9.3f %9.4f %8.1f %10s %9.3f %9.4f %8.1f\n", n, "puppet", $1,
                        $1 * 1000 / n, $2 / 1024, "", $3, $3 * 1000 / n, $4 / 1024
                    printf "%8d puppet / agent: first sync %.1fx, no-op %.1fx (one run each)\n", n,
                        $1 / f, $3 / o
                }'
                rm -rf "$pdir"
            fi
        fi
    done
    echo "targets: first sync of 10,000 <= 2x the floor and >= 20x faster than Puppet;"
    echo "         ms per file at 100,000 within 1.5x of 1,000; peak RSS at 10,000 <= 24.5 MiB;"
    echo "         first sync of 1,000 on tmpfs <= 2x the floor; peak RSS at 100,000 <= 2x the answer"
    awk '$1 == "first_seconds" { print FILENAME, $2 }' "$scratch"/sync-*.out |
        sed 's|.*/sync-\([0-9]*\)\.out|\1|' | sort -n | awk '
            { n[NR] = $1; t[NR] = $2 }
            END {
                if (NR >= 2)
                    printf "ms per file at N=%d / at N=%d: %.2fx\n", n[NR], n[1],
                        (t[NR] / n[NR]) / (t[1] / n[1])
            }'
fi
