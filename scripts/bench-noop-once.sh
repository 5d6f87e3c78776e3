#!/bin/sh
# What a no-op `--once` costs at N managed files with the shipped example's settings
# (reuse_connections=yes, conditional_list=yes) against the defaults: one kestro-mgmt-server
# serving N files the agent already holds, then ROUNDS `--once` runs of each, alternating, timed
# from start to exit; the median of each and their ratio, and the TCP segments a run puts on the
# wire (both ends: the namespace's OutSegs). It runs in a private network namespace (as root) and
# touches only a directory of its own under /tmp.
#
# Usage: sh scripts/bench-noop-once.sh [--small] [build dir] [N (1000)] [rounds (7)]
#        (default build dir: build-bench; the agent and tools/kestro-mgmt-server are built in it)
#   --small: one round at 200 files, to show in seconds that it still runs (the test command's
#   mode). Any run fails (non-zero) when a `--once` exits non-zero, an agent logs an ERROR, a
#   timed run is not a no-op, or the server does not start: the benchmark is broken.
# Environment: AGENT, SERVER (other binaries of the agent and the server, e.g. an older
#              build's, to measure them the same way).
set -eu
. "$(dirname "$0")/private-state.sh"
if [ -z "${KESTRO_NOOP_INSIDE:-}" ]; then
    [ "$(id -u)" -eq 0 ] || { echo "$0: run as root (a private network namespace)" >&2; exit 1; }
    small=0
    if [ "${1:-}" = --small ]; then
        small=1
        shift
    fi
    src=$(cd "$(dirname "$0")/.." && pwd)
    build=${1:-$src/build-bench}
    case "$build" in /*) ;; *) build=$(pwd)/$build ;; esac
    n=${2:-1000}
    rounds=${3:-7}
    [ "$small" -eq 0 ] || { n=${2:-200}; rounds=${3:-1}; }
    # A build directory that is already configured (the test command's) keeps its own build type.
    [ -f "$build/CMakeCache.txt" ] || cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$build" --target kestro-agent kestro-mgmt-server -j"${BUILD_JOBS:-$(nproc)}" >/dev/null
    KESTRO_NOOP_INSIDE=1 exec unshare -n sh "$0" "$build" "$n" "$rounds"
fi
build=$1; n=$2; rounds=$3; agent=${AGENT:-$build/kestro-agent}; server_bin=${SERVER:-$build/tools/kestro-mgmt-server}
ip link set lo up
d=$(mktemp -d /tmp/kestro-noop-XXXXXX)
server=""
trap '[ -z "$server" ] || { kill $server 2>/dev/null || true; wait $server 2>/dev/null || true; }; rm -rf "$d"' EXIT
trap 'exit 130' INT TERM
broken() {  # message
    echo "$0: the benchmark is broken: $1" >&2
    exit 1
}
mkdir -p "$d/scenario/files$d/managed" "$d/managed"
i=0
while [ "$i" -lt "$n" ]; do
    printf 'key%d=value of managed file %d\n' "$i" "$i" > "$d/scenario/files$d/managed/f-$i.conf"
    i=$((i + 1))
done
echo noop-token > "$d/token"
"$server_bin" --token-file "$d/token" "$d/scenario" > "$d/server.out" 2>&1 &
server=$!
i=0
while ! grep -q "token:" "$d/server.out" 2>/dev/null; do
    kill -0 "$server" 2>/dev/null || broken "the server ended: $(tail -3 "$d/server.out")"
    i=$((i + 1))
    [ "$i" -le 300 ] || broken "the server did not start within 30 s"
    sleep 0.1
done
sleep 0.5
for kind in default example; do
    {
        echo "api_url=localhost"; echo "auth_token=noop-token"
        echo "log_file=$d/$kind.log"; echo "status_file=$d/$kind.status"
        echo "backup_dir=$d/backups-$kind"; echo "managed_paths=$d/managed"
        [ "$kind" = default ] || printf 'splay=30\nreuse_connections=yes\nconditional_list=yes\n'
    } > "$d/$kind.conf"
    chmod 600 "$d/$kind.conf"
done
export SSL_CERT_FILE="$d/scenario/server.pem"
# The first sync, then every later --once is a no-op.
"$agent" --once -c "$d/default.conf" > /dev/null 2>&1 ||
    broken "the first sync's --once failed: $(tail -3 "$d/default.log" 2>/dev/null)"
[ "$(ls "$d/managed" | wc -l)" -eq "$n" ] || broken "the first sync wrote $(ls "$d/managed" | wc -l) of $n files"
: > "$d/default.log"
# Every TCP segment sent in the namespace, by the agent and by the server.
segments() { awk '/^Tcp:/ { if (seen) print $12; seen = 1 }' /proc/net/snmp; }
once() {  # kind: seconds of one --once; its segments into <kind>.s
    before=$(segments)
    start=$(date +%s.%N)
    "$agent" --once -c "$d/$1.conf" > /dev/null 2>&1 || broken "--once failed: $1: $(tail -3 "$d/$1.log" 2>/dev/null)"
    end=$(date +%s.%N)
    echo $(( $(segments) - before )) >> "$d/$1.s"
    echo "$start $end" | awk '{ printf "%.4f\n", $2 - $1 }'
}
: > "$d/default.t"; : > "$d/example.t"; : > "$d/default.s"; : > "$d/example.s"
r=0
while [ "$r" -lt "$rounds" ]; do
    once default >> "$d/default.t"
    once example >> "$d/example.t"
    r=$((r + 1))
done
for kind in default example; do
    if grep -q ' ERROR ' "$d/$kind.log"; then
        broken "$kind: the agent logged an ERROR: $(grep -m1 ' ERROR ' "$d/$kind.log")"
    fi
    noops=$(grep -c "No updates required" "$d/$kind.log" || true)
    [ "$noops" -eq "$rounds" ] || broken "$kind: $noops of $rounds runs were no-ops"
done
med() { sort -n "$1" | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
a=$(med "$d/default.t"); b=$(med "$d/example.t")
echo "$n files, median of $rounds: default $a s, example settings $b s, example / default $(echo "$a $b" | awk '{ printf "%.2fx", $2 / $1 }')"
echo "  segments a run, median: default $(med "$d/default.s"), example settings $(med "$d/example.s")"
echo "  default: $(tr '\n' ' ' < "$d/default.t")"
echo "  example: $(tr '\n' ' ' < "$d/example.t")"
