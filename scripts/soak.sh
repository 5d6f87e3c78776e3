#!/bin/sh
# Soak and footprint of the agent, against a local server (tests/soak/soak_server.cpp) in a private
# network namespace; run as root.
#
#   scripts/soak.sh            10,000 cycles with check_interval 0, then the footprint runs
#   scripts/soak.sh --short    SOAK_SHORT_CYCLES (default 300) cycles, then the footprint runs
#   scripts/soak.sh --footprint   the footprint runs alone
#   SOAK_CYCLES=N scripts/soak.sh   any number of cycles
#
# The soak's answers rotate through good ones and faults; the server samples the agent's VmRSS,
# VmHWM and open descriptors every SOAK_SAMPLE_EVERY cycles. The footprint runs measure the
# resident memory during the pause and the peak (VmHWM) of a cycle with 10,000 tracked files,
# once when all of them are written and once when all are unchanged. The agent trusts the
# system's CA bundle plus the test CA that signed the server's certificate, as a deployed agent
# would load a full store. Exits non-zero when descriptors grow, resident memory grows past SOAK_RSS_SLACK_KB
# after the warm-up, the token shows up anywhere, or a request reaches the plain listener.
set -eu
. "$(dirname "$0")/private-state.sh"
cd "$(dirname "$0")/.."
root=$(pwd)

if [ "${1:-}" = "--inner" ]; then
    inner=1
    shift
else
    inner=0
fi

build="$root/build-soak"
work="$build/run"
token="soak-T0ken-$$-secret"

# --- inside the namespace --------------------------------------------------------------------

# Waits until cond (a shell snippet) holds, at most $2 seconds; false on time-out.
wait_for() {  # cond seconds
    end=$(( $(date +%s) + $2 ))
    while ! eval "$1"; do
        [ "$(date +%s)" -lt "$end" ] || return 1
        sleep 0.1
    done
}

# Prints the agent's VmRSS, VmHWM, RssAnon, Pss (kB) and descriptor count.
measure() {  # pid
    rss=$(sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\).*/\1/p' "/proc/$1/status")
    hwm=$(sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\).*/\1/p' "/proc/$1/status")
    anon=$(sed -n 's/^RssAnon:[[:space:]]*\([0-9]*\).*/\1/p' "/proc/$1/status")
    pss=$(sed -n 's/^Pss:[[:space:]]*\([0-9]*\).*/\1/p' "/proc/$1/smaps_rollup")
    fds=$(ls "/proc/$1/fd" | wc -l)
    echo "VmRSS ${rss} kB, VmHWM ${hwm} kB, RssAnon ${anon} kB, Pss ${pss} kB, fds ${fds}"
}

cycles_started() { if [ -f "$1" ]; then grep -c "Running scheduled API check" "$1" || true; else echo 0; fi; }

# Starts the server; its pid in $server_pid.
start_server() {  # dir files steady done samples
    rm -f "$4" "$4.stop"
    "$build/soak_server" --dir "$1" --files "$2" \
        --steady "$3" --done "$4" --samples "$5" --sample-every "$sample_every" \
        --cycles "$cycles" --pid-file "$work/agent.pid" >"$4.server.out" 2>&1 &
    server_pid=$!
    sleep 0.5
}

stop_server() {  # done
    touch "$1.stop"
    wait_for "! kill -0 $server_pid 2>/dev/null" 10 || kill -9 "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
}

# Starts the agent in $1 with the given check interval; its pid in $agent_pid.
start_agent() {  # dir interval
    mkdir -p "$1"
    # The store and the status file stay in the run's directory: the host's are not the soak's.
    printf 'api_url=localhost\nauth_token=%s\nlog_file=%s/agent.log\ncheck_interval=%s\nbackup_dir=%s/backups\nstatus_file=%s/status.json\n' \
        "$token" "$1" "$2" "$1" "$1" >"$1/kestro-agent.conf"
    (cd "$1" && exec env PATH="$work/bin:/usr/bin:/bin" SSL_CERT_FILE="$work/ca-bundle.pem" \
        SSL_CERT_DIR=/nonexistent "$build/kestro-agent" >"$1/stdout" 2>"$1/stderr") &
    agent_pid=$!
    echo "$agent_pid" >"$work/agent.pid"
}

