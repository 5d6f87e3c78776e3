#!/bin/sh
# The agent's whole main job in one run: builds the agent and the local management server,
# lays out a small scenario, and runs the agent in service mode for two check cycles against
# the server, both inside a private network namespace, with stand-in csf, imunify360-agent
# and systemctl programs on PATH. Before that, a dry run shows what the first cycle would do;
# afterwards the replaced site.conf is restored from the backup store. Then it stops both and
# shows what happened.
#
#   sudo sh scripts/demo.sh
#   sudo sh scripts/demo.sh --signed   signed instructions: an owner key made with openssl, the
#                                      scenario signed with kestro-sign, a signed cycle, a
#                                      replay acted on once, then a tampered document refused
#                                      (under /tmp/kestro-demo-signed)
#
# Everything it writes is under /tmp/kestro-demo, but the backup store, which must lie where
# no other user can write (/tmp is everyone's), is /run/kestro-demo; nothing reaches the
# network, the firewall or a real service.
set -eu

demo=/tmp/kestro-demo
store=/run/kestro-demo
cd "$(dirname "$0")/.."
root=$(pwd)
build="$root/build"

# The signed road, inside private network and mount namespaces (the answer state the agent
# keeps under /var/lib/kestro-agent goes to a tmpfs of its own).
if [ "${1:-}" = --signed-in-namespace ]; then
    demo=/tmp/kestro-demo-signed
    mount -t tmpfs tmpfs /var/lib
    ip link set lo up
    "$build/tools/kestro-mgmt-server" --token-file "$demo/token" --name localhost \
        "$demo/server" >"$demo/server.out" 2>&1 &
    server_pid=$!
    trap 'kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true' EXIT
    tries=0
    until grep -q "listening on" "$demo/server.out"; do
        tries=$((tries + 1))
        [ "$tries" -le 100 ] || { echo "demo: the server did not start" >&2; exit 1; }
        sleep 0.1
    done
    once() {  # label: one cycle, its log kept apart
        (cd "$demo/agent" && PATH="$demo/bin:/usr/sbin:/usr/bin:/sbin:/bin" \
            SSL_CERT_FILE="$demo/server/server.pem" SSL_CERT_DIR=/nonexistent \
            "$build/kestro-agent" --once) >>"$demo/agent.out" 2>&1 || true
        mv "$demo/agent/kestro-agent.log" "$demo/$1.log"
    }
    once signed-cycle
    once replay
    # The server (or whoever holds it) changes the scheduled command after it was signed.
    sed -i 's/csf -g 203.0.113.7/csf -x/' "$demo/server/signed/execution-check.json"
    once tampered
    exit 0
fi

