#!/bin/sh
# What one agent's check cycles cost the management server, run on demand (as root: everything
# runs in a private network namespace, and the byte count needs a packet socket). One agent runs
# as a service against kestro-mgmt-server, whose scenario serves FILES managed files that the
# agent already holds, so every cycle after the first is a no-op; bench_connection_log counts
# every TCP payload byte to and from port 443 (both directions, TLS records included) and every
# connection attempt, and the server's --handshake-log tells full handshakes from resumed ones.
# Each round runs the agent with the settings off (the reference), then with
# reuse_connections=yes and conditional_list=yes, alternating; per no-op cycle the figures are
# the bytes on the wire, the connections, and the full TLS handshakes, with min/median/max over
# ROUNDS rounds and the ratio of the median against the reference.
#
# Usage: scripts/bench-server-load.sh [--small] [build dir]   (default build dir: build-bench)
#   --small: one round of 2 no-op cycles at 200 files, to show in seconds that it still runs
#   (the test command's mode). Any run fails (non-zero) when the agent ended by itself, logged
#   an ERROR, or a cycle put no byte on the wire: the benchmark is broken.
# Environment: FILES (10000), FILE_BYTES (230), CYCLES (no-op cycles measured a run, 5),
#              ROUNDS (3), BENCH_DIR (scratch space, default a new directory under /tmp;
#              removed at the end unless KEEP=1).
set -eu
. "$(dirname "$0")/private-state.sh"

small=0
if [ "${1:-}" = --small ]; then
    small=1
    shift
    : "${FILES:=200}" "${CYCLES:=2}" "${ROUNDS:=1}"
