#!/bin/sh
# What a no-op `--once` costs at N managed files with the shipped example's settings
# (reuse_connections=yes, conditional_list=yes) against the defaults: one kestro-mgmt-server
# serving N files the agent already holds, then ROUNDS `--once` runs of each, alternating, timed
# from start to exit; the median of each and their ratio. It runs in a private network
# namespace (as root) and touches only a directory of its own under /tmp.
#
# Usage: sh scripts/noop-once-timing.sh <build dir> <N> [rounds (7)]
#        (the build dir holds kestro-agent and tools/kestro-mgmt-server)
# Environment: AGENT, SERVER (other binaries of the agent and the server, e.g. an older
#              build's, to measure them the same way).
set -eu
if [ -z "${KESTRO_NOOP_INSIDE:-}" ]; then
    [ "$(id -u)" -eq 0 ] || { echo "$0: run as root (a private network namespace)" >&2; exit 1; }
    [ $# -ge 2 ] || { echo "usage: $0 <build dir> <N> [rounds]" >&2; exit 2; }
    KESTRO_NOOP_INSIDE=1 exec unshare -n sh "$0" "$@"
fi
build=$1; n=$2; rounds=${3:-7}; agent=${AGENT:-$build/kestro-agent}; server_bin=${SERVER:-$build/tools/kestro-mgmt-server}
ip link set lo up
d=$(mktemp -d /tmp/kestro-noop-XXXXXX)
trap 'kill $server 2>/dev/null || true; wait $server 2>/dev/null || true; rm -rf "$d"' EXIT
mkdir -p "$d/scenario/files$d/managed" "$d/managed"
i=0
while [ "$i" -lt "$n" ]; do
    printf 'key%d=value of managed file %d\n' "$i" "$i" > "$d/scenario/files$d/managed/f-$i.conf"
    i=$((i + 1))
done
echo noop-token > "$d/token"
"$server_bin" --token-file "$d/token" "$d/scenario" > "$d/server.out" 2>&1 &
server=$!
while ! grep -q "token:" "$d/server.out" 2>/dev/null; do sleep 0.1; done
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
"$agent" --once -c "$d/default.conf" > /dev/null 2>&1
once() {  # kind: seconds of one --once
    start=$(date +%s.%N)
    "$agent" --once -c "$d/$1.conf" > /dev/null 2>&1 || { echo "--once failed: $1" >&2; tail -5 "$d/$1.log" >&2; exit 1; }
    end=$(date +%s.%N)
    echo "$start $end" | awk '{ printf "%.4f\n", $2 - $1 }'
}
: > "$d/default.t"; : > "$d/example.t"
r=0
while [ "$r" -lt "$rounds" ]; do
    once default >> "$d/default.t"
    once example >> "$d/example.t"
    r=$((r + 1))
done
grep -q "No updates required" "$d/example.log" || { echo "not a no-op" >&2; exit 1; }
med() { sort -n "$1" | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
a=$(med "$d/default.t"); b=$(med "$d/example.t")
echo "$n files, median of $rounds: default $a s, example settings $b s, example / default $(echo "$a $b" | awk '{ printf "%.2fx", $2 / $1 }')"
echo "  default: $(tr '\n' ' ' < "$d/default.t")"
echo "  example: $(tr '\n' ' ' < "$d/example.t")"