if [ "${1:-}" = --signed ]; then
    [ "$(id -u)" -eq 0 ] || { echo "demo: run as root (private namespaces)" >&2; exit 1; }
    demo=/tmp/kestro-demo-signed
    sh scripts/setup.sh
    echo "== building the agent, kestro-sign and the management server in $build"
    cmake -S "$root" -B "$build" >/dev/null
    cmake --build "$build" -j"$(nproc)" --target kestro-agent kestro-sign kestro-mgmt-server >/dev/null
    if [ -e "$demo" ] && [ ! -f "$demo/.kestro-demo" ]; then
        echo "demo: $demo exists and was not made by this demo; move it away first" >&2
        exit 1
    fi
    rm -rf "$demo"
    host="$demo/host/etc/demo-web"
    mkdir -p "$demo/server/signed" "$demo/agent" "$demo/bin" "$demo/owner" "$host"
    touch "$demo/.kestro-demo"

    echo "== 1. the owner's key pair, made offline (the server never sees owner.key)"
    (umask 077 && openssl genpkey -algorithm ed25519 -out "$demo/owner/owner.key")
    openssl pkey -in "$demo/owner/owner.key" -pubout -out "$demo/agent/owner.pub"
    cat "$demo/agent/owner.pub"

    echo "== 2. the documents, signed with kestro-sign for demo-host.example, sequence 1, 1 day"
    printf 'server_name demo.example;\nlisten 80;\n' >"$host/site.conf"
    hash=$(printf 'server_name demo.example;\nlisten 8080;\n' | sha1sum | cut -d' ' -f1)
    printf '{"executions": [{"command": "csf -g 203.0.113.7"}]}' >"$demo/server/signed/execution-check.json"
    printf '{"pending_unblocks": []}' >"$demo/server/signed/pending-unblocks.json"
    printf '{"tracked_files": {"%s/site.conf": "%s"}}' "$host" "$hash" >"$demo/server/signed/list-files.json"
    printf '{"configs": [{"target_path": "%s/site.conf", "content": "%s", "hash": "%s", "post_update_command": null}]}' \
        "$host" 'server_name demo.example;\nlisten 8080;\n' "$hash" >"$demo/server/signed/get-updates.json"
    for answer in agent/execution-check blocklist/pending-unblocks agent/list-files agent/get-updates; do
        "$build/kestro-sign" --key "$demo/owner/owner.key" --path "/api/$answer" \
            --audience demo-host.example --sequence 1 --valid-for 1d \
            "$demo/server/signed/${answer#*/}.json"
    done
    echo "--- $demo/server/signed/execution-check.json.sig, served as the answer's headers:"
    cat "$demo/server/signed/execution-check.json.sig"

    token=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
    (umask 077 && printf '%s\n' "$token" >"$demo/token")
    (umask 077 && printf '%s\n' "api_url=localhost" "auth_token=$token" \
        "log_file=$demo/agent/kestro-agent.log" "backup_dir=$demo/agent/backups" \
        "status_file=$demo/agent/status.json" "instruction_key=$demo/agent/owner.pub" \
        "host_name=demo-host.example" >"$demo/agent/kestro-agent.conf")
    . "$root/scripts/fake-tools.sh"
    printf '%s\n' "echo \"csf \$*\" >>\"$demo/stand-in-calls.log\"" "exit 0" | fake_tool "$demo/bin" csf
    echo "== 3. a signed cycle, the same answers again, then a tampered execution document"
    unshare -m -n sh "$root/scripts/demo.sh" --signed-in-namespace
    missing=0
    expect() {  # log, description, line
        if cut -c27- "$demo/$1.log" | grep -Fxq -- "$3"; then
            echo "[ok] $2"
        else
            echo "[missing] $2: no line '$3' in $demo/$1.log"
            missing=$((missing + 1))
        fi
    }
    expect signed-cycle "the signed command ran" "INFO - Executing scheduled command: csf -g 203.0.113.7"
    expect signed-cycle "the signed file was written" "INFO - Updated $host/site.conf"
    expect replay "the replayed document ran nothing" \
        "INFO - Already acted on the answer of /api/agent/execution-check (sequence 1); nothing to do"
    expect tampered "the tampered document was refused" \
        "ERROR - Refusing the answer of /api/agent/execution-check: signature does not verify"
    if grep -q "csf -x" "$demo/stand-in-calls.log"; then
        echo "[missing] the tampered command ran"
        missing=$((missing + 1))
    elif [ "$(grep -c "csf -g 203.0.113.7" "$demo/stand-in-calls.log")" = 1 ]; then
        echo "[ok] csf was called once, with the signed command only"
    else
        echo "[missing] csf was not called once: $demo/stand-in-calls.log"
        missing=$((missing + 1))
    fi
    for log in signed-cycle replay tampered; do
        echo "--- $demo/$log.log"
        cut -c27- "$demo/$log.log"
    done
    [ "$missing" -eq 0 ] || { echo "demo: $missing step(s) did not show" >&2; exit 1; }
    exit 0
fi

