#!/bin/sh
# What a fleet of agents started at once puts on one management server, run on demand (as root:
# everything runs in a private network namespace, and the connection log needs a packet
# socket). AGENTS agents run as separate service processes, each with its own configuration,
# log and status file, against one local kestro-mgmt-server, which records the arrival of every
# request (--request-log); bench_connection_log records every TCP connection attempt (SYN) to
# port 443, also while nothing listens there.
#
#   spread  the fleet for INTERVALS check intervals, once for each splay value in SPLAYS:
#           requests per second at the server, the busiest second against the mean (seconds
#           without a request count, as they do for the server), and the idle seconds.
#           The window starts once every agent's first check is due (after the splay).
#   outage  check_interval=CHECK_INTERVAL (default 1): STEADY seconds with the server up, the
#           server stopped for OUTAGE seconds (nothing listens on port 443, as when a server
#           is down), then started again for AFTER seconds: connection attempts per second
#           during the outage against the steady rate, requests per second in the AFTER seconds
#           after the restart (and their busiest second) against the steady rate, and the log
#           bytes each agent wrote during the outage.
#
# Usage: scripts/bench-fleet.sh [--small] spread|outage [build dir]   (default: build-bench)
#   --small: 5 agents, a few seconds of each phase, to show that it still runs (the test
#   command's mode). Any run fails (non-zero) when the fleet made no request while the server
#   was up; a small one also when an agent ended by itself: the benchmark is broken.
# Environment: AGENTS (50), CHECK_INTERVAL (spread 30, outage 1), INTERVALS (3),
#              SPLAYS ("0 <check interval>"), OUTAGE (120), STEADY (30), AFTER (60),
#              EXTRA_CONFIG (key=value lines added to every agent's configuration),
#              AGENT (the agent binary, default the build's), BASELINE_AGENT (another agent
#              binary, e.g. today's, run the same way after it; the figures are then shown
#              side by side with their ratios), BASELINE_EXTRA_CONFIG (its extra lines,
#              default EXTRA_CONFIG), BENCH_DIR (scratch space, default a new directory under
#              /tmp; removed at the end unless KEEP=1).
#
# The figures of rate() are split into words on purpose ("set -- $(rate ...)").
# shellcheck disable=SC2046
set -eu
. "$(dirname "$0")/private-state.sh"

small=0
if [ "${1:-}" = --small ]; then
    small=1
    shift
    : "${AGENTS:=5}" "${CHECK_INTERVAL:=$([ "${1:-}" = spread ] && echo 2 || echo 1)}"
    : "${INTERVALS:=2}" "${STEADY:=3}" "${OUTAGE:=4}" "${AFTER:=4}"
fi
scenario=${1:-}
case "$scenario" in
spread | outage) ;;
*)
    echo "usage: $0 [--small] spread|outage [build dir]" >&2
    exit 2
    ;;
