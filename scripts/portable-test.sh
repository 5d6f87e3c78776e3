#!/bin/sh
# The portable binary in an empty root: a directory holding only the binary, /etc/hosts,
# /etc/resolv.conf and a CA bundle at EL's path (/etc/pki/tls/certs/ca-bundle.crt), no
# library, no loader, no NSS module. In a private network namespace it runs one whole check
# cycle (executions, unblocks, managed files) against the bundled management server twice:
# once for a name from /etc/hosts, once for a name that only a tiny DNS server in the
# namespace knows. Each run must sync the server's managed file into the root, log no failure
# and trust the server through the bundle it found by itself.
#
#   sudo sh scripts/portable-test.sh [PORTABLE-BINARY] [BUILD-DIR]
#     (defaults: the binary of scripts/release.sh, and build/ for the server and the resolver)
set -eu
cd "$(dirname "$0")/.."
version=$(sed -n 's/^project(kestro-agent VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
binary=$(realpath "${1:-dist/kestro-agent-$version-linux-x86_64}")
build=$(realpath "${2:-build}")
server="$build/tools/kestro-mgmt-server"
resolver="$build/tiny_resolver"
for program in "$binary" "$server" "$resolver"; do
    if [ ! -x "$program" ]; then
        echo "portable-test: $program is missing (scripts/release.sh, then a build with tests)" >&2
        exit 1
    fi
done
if [ "${KESTRO_PORTABLE_TEST_INSIDE:-}" != 1 ]; then
    # Nothing of this test reaches beyond the namespace's own loopback.
    KESTRO_PORTABLE_TEST_INSIDE=1 exec unshare -n sh "$0" "$binary" "$build"
fi
ip link set lo up
chroot=$(command -v chroot)

failures=0
pass() { echo "ok   $*"; }
fail() { echo "FAIL $*"; failures=$((failures + 1)); }

work=$(mktemp -d)
pids=""
cleanup() {
    for pid in $pids; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

if readelf -lW "$binary" | grep -q 'Requesting program interpreter' ||
    readelf -dW "$binary" | grep -q NEEDED; then
    fail "$binary needs a loader or shared libraries"
else
    pass "the binary needs no loader and no shared library"
fi

hosts_name=mgmt.hosts.test
dns_name=mgmt.dns.test
scenario="$work/scenario"
mkdir -p "$scenario/files/etc"
printf 'managed by the server\n' >"$scenario/files/etc/app.conf"
printf '{"executions": []}\n' >"$scenario/executions.json"
printf '{"pending_unblocks": []}\n' >"$scenario/pending-unblocks.json"
echo "portable-test-token" >"$work/token"
"$server" --token-file "$work/token" --name "$hosts_name" --name "$dns_name" "$scenario" \
    >"$work/server.out" 2>&1 &
pids="$pids $!"
"$resolver" "$dns_name" 127.0.0.1 >"$work/resolver.out" 2>&1 &
pids="$pids $!"
for _ in $(seq 100); do
    [ -s "$scenario/server.pem" ] && grep -q "is 127.0.0.1" "$work/resolver.out" && break
    sleep 0.1
done

for name in "$hosts_name" "$dns_name"; do
    echo "== one check cycle for $name, in an empty root"
    root="$work/root-$name"
    mkdir -p "$root/etc/pki/tls/certs"
    cp "$binary" "$root/kestro-agent"
    printf '127.0.0.1 localhost\n127.0.0.1 %s\n' "$hosts_name" >"$root/etc/hosts"
    printf 'nameserver 127.0.0.1\noptions timeout:1 attempts:2\n' >"$root/etc/resolv.conf"
    cp "$scenario/server.pem" "$root/etc/pki/tls/certs/ca-bundle.crt"
    (umask 077 && printf 'api_url=%s\nauth_token=portable-test-token\nlog_file=/agent.log\nstatus_file=/status.json\nbackup_dir=\n' \
        "$name" >"$root/agent.conf")
    # The root holds nothing else: a library found here would have come in by mistake.
    extra=$(cd "$root" && find . -mindepth 1 ! -type d | sort | tr '\n' ' ')
    [ "$extra" = "./agent.conf ./etc/hosts ./etc/pki/tls/certs/ca-bundle.crt ./etc/resolv.conf ./kestro-agent " ] &&
        pass "the root holds only the binary, its configuration, hosts, resolv.conf and the bundle" ||
        fail "the root holds $extra"
    listed=$(env -i "$chroot" "$root" /kestro-agent --check-config -c /agent.conf 2>&1 || true)
    echo "$listed" | grep -qx 'ca_file: (not set: the system store /etc/pki/tls/certs/ca-bundle.crt)' &&
        pass "--check-config names EL's bundle" || fail "--check-config: $listed"
    if env -i "$chroot" "$root" /kestro-agent --once -c /agent.conf; then
        pass "the cycle ends with 0"
    else
        fail "the cycle ends with $?"
    fi
    if cmp -s "$root/etc/app.conf" "$scenario/files/etc/app.conf"; then
        pass "the managed file was synced from the server"
    else
        fail "the managed file was not synced"
    fi
    if [ ! -s "$root/agent.log" ]; then
        fail "the agent wrote no log"
    elif grep -E ' - (ERROR|WARNING) - ' "$root/agent.log"; then
        fail "the log holds failures"
    else
        pass "the log holds no failure"
    fi
    rm -rf "$root"
done
grep -q "^asked $dns_name " "$work/resolver.out" && pass "$dns_name was asked of the DNS server" ||
    fail "the DNS server was never asked"
if grep -q "^asked $hosts_name " "$work/resolver.out"; then
    fail "$hosts_name went to DNS instead of /etc/hosts"
else
    pass "$hosts_name came from /etc/hosts"
fi

if [ "$failures" -ne 0 ]; then
    echo "== the server's output"
    cat "$work/server.out"
    echo "portable-test: $failures check(s) failed" >&2
    exit 1
fi
echo "portable-test: all checks passed"