fi
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build-bench}
case "$build" in /*) ;; *) build=$(pwd)/$build ;; esac

. "$src/scripts/bench-namespace.sh"

files=${FILES:-10000}
file_bytes=${FILE_BYTES:-230}
cycles=${CYCLES:-5}
rounds=${ROUNDS:-3}
token=load-bench-token
scratch=${BENCH_DIR:-$(mktemp -d /tmp/kestro-load-XXXXXX)}
mkdir -p "$scratch"
managed=$scratch/managed
pids=""
cleanup() {
    for pid in $pids; do kill "$pid" 2>/dev/null || true; done
    for pid in $pids; do wait "$pid" 2>/dev/null || true; done
    [ "${KEEP:-0}" = 1 ] || rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

waitfor() {  # file, text, tenths of a second
    i=0
    until grep -q "$2" "$1" 2>/dev/null; do
        i=$((i + 1))
        if [ "$i" -gt "$3" ]; then
            echo "timed out waiting for '$2' in $1" >&2
            exit 1
        fi
        sleep 0.1
    done
}

# The scenario: FILES files under the scratch directory, which the agent writes on its first
# cycle and finds unchanged on every later one.
mkdir -p "$scratch/scenario/files$managed"
awk -v n="$files" -v b="$file_bytes" -v d="$scratch/scenario/files$managed" 'BEGIN {
    line = ""; while (length(line) < b - 1) line = line "x"
    for (i = 0; i < n; i++) { f = sprintf("%s/f%06d.conf", d, i); print line > f; close(f) }
}'

# One run: the agent as a service, its first cycle (the sync) left out, then CYCLES no-op cycles.
# Prints "bytes connections full" per no-op cycle.
run() {  # label, extra config
    dir=$scratch/$1
    rm -rf "$dir" "$managed"
    mkdir -p "$dir" "$managed"
    "$build/tools/kestro-mgmt-server" --token "$token" --handshake-log "$dir/handshakes.log" \
        "$scratch/scenario" >"$dir/server.out" 2>&1 &
    server=$!
    pids="$pids $server"
    waitfor "$dir/server.out" "listening on" 100
    {
        echo "api_url=127.0.0.1"
        echo "auth_token=$token"
        echo "check_interval=1"
        echo "log_file=$dir/agent.log"
        echo "status_file=$dir/status.json"
        echo "backup_dir="
        [ -z "$2" ] || printf '%s\n' "$2"
    } >"$dir/agent.conf"
    chmod 600 "$dir/agent.conf"
    "$build/bench/bench_connection_log" 443 600 bytes >"$dir/wire.log" 2>"$dir/wire.err" &
    counter=$!
    pids="$pids $counter"
    waitfor "$dir/wire.err" "listening on lo" 100
    SSL_CERT_FILE=$scratch/scenario/server.pem "$build/kestro-agent" -c "$dir/agent.conf" \
        >"$dir/agent.out" 2>&1 </dev/null &
    agent=$!
    pids="$pids $agent"
    # The cycle's end is its status file's rewrite: cycle 1 syncs, cycles 2.. are the no-ops.
    waitfor "$dir/agent.log" "Updated $managed/f" 600
    n=0
    until [ "$(grep -c 'Running scheduled API check' "$dir/agent.log")" -ge $((cycles + 2)) ]; do
        n=$((n + 1))
        [ "$n" -lt 6000 ] || { echo "the agent's cycles did not come" >&2; exit 1; }
        sleep 0.05
    done
    kill -0 "$agent" 2>/dev/null || { echo "$1: the agent ended by itself; see $dir" >&2; exit 1; }
    if grep -q ' ERROR ' "$dir/agent.log"; then
        echo "$1: the agent logged an ERROR: $(grep -m1 ' ERROR ' "$dir/agent.log")" >&2
        exit 1
    fi
    kill "$agent" "$counter" "$server" 2>/dev/null || true
    wait "$agent" "$counter" "$server" 2>/dev/null || true
    pids=""
    if grep -q "dropped" "$dir/wire.err"; then
        echo "warning: $1: $(grep dropped "$dir/wire.err"); the byte count is short" >&2
    fi
    # The no-op cycles: from the start of cycle 2 to the start of cycle 2 + CYCLES.
    from=$(awk '/Running scheduled API check/ { n++; if (n == 2) { print $1 " " $2; exit } }' "$dir/agent.log")
    to=$(awk -v c=$((cycles + 2)) '/Running scheduled API check/ { n++; if (n == c) { print $1 " " $2; exit } }' "$dir/agent.log")
    from=$(date -d "$(echo "$from" | tr , .)" +%s.%N)
    to=$(date -d "$(echo "$to" | tr , .)" +%s.%N)
    awk -v from="$from" -v to="$to" -v c="$cycles" '
        FILENAME ~ /wire/ && $1 >= from && $1 < to { if (NF == 1) conn++; else bytes += $2 }
        FILENAME ~ /handshakes/ && $1 >= from && $1 < to && $3 == "full" { full++ }
        END { printf "%.0f %.2f %.2f\n", bytes / c, conn / c, full / c; exit bytes == 0 }' \
        "$dir/wire.log" "$dir/handshakes.log" ||
        { echo "$1: no byte on the wire in the no-op cycles" >&2; exit 1; }
}

stats() {  # values...: "min median max"
    printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { printf "%s %s %s", v[1], v[int((NR + 1) / 2)], v[NR] }'
}

echo "== no-op cycles against kestro-mgmt-server: $files managed files, $cycles cycles a run, $rounds rounds"
off_b="" off_c="" off_f="" on_b="" on_c="" on_f=""
r=0
while [ "$r" -lt "$rounds" ]; do
    # Into a file, not through $(...): a failed run ends the script, and its processes are
    # this shell's to clean up.
    run "off-$r" "" >"$scratch/result"
    set -- $(cat "$scratch/result")
    off_b="$off_b $1" off_c="$off_c $2" off_f="$off_f $3"
    run "on-$r" "reuse_connections=yes
conditional_list=yes" >"$scratch/result"
    set -- $(cat "$scratch/result")
    on_b="$on_b $1" on_c="$on_c $2" on_f="$on_f $3"
    r=$((r + 1))
done
# shellcheck disable=SC2086
{
    printf '%-34s %26s %26s %9s\n' "per no-op cycle (min median max)" "settings off" "reuse+conditional" "on / off"
    for what in bytes connections full_handshakes; do
        case $what in
        bytes) a=$(stats $off_b) b=$(stats $on_b) ;;
        connections) a=$(stats $off_c) b=$(stats $on_c) ;;
        full_handshakes) a=$(stats $off_f) b=$(stats $on_f) ;;
        esac
        echo "$what|$a|$b" | awk -F'|' '{ split($2, x, " "); split($3, y, " ");
            printf "%-34s %26s %26s %9s\n", $1, $2, $3, (x[2] > 0 ? sprintf("%.4fx", y[2] / x[2]) : "-") }'
    done
}