stop_agent() {
    kill "$agent_pid" 2>/dev/null || true
    wait "$agent_pid" 2>/dev/null || true
    : >"$work/agent.pid"
}

# Waits for the log to stop growing for a second: the agent is in its pause.
wait_quiet() {  # log seconds
    end=$(( $(date +%s) + $2 ))
    last=-1
    while :; do
        size=$(stat -c %s "$1")
        [ "$size" = "$last" ] && return 0
        [ "$(date +%s)" -lt "$end" ] || return 1
        last=$size
        sleep 1
    done
}

token_check() {  # dir
    for f in "$1/agent.log" "$1/stdout" "$1/stderr"; do
        if grep -q -F "$token" "$f"; then
            echo "soak: FAIL: the token appears in $f"
            failed=1
        fi
    done
}

run_soak() {
    echo "soak: $cycles cycles, check_interval 0, sampled every $sample_every cycles"
    dir="$work/soak"
    managed=$(mktemp -d /dev/shm/kestro-soak-XXXXXX)
    start_server "$managed" 20 0 "$work/soak.done" "$work/soak.samples"
    start_agent "$dir" 0
    # A cycle in which an answer was cut got no response and is followed by the back-off's pause
    # of two seconds (four after two such cycles in a row): the execution list in one cycle of
    # six and the update answer at every ninth update request, about one cycle in four. The
    # redirect to http is an answer refused, which does not back off. The cycles take about
    # 0.6 s each on average (120 in 69 s); a second each, and two minutes more, is the bound.
    limit=$(( cycles + 120 ))
    if ! wait_for "[ -f '$work/soak.done' ]" "$limit"; then
        echo "soak: FAIL: $cycles cycles not reached within ${limit}s ($(cycles_started "$dir/agent.log") started)"
        failed=1
    fi
    alive=yes
    kill -0 "$agent_pid" 2>/dev/null || alive=no
    stop_agent
    stop_server "$work/soak.done"
    rm -rf "$managed"
    [ "$alive" = yes ] || { echo "soak: FAIL: the agent died"; failed=1; }

    echo "soak: server saw: $(cat "$work/soak.done.server.out")"
    log="$dir/agent.log"
    for m in "Running scheduled API check" "Unexpected error in main loop" "Blocked unsafe command" \
             "Refusing unblock request" "No response from API" "JSON parsing error" "Updated " \
             "Executing post-update command"; do
        echo "soak: log lines with \"$m\": $(grep -c -F "$m" "$log" || true)"
    done
    echo "soak: samples (cycle VmRSS-kB VmHWM-kB fds):"
    samples="$work/soak.samples"
    n=$(wc -l <"$samples")
    sed -n "1p;$(( (n + 9) / 10 ))p;$(( (n + 1) / 2 ))p;${n}p" "$samples" | sed 's/^/soak:   /'
    awk -v slack="$rss_slack" -v warm="$(( (n + 9) / 10 ))" '
        NR == warm { base_rss = $2; base_fds = $4 }
        NR >= warm { if ($2 > max_rss) max_rss = $2; if ($4 > max_fds) max_fds = $4 }
        END {
            printf "soak: after warm-up: VmRSS %d kB at sample %d, at most %d kB later; fds %d, at most %d later\n",
                base_rss, warm, max_rss, base_fds, max_fds
            if (max_fds > base_fds) { print "soak: FAIL: open descriptors grew"; exit 1 }
            if (max_rss - base_rss > slack) { printf "soak: FAIL: VmRSS grew by more than %d kB\n", slack; exit 1 }
        }' "$samples" || failed=1
    token_check "$dir"
    plain=$(sed -n 's/.*plain-http-requests \([0-9]*\).*/\1/p' "$work/soak.done.server.out")
    [ "${plain:-1}" = 0 ] || { echo "soak: FAIL: $plain requests reached the plain-HTTP listener"; failed=1; }
}