# The part that runs inside the private network namespace.
if [ "${1:-}" = --in-namespace ]; then
    ip link set lo up
    server_pid=""
    agent_pid=""
    stop() {
        for pid in $agent_pid $server_pid; do
            kill "$pid" 2>/dev/null || true
            wait "$pid" 2>/dev/null || true
        done
        agent_pid=""
        server_pid=""
    }
    trap stop EXIT
    trap 'exit 130' INT TERM

    "$build/tools/kestro-mgmt-server" --token-file "$demo/token" --name localhost \
        --listen 127.0.0.1 "$demo/server" >"$demo/server.out" 2>&1 &
    server_pid=$!
    tries=0
    until grep -q "listening on" "$demo/server.out"; do
        tries=$((tries + 1))
        if [ "$tries" -gt 100 ] || ! kill -0 "$server_pid" 2>/dev/null; then
            echo "demo: the management server did not start:" >&2
            cat "$demo/server.out" >&2
            exit 1
        fi
        sleep 0.1
    done

    # First a dry run, while all the work is queued: it must change and confirm nothing.
    (
        cd "$demo/agent"
        PATH="$demo/bin:/usr/sbin:/usr/bin:/sbin:/bin" SSL_CERT_FILE="$demo/server/server.pem" \
            SSL_CERT_DIR=/nonexistent "$build/kestro-agent" --once --dry-run --diff
    ) >"$demo/dry-run.out" 2>&1 && echo 0 >"$demo/dry-run.status" || echo $? >"$demo/dry-run.status"

    # The service mode takes its configuration from ./kestro-agent.conf, hence the cd. The
    # agent trusts the server's self-signed certificate and nothing else.
    (
        cd "$demo/agent"
        PATH="$demo/bin:/usr/sbin:/usr/bin:/sbin:/bin" SSL_CERT_FILE="$demo/server/server.pem" \
            SSL_CERT_DIR=/nonexistent exec "$build/kestro-agent"
    ) >"$demo/agent.out" 2>&1 &
    agent_pid=$!

    # Two cycles, then stop in the pause after the second: once it has started, the log has
    # been quiet for a second, or a third cycle begins.
    cycles() { grep -c "Running scheduled API check\.\.\." "$demo/agent/kestro-agent.log" 2>/dev/null || true; }
    waited=0
    last=""
    while :; do
        sleep 1
        waited=$((waited + 1))
        size=$(wc -c <"$demo/agent/kestro-agent.log" 2>/dev/null || echo 0)
        n=$(cycles)
        n=${n:-0}
        if [ "$n" -ge 3 ] || { [ "$n" -ge 2 ] && [ "$size" = "$last" ]; }; then break; fi
        if [ "$waited" -ge 40 ] || ! kill -0 "$agent_pid" 2>/dev/null; then
            echo "demo: the agent did not run two cycles in 40 s" >&2
            break
        fi
        last=$size
    done
    kill "$agent_pid" 2>/dev/null || true
    wait "$agent_pid" 2>/dev/null || true
    agent_pid=""

    # Report mode, once, against the same server: a block report.
    (
        cd "$demo/agent"
        SSL_CERT_FILE="$demo/server/server.pem" SSL_CERT_DIR=/nonexistent \
            "$build/kestro-agent" block 203.0.113.7 "demo: ssh brute force"
    ) >>"$demo/agent.out" 2>&1 && echo 0 >"$demo/report.status" || echo $? >"$demo/report.status"

    # The service replaced site.conf; list what it kept and put the old version back.
    (
        cd "$demo/agent"
        "$build/kestro-agent" --backups "$demo/host/etc/demo-web/site.conf" &&
            "$build/kestro-agent" --restore "$demo/host/etc/demo-web/site.conf"
    ) >"$demo/restore.out" 2>&1 && echo 0 >"$demo/restore.status" || echo $? >"$demo/restore.status"
    stop
    exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
    echo "demo: run as root (it installs packages and uses a private network namespace)" >&2
    exit 1
fi

sh scripts/setup.sh
echo "== building the agent and the management server in $build"
cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" -j"$(nproc)" --target kestro-agent kestro-mgmt-server >/dev/null

# A directory of ours from an earlier run is replaced; anything else by that name is left alone.
if [ -e "$demo" ] && [ ! -f "$demo/.kestro-demo" ]; then
    echo "demo: $demo exists and was not made by this demo; move it away first" >&2
    exit 1
fi
rm -rf "$demo" "$store"
host="$demo/host/etc/demo-web"
mkdir -p "$demo/server" "$demo/agent" "$demo/bin" "$host"
touch "$demo/.kestro-demo"

