#!/bin/sh
# What stopping a command at its time limit costs the host while many other processes run: a
# command that ignores SIGTERM, stopped at a 1 s limit after the 5 s grace by the keeper's walk
# of /proc, beside a crowd of N idle processes of the benchmark's own. ROUNDS runs; the median
# of the stop's CPU time (the keeper and the command) and wall time. With BASELINE (another
# build's bench_stop_cost, e.g. of an older commit), the two run in turn and the ratio of the
# medians is printed.
#
# Usage: sh scripts/bench-stop-cost.sh [--small] [build dir] [N (10000)] [rounds (5)]
#        (default build dir: build-bench)
#   --small: one round beside 1,000 processes, to show in seconds that it still runs (the test
#   command's mode). Any run that does not stop its command fails the benchmark.
set -eu
small=0
if [ "${1:-}" = --small ]; then small=1; shift; fi
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build-bench}
if [ "$small" -eq 1 ]; then n=${2:-1000} rounds=${3:-1}; else n=${2:-10000} rounds=${3:-5}; fi
[ -f "$build/CMakeCache.txt" ] || cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target bench_stop_cost -j"${BUILD_JOBS:-$(nproc)}" >/dev/null
bench=$build/bench/bench_stop_cost
baseline=${BASELINE:-}

median() {  # numbers, one a line
    sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
d=$(mktemp -d /tmp/kestro-stop-cost-XXXXXX)
trap 'rm -rf "$d"' EXIT
echo "== stopping a command that ignores SIGTERM beside $n other processes, $rounds rounds"
i=0
while [ "$i" -lt "$rounds" ]; do
    for who in agent ${baseline:+baseline}; do
        program=$bench
        [ "$who" = agent ] || program=$baseline
        line=$("$program" "$n") || { echo "$0: the benchmark is broken: $program $n failed" >&2; exit 1; }
        echo "$line" | awk '{ print $4 }' >>"$d/$who.wall"
        echo "$line" | awk '{ print $7 }' >>"$d/$who.cpu"
    done
    i=$((i + 1))
done
for who in agent ${baseline:+baseline}; do
    printf '%-8s median: %s s cpu, %s s wall\n' "$who" "$(median <"$d/$who.cpu")" "$(median <"$d/$who.wall")"
done
if [ -n "$baseline" ]; then
    awk -v a="$(median <"$d/agent.cpu")" -v b="$(median <"$d/baseline.cpu")" \
        -v c="$(median <"$d/agent.wall")" -v e="$(median <"$d/baseline.wall")" \
        'BEGIN { printf "agent/baseline: cpu %.3fx, wall %.3fx\n", a / b, c / e }'
fi
