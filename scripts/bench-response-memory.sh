#!/bin/sh
# The agent's peak memory for each shape of a large answer, run on demand (as root, for the
# network namespace). bench/bench_response_memory serves bodies a little under
# max_response_size, one shape at a time (one huge string, many tiny entries, many numbers,
# many keys, deep legal nesting), as the list-files answer and as the execution-check answer,
# to one run of `kestro-agent --once` each, and reports the agent's peak RSS (wait4) as a ratio
# to max_response_size, and the size of the get-updates request the agent posted.
#
# Usage: scripts/bench-response-memory.sh [--small] [build dir]   (default: build-bench)
#   --small: max_response_size of 1 MiB under a 1 GiB cap, every shape in seconds, to show that
#   it still runs (the test command's mode).
# Every run fails (non-zero) when the agent with all answers empty does not end its cycle
# cleanly (exit 0, no ERROR line), or when a run ends by a signal: the benchmark is broken.
# Environment: MAX_RESPONSE_SIZE (bytes, default 134217728 = 128 MiB), MEMORY_CAP (the agent's
#              address-space limit in bytes, default 4 GiB, so that a shape that runs away
#              cannot take the machine's memory; 0 for none), AGENT (the agent binary, default
#              the build's), BASELINE_AGENT (another agent binary, run the same way after it
#              and shown beside it), BENCH_DIR (scratch space, default a new directory under
#              /tmp).
set -eu
. "$(dirname "$0")/private-state.sh"

if [ "${1:-}" = --small ]; then
    shift
    : "${MAX_RESPONSE_SIZE:=1048576}" "${MEMORY_CAP:=1073741824}"
fi
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build-bench}
case "$build" in /*) ;; *) build=$(pwd)/$build ;; esac
max=${MAX_RESPONSE_SIZE:-134217728}
cap=${MEMORY_CAP:-4294967296}

if [ "$(id -u)" -ne 0 ]; then
    echo "$0: run as root (a private network namespace)" >&2
    exit 1
fi
# A build directory that is already configured (the test command's) keeps its own build type.
[ -f "$build/CMakeCache.txt" ] || cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target bench_response_memory kestro-agent -j"${BUILD_JOBS:-6}" >/dev/null
bench=$build/bench/bench_response_memory
agent=${AGENT:-$build/kestro-agent}

scratch=${BENCH_DIR:-$(mktemp -d /tmp/kestro-response-memory-XXXXXX)}
mkdir -p "$scratch"
trap 'rm -rf "$scratch"' EXIT INT TERM

measure() {  # agent binary, label
    mkdir -p "$scratch/$2"
    # Through a file, not a pipe: the benchmark's own failure must end the script.
    "$bench" "$scratch/$2" "$max" "$cap" "$1" >"$scratch/$2.out"
    awk -v cap="$cap" '
        /^    first ERROR/ { sub(/^    /, ""); printf "%20s %s\n", "", $0; next }
        {
            for (i = 3; i < NF; i += 2) v[$i] = $(i + 1)
            note = v["exit"] != 0 ? "exit " v["exit"] : ""
            if (cap > 0 && v["peak_rss_kib"] * 1024 > 0.8 * cap) note = note " near the cap"
            printf "%-16s %-8s %10.1f %10d %10.1f %8.2fx %10.1f %6s %7.2f  %s\n", $1, $2,
                v["body_bytes"] / 1048576, v["items"], v["peak_rss_kib"] / 1024, v["rss_over_max"],
                v["get_updates_bytes"] / 1048576, v["errors"], v["seconds"], note
        }' "$scratch/$2.out"
    awk '/^    / { next }
        { for (i = 3; i < NF; i += 2) v[$i] = $(i + 1) }
        $2 == "empty" && (v["exit"] != 0 || v["errors"] != 0) {
            print "the agent with every answer empty: exit " v["exit"] ", " v["errors"] " ERROR lines"; bad = 1 }
        v["exit"] >= 128 { print $1 " " $2 ": ended by signal " v["exit"] - 128; bad = 1 }
        END { exit bad }' "$scratch/$2.out" >&2 || { echo "$0: the benchmark is broken" >&2; exit 1; }
}

header() {
    printf '%-16s %-8s %10s %10s %10s %9s %10s %6s %7s\n' endpoint shape "body MiB" items "peak MiB" \
        "/ max" "posted MiB" errors seconds
}

echo "== peak RSS per answer shape, max_response_size=$max, agent $agent"
header
measure "$agent" agent
if [ -n "${BASELINE_AGENT:-}" ]; then
    echo "== the same, baseline $BASELINE_AGENT"
    header
    measure "$BASELINE_AGENT" baseline
    echo "== agent / baseline, peak RSS"
    grep -v '^ ' "$scratch/agent.out" >"$scratch/agent.runs"
    grep -v '^ ' "$scratch/baseline.out" >"$scratch/baseline.runs"
    paste -d' ' "$scratch/agent.runs" "$scratch/baseline.runs" | awk '{
        n = NF / 2
        printf "%-16s %-8s %8.3fx\n", $1, $2, ($(n + 8) > 0 ? $8 / $(n + 8) : 0)
    }'
fi
echo "goals: peak RSS at most 3x max_response_size for every shape, at most 1.5x for the"
echo "       shapes of many small values; the get-updates request bounded by max_tracked_files"