# --- the scenario the server serves --------------------------------------------------------
cat >"$demo/server/executions.json" <<EOF
{"executions": [
    {"command": "csf -g 203.0.113.7"},
    {"command": "csf -tr 1.2.3.4; rm -rf /"}
]}
EOF
cat >"$demo/server/pending-unblocks.json" <<EOF
{"pending_unblocks": [{"id": 17, "ip": "192.0.2.10", "action": "unblock"}]}
EOF
mkdir -p "$demo/server/files$host"
printf 'server_name demo.example;\nlisten 8080;\nroot /srv/demo-web;\n' >"$demo/server/files$host/site.conf"
printf 'Welcome to the demo web server.\n' >"$demo/server/files$host/motd"
# Both files share one post-update command: it runs once, after both are written.
cat >"$demo/server/post-update.json" <<EOF
{"$host/site.conf": "systemctl reload demo-web",
 "$host/motd": "systemctl reload demo-web"}
EOF
# The "host" already has an old site.conf and no motd yet.
printf 'server_name demo.example;\nlisten 80;\n' >"$host/site.conf"
old_site=$(cat "$host/site.conf")

token=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
(umask 077 && printf '%s\n' "$token" >"$demo/token")
(umask 077 && cat >"$demo/agent/kestro-agent.conf" <<EOF
# kestro-agent demo configuration
api_url=localhost
auth_token=$token
log_file=$demo/agent/kestro-agent.log
backup_dir=$store/backups
status_file=$demo/agent/status.json
check_interval=3
EOF
)

# --- stand-ins for the host's tools ----------------------------------------------------------
# They change nothing: each says on standard error what it was asked and records it. The
# Imunify360 stand-in lists 192.0.2.10 on its drop list, so the unblock has something to clear.
. "$root/scripts/fake-tools.sh"
for tool in csf imunify360-agent systemctl; do
    fake_tool "$demo/bin" "$tool" <<EOF
# Stand-in for $tool in the kestro-agent demo: it only reports and records what it was asked.
echo "[stand-in $tool] $tool \$*" >&2
echo "$tool \$*" >>"$demo/stand-in-calls.log"
if [ "$tool" = imunify360-agent ] && [ "\$1 \$2 \$3" = "ip-list local list" ] && [ "\$5" = drop ]; then
    echo "192.0.2.10 drop (stand-in list entry)"
fi
exit 0
EOF
done

echo "== running the server and the agent (check_interval 3) in a private network namespace"
unshare -n sh "$root/scripts/demo.sh" --in-namespace

log="$demo/agent/kestro-agent.log"
echo
echo "== the dry run before the first cycle (kestro-agent --once --dry-run --diff): $demo/dry-run.out"
cat "$demo/dry-run.out"
echo
echo "== the agent's log: $log"
cat "$log"
echo
echo "== what the agent's commands printed (stand-ins and grep): $demo/agent.out"
cat "$demo/agent.out"
echo
echo "== what the stand-ins were asked: $demo/stand-in-calls.log"
cat "$demo/stand-in-calls.log" 2>/dev/null || echo "(nothing)"
echo
echo "== what the server received: $demo/server/received.log"
cat "$demo/server/received.log"
echo
echo "== the managed files now, under $host"
for f in site.conf motd; do
    echo "--- $f"
    cat "$host/$f" 2>/dev/null || echo "(missing)"
done
echo
echo "== after the service: kestro-agent --backups and --restore of site.conf: $demo/restore.out"
cat "$demo/restore.out"

# --- did each step happen? -------------------------------------------------------------------
# Log lines without their time stamp: "LEVEL - message".
messages=$(cut -c27- "$log")
second=$(awk 'index($0, "Running scheduled API check...") { n++ } n >= 2' "$log" | cut -c27-)
missing=0
step() {  # description, then the "LEVEL - message" lines it needs
    what=$1
    shift
    for line in "$@"; do
        if ! printf '%s\n' "$messages" | grep -Fxq -- "$line"; then
            echo "[missing] $what: no line '$line'"
            missing=$((missing + 1))
            return
        fi
    done
    echo "[ok] $what"
}
echo
echo "== each step of the main job"
step "scheduled command run" \
    "INFO - Executing scheduled command: csf -g 203.0.113.7" \
    "INFO - Command succeeded: csf -g 203.0.113.7"