esac
src=$(cd "$(dirname "$0")/.." && pwd)
build=${2:-$src/build-bench}
case "$build" in /*) ;; *) build=$(pwd)/$build ;; esac

. "$src/scripts/bench-namespace.sh"

agents=${AGENTS:-50}
if [ "$scenario" = spread ]; then interval=${CHECK_INTERVAL:-30}; else interval=${CHECK_INTERVAL:-1}; fi
intervals=${INTERVALS:-3}
splays=${SPLAYS:-0 $interval}
outage=${OUTAGE:-120}
steady=${STEADY:-30}
after=${AFTER:-60}
agent=${AGENT:-$build/kestro-agent}
server_bin=$build/tools/kestro-mgmt-server
connlog_bin=$build/bench/bench_connection_log
token=fleet-bench-token
scratch=${BENCH_DIR:-$(mktemp -d /tmp/kestro-fleet-XXXXXX)}
mkdir -p "$scratch"

pids=""
server_pid=""
cleanup() {
    for pid in $pids $server_pid; do kill "$pid" 2>/dev/null || true; done
    for pid in $pids $server_pid; do wait "$pid" 2>/dev/null || true; done
    [ "${KEEP:-0}" = 1 ] || rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

now() { date +%s.%N; }

waitfor() {  # file, text: up to 10 s for the text to appear in the file
    i=0
    until grep -q "$2" "$1" 2>/dev/null; do
        i=$((i + 1))
        if [ "$i" -gt 200 ]; then
            echo "timed out waiting for '$2' in $1" >&2
            cat "$1" >&2 || true
            exit 1
        fi
        sleep 0.05
    done
}

starts=0
start_server() {  # run dir
    starts=$((starts + 1))
    "$server_bin" --token "$token" --request-log "$1/requests.log" "$1/scenario" \
        >"$1/server-$starts.out" 2>&1 &
    server_pid=$!
    waitfor "$1/server-$starts.out" "listening on"
}

stop_server() {
    kill "$server_pid"
    wait "$server_pid" || true
    server_pid=""
}

# Starts the fleet: the configurations are written first, then every agent is started in one
# quick loop, as a fleet rebooted or upgraded together starts.
start_fleet() {  # run dir, agent binary, splay, extra config lines
    i=0
    while [ "$i" -lt "$agents" ]; do
        home=$1/agents/$i
        mkdir -p "$home"
        {
            echo "api_url=127.0.0.1"
            echo "auth_token=$token"
            echo "check_interval=$interval"
            echo "splay=$3"
            echo "log_file=$home/agent.log"
            echo "status_file=$home/status.json"
            echo "backup_dir=$home/backups"
            [ -z "$4" ] || printf '%s\n' "$4"
        } >"$home/kestro-agent.conf"
        chmod 600 "$home/kestro-agent.conf"
        i=$((i + 1))
    done
    i=0
    while [ "$i" -lt "$agents" ]; do
        home=$1/agents/$i
        SSL_CERT_FILE=$1/scenario/server.pem "$2" -c "$home/kestro-agent.conf" \
            >"$home/stdout" 2>&1 </dev/null &
        pids="$pids $!"
        i=$((i + 1))
    done
}

stop_fleet() {
    # A service agent only ends when stopped: one that ended by itself (a refused configuration,
    # a crash) would make the figures those of a smaller fleet.
    ended=0
    for pid in $pids; do kill -0 "$pid" 2>/dev/null || ended=$((ended + 1)); done
    [ "$ended" -eq 0 ] || echo "warning: $ended of $agents agents had ended before the stop;" \
        "see their agent.log and stdout (KEEP=1 keeps them)" >&2
    [ "$ended" -eq 0 ] || [ "$small" -eq 0 ] || exit 1
    for pid in $pids; do kill "$pid" 2>/dev/null || true; done
    for pid in $pids; do wait "$pid" 2>/dev/null || true; done
    pids=""
}

# Per-second counts of the time stamps (first field) in [from, to): whole seconds from "from".
# Prints "total seconds mean busiest idle".
rate() {  # file, from, to
    awk -v from="$2" -v to="$3" '
        $1 >= from && $1 < to { n[int($1 - from)]++; total++ }
        END {
            seconds = int(to - from); if (seconds < 1) seconds = 1
            busiest = 0; idle = 0
            for (s = 0; s < seconds; s++) { if (n[s] > busiest) busiest = n[s]; if (!n[s]) idle++ }
            printf "%d %d %.3f %d %d\n", total, seconds, total / seconds, busiest, idle
        }' "$1"
}

log_bytes() {  # run dir: the bytes of all agents' logs, one line each
    i=0
    while [ "$i" -lt "$agents" ]; do
        stat -c %s "$1/agents/$i/agent.log" 2>/dev/null || echo 0
        i=$((i + 1))
    done
}

# One fleet, one splay: "key value" lines into run dir/result.
run_spread() {  # run dir, agent binary, splay, extra config
    at=$1  # not "run": the callers keep theirs across the baseline's run
    mkdir -p "$1/scenario"
    : >"$1/requests.log"
    start_server "$1"
    window=$((intervals * interval))
    "$connlog_bin" 443 $(($3 + window + 10)) >"$1/connections.log" 2>"$1/connlog.err" &
    connlog=$!
    waitfor "$1/connlog.err" "listening on lo"
    t0=$(now)
    start_fleet "$1" "$2" "$3" "$4"
    # Every first check is due by t0 + splay; one more second for the last of them to arrive.
    from=$(awk -v t="$t0" -v s="$3" 'BEGIN { printf "%.6f", t + s + 1 }')
    to=$(awk -v f="$from" -v w="$window" 'BEGIN { printf "%.6f", f + w }')
    sleep $(($3 + window + 2))
    stop_fleet
    kill "$connlog" 2>/dev/null || true
    wait "$connlog" || true
    stop_server
    set -- $(rate "$at/requests.log" "$from" "$to")
    {
        echo "requests $1"
        echo "seconds $2"
        echo "mean $3"
        echo "busiest $4"
        echo "idle_seconds $5"
        awk -v b="$4" -v m="$3" 'BEGIN { printf "busiest_over_mean %.2f\n", (m > 0 ? b / m : 0) }'
        set -- $(rate "$at/connections.log" "$from" "$to")
        echo "connections_per_second $3"
    } >"$at/result"
}

run_outage() {  # run dir, agent binary, extra config
    mkdir -p "$1/scenario"
    : >"$1/requests.log"
    start_server "$1"
    warm=5
    "$connlog_bin" 443 $((warm + steady + outage + after + 10)) >"$1/connections.log" \
        2>"$1/connlog.err" &
    connlog=$!
    waitfor "$1/connlog.err" "listening on lo"
    start_fleet "$1" "$2" 0 "$3"
    sleep "$warm"
    steady_from=$(now)
    sleep "$steady"
    down=$(now)
    stop_server
    log_bytes "$1" >"$1/logs-before"
    sleep "$outage"
    log_bytes "$1" >"$1/logs-after"
    up=$(now)
    start_server "$1"
    sleep "$after"
    end=$(now)
    stop_fleet
    kill "$connlog" 2>/dev/null || true
    wait "$connlog" || true
    stop_server
    at=$1  # not "run": the callers keep theirs across the baseline's run
    {
        set -- $(rate "$at/requests.log" "$steady_from" "$down")
        echo "steady_requests_per_second $3"
        echo "steady_busiest $4"
        set -- $(rate "$at/connections.log" "$steady_from" "$down")
        echo "steady_connections_per_second $3"
        set -- $(rate "$at/connections.log" "$down" "$up")
        echo "outage_connections_per_second $3"
        echo "outage_seconds $2"
        set -- $(rate "$at/requests.log" "$up" "$end")
        echo "after_requests_per_second $3"
        echo "after_busiest $4"
        echo "after_seconds $2"
        paste "$at/logs-before" "$at/logs-after" | awk -v s="$outage" '
            { d = $2 - $1; total += d; if (d > most) most = d; n++ }
            END {
                printf "outage_log_bytes_per_agent %.0f\n", total / n
                printf "outage_log_bytes_per_agent_max %.0f\n", most
                printf "outage_log_bytes_per_agent_minute %.0f\n", total / n * 60 / s
            }'
    } >"$at/result"
}

value() { awk -v k="$1" '$1 == k { print $2 }' "$2"; }

# The figures of a run, and of the baseline beside them when there is one.
show() {  # label, result file, [baseline result file], keys...
    label=$1
    ours=$2
    base=$3
    shift 3
    for key in "$@"; do
        a=$(value "$key" "$ours")
        if [ -n "$base" ]; then
            b=$(value "$key" "$base")
            awk -v l="$label" -v k="$key" -v a="$a" -v b="$b" 'BEGIN {
                printf "%-10s %-36s %12s %12s %10s\n", l, k, a, b, (b > 0 ? sprintf("%.3fx", a / b) : "-") }'
        else
            printf '%-10s %-36s %12s\n' "$label" "$key" "$a"
        fi
    done
}

baseline_extra=${BASELINE_EXTRA_CONFIG-${EXTRA_CONFIG:-}}
echo "== fleet $scenario: $agents agents, check_interval=$interval, agent $agent"
[ -z "${BASELINE_AGENT:-}" ] || echo "   baseline $BASELINE_AGENT (columns: agent, baseline, agent / baseline)"
if [ "$scenario" = spread ]; then
    echo "   $intervals check intervals per splay value; busiest second against the mean"
    for splay in $splays; do
        run=$scratch/spread-$splay
        run_spread "$run" "$agent" "$splay" "${EXTRA_CONFIG:-}"
        base=""
        if [ -n "${BASELINE_AGENT:-}" ]; then
            base=$scratch/spread-$splay-baseline/result
            run_spread "$scratch/spread-$splay-baseline" "$BASELINE_AGENT" "$splay" "$baseline_extra"
        fi
        show "splay=$splay" "$run/result" "$base" requests seconds mean busiest idle_seconds \
            busiest_over_mean connections_per_second
        [ "$(value requests "$run/result")" -gt 0 ] ||
            { echo "$0: the fleet made no request; see $run (KEEP=1 keeps it)" >&2; exit 1; }
    done
    # What chance alone gives with the largest splay: each agent's first check a whole second of
    # [0, splay] drawn as the agent draws it, then every interval (so the second "splay" falls
    # on the second 0 when splay is the interval), all requests of its cycle in one second; the
    # median over 2000 draws and their 90th percentile.
    for splay in $splays; do :; done
    awk -v n="$agents" -v w="$interval" -v splay="$splay" 'BEGIN {
        srand(1)
        trials = 2000
        for (t = 0; t < trials; t++) {
            split("", seen)
            most = 0
            for (a = 0; a < n; a++) {
                s = int(rand() * (splay + 1)) % w
                if (++seen[s] > most) most = seen[s]
            }
            ratio = most / (n / w)
            for (i = t; i > 0 && r[i - 1] > ratio; i--) r[i] = r[i - 1]
            r[i] = ratio
        }
        printf "reference: %d agents with splay=%d by chance alone: busiest/mean %.2f (median of %d draws; 90 %% of them at most %.2f)\n", n, splay, r[int(trials / 2)], trials, r[int(trials * 0.9)]
    }'
else
    echo "   steady ${steady}s, server down ${outage}s, then ${after}s after its restart"
    run=$scratch/outage
    run_outage "$run" "$agent" "${EXTRA_CONFIG:-}"
    base=""
    if [ -n "${BASELINE_AGENT:-}" ]; then
        base=$scratch/outage-baseline/result
        run_outage "$scratch/outage-baseline" "$BASELINE_AGENT" "$baseline_extra"
    fi
    show outage "$run/result" "$base" steady_requests_per_second steady_busiest \
        steady_connections_per_second outage_connections_per_second after_requests_per_second \
        after_busiest outage_log_bytes_per_agent outage_log_bytes_per_agent_max \
        outage_log_bytes_per_agent_minute
    awk -v s="$(value steady_requests_per_second "$run/result")" 'BEGIN { exit !(s > 0) }' ||
        { echo "$0: the fleet made no request while the server was up; see $run" >&2; exit 1; }
    awk -v s="$(value steady_requests_per_second "$run/result")" \
        -v c="$(value steady_connections_per_second "$run/result")" \
        -v o="$(value outage_connections_per_second "$run/result")" \
        -v a="$(value after_busiest "$run/result")" 'BEGIN {
        printf "outage connection attempts / steady connections: %.2fx\n", (c > 0 ? o / c : 0)
        printf "busiest second after the restart / steady requests per second: %.2fx\n", (s > 0 ? a / s : 0)
    }'
fi