# One footprint run: a fresh agent with check interval 4 against the steady server; prints the
# figures during the pause after each of the first two cycles.
footprint_run() {  # label dir
    start_agent "$2" 4
    started=$(date +%s)
    for k in 1 2; do
        if ! wait_for "[ \$(cycles_started '$2/agent.log') -ge $k ]" 300 || ! wait_quiet "$2/agent.log" 300; then
            echo "footprint: FAIL: $1: cycle $k did not finish"
            failed=1
            break
        fi
        echo "footprint: $1, pause after cycle $k ($(( $(date +%s) - started ))s): $(measure "$agent_pid")"
    done
    updated=$(grep -c "INFO - Updated " "$2/agent.log" || true)
    echo "footprint: $1: files written: $updated"
    stop_agent
    token_check "$2"
}

run_footprint() {
    managed=$(mktemp -d /dev/shm/kestro-footprint-XXXXXX)
    cycles=1000000  # the steady server never signals the end
    start_server "$managed/small" 5 1 "$work/small.done" "$work/small.samples"
    mkdir -p "$managed/small"
    footprint_run "5 tracked files" "$work/fp-small"
    stop_server "$work/small.done"

    mkdir -p "$managed/big"
    start_server "$managed/big" 10000 1 "$work/big.done" "$work/big.samples"
    footprint_run "10,000 tracked files, all written in cycle 1" "$work/fp-big-write"
    footprint_run "10,000 tracked files, all unchanged" "$work/fp-big-steady"
    stop_server "$work/big.done"
    rm -rf "$managed"
}

if [ $inner -eq 1 ]; then
    cycles=$1
    sample_every=$2
    rss_slack=$3
    failed=0
    ip link set lo up
    [ "$cycles" -gt 0 ] && run_soak
    run_footprint
    [ $failed -eq 0 ] && echo "soak: PASS" || echo "soak: FAIL"
    exit $failed
fi

# --- outside: build, then enter the namespace ---------------------------------------------

if [ "${1:-}" = "--short" ]; then
    cycles=${SOAK_SHORT_CYCLES:-300}
elif [ "${1:-}" = "--footprint" ]; then
    cycles=0
else
    cycles=${SOAK_CYCLES:-10000}
fi
sample_every=${SOAK_SAMPLE_EVERY:-$(( cycles >= 1000 ? 100 : 10 ))}
[ "$sample_every" -gt 0 ] || sample_every=1
rss_slack=${SOAK_RSS_SLACK_KB:-256}

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target kestro-agent soak_server -j "$(nproc)" >/dev/null

rm -rf "$work"
mkdir -p "$work/bin"
. scripts/fake-tools.sh
for tool in csf service; do
    echo 'exit 0' | fake_tool "$work/bin" "$tool"
done
# The server speaks with the tests' "localhost" certificate, signed by the test CA.
test_ca="$build/testcerts/ca.pem"
system_cas=/etc/ssl/certs/ca-certificates.crt
if [ -f "$system_cas" ]; then
    cat "$system_cas" "$test_ca" >"$work/ca-bundle.pem"
    echo "soak: trust store: $(grep -c 'BEGIN CERTIFICATE' "$work/ca-bundle.pem") certificates (system CAs + the test CA)"
else
    cp "$test_ca" "$work/ca-bundle.pem"
    echo "soak: trust store: the test CA only ($system_cas is missing)"
fi

exec unshare -n sh "$0" --inner "$cycles" "$sample_every" "$rss_slack"