step "scheduled command refused by the guard" \
    "ERROR - Blocked unsafe command: csf -tr 1.2.3.4; rm -rf /"
step "pending unblock carried out and confirmed" \
    "INFO - Executed CSF commands for IP 192.0.2.10 (proceeding with Imunify360 check)" \
    "INFO - Removed IP 192.0.2.10 from Imunify360 Blacklist" \
    "INFO - Confirmed unblock execution for 192.0.2.10. API Response: 200"
step "managed file created" "INFO - Updated $host/motd"
step "managed file updated" "INFO - Updated $host/site.conf"
step "post-update command run" \
    "INFO - Executing post-update command: systemctl reload demo-web" \
    "INFO - Command succeeded: systemctl reload demo-web"
runs=$(printf '%s\n' "$messages" | grep -Fxc "INFO - Executing post-update command: systemctl reload demo-web" || true)
if [ "$runs" = 1 ]; then
    echo "[ok] post-update command shared by both files ran once"
else
    echo "[missing] post-update command ran $runs times, not once"
    missing=$((missing + 1))
fi
if [ -n "$second" ] && printf '%s\n' "$second" | grep -Fxq "INFO - No updates required. Skipping request." &&
    ! printf '%s\n' "$second" | grep -Eq "^(INFO - (Executing|Updated|Confirmed)|ERROR)"; then
    echo "[ok] second cycle found nothing to do"
else
    echo "[missing] second cycle: expected only 'No updates required. Skipping request.'"
    missing=$((missing + 1))
fi
dry=$(cat "$demo/dry-run.out")
dry_ok=1
for line in "Scheduled commands: not fetched (the server may count a fetch as their delivery)" \
    "$host/site.conf: would update" "$host/motd: would create" "+listen 8080;" \
    "would run post-update command: systemctl reload demo-web (allowed by the guard)"; do
    printf '%s\n' "$dry" | grep -Fxq -- "$line" || { echo "[missing] dry run: no line '$line'"; dry_ok=0; }
done
# The first cycle, not the dry run, ran the scheduled commands and confirmed the unblock.
first=$(awk 'index($0, "Running scheduled API check...") { n++ } n == 1' "$log" | cut -c27-)
if [ "$dry_ok" = 1 ] && [ "$(cat "$demo/dry-run.status")" = 0 ] &&
    printf '%s\n' "$first" | grep -Fxq "INFO - Executing scheduled command: csf -g 203.0.113.7" &&
    printf '%s\n' "$first" | grep -Fxq "INFO - Confirmed unblock execution for 192.0.2.10. API Response: 200"; then
    echo "[ok] dry run showed the cycle and left its work to the first real cycle"
else
    echo "[missing] dry run: see $demo/dry-run.out"
    missing=$((missing + 1))
fi
step "previous content kept" "INFO - Previous content of $host/site.conf kept as $(printf '%s\n' "$old_site" | sha1sum | cut -d' ' -f1)"
if [ "$(cat "$demo/restore.status")" = 0 ] && [ "$(cat "$host/site.conf")" = "$old_site" ]; then
    echo "[ok] site.conf restored from the backup store (the next cycle would write the server's again)"
else
    echo "[missing] restore of site.conf: see $demo/restore.out"
    missing=$((missing + 1))
fi
step "block report delivered" "INFO - ✅ Blocked IP: 203.0.113.7 successfully reported."
status=$(cat "$demo/report.status" 2>/dev/null || echo none)
if [ "$status" = 0 ]; then
    echo "[ok] the block report exited with status 0"
else
    echo "[missing] the block report exited with status $status, not 0"
    missing=$((missing + 1))
fi

echo
echo "The agent's log:               $log"
echo "The server's record:           $demo/server/received.log"
echo "The server's console:          $demo/server.out"
echo "The scenario (edit and rerun): $demo/server"
if [ "$missing" -ne 0 ]; then
    echo "demo: $missing step(s) did not show in the log" >&2
    exit 1
fi
