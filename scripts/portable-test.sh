#!/bin/sh
# The portable binary in an empty root: a directory holding only the binary, /etc/hosts,
# /etc/resolv.conf and a CA bundle at EL's path (/etc/pki/tls/certs/ca-bundle.crt), no
# library, no loader, no NSS module. In a private network namespace it runs one whole check
# cycle (executions, unblocks, managed files) against the bundled management server twice:
# once for a name from /etc/hosts, once for a name that only a tiny DNS server in the
# namespace knows. Each run must sync the server's managed file into the root, log no failure
# and trust the server through the bundle it found by itself.
#
# Then the same binary in a root that holds what older hosts hold: Debian 11's glibc (2.31)
# and libnss_myhostname under lib/, as EL8, EL9 and Ubuntu 20.04 have them, with myhostname in
# each place of nsswitch.conf's hosts line, and an OpenSSL configuration that names a
# provider and an engine module. For each order a name from /etc/hosts runs a cycle and an
# unknown name ends with 1 and "could not resolve host", never by a signal; strace sees no
# shared object and no OpenSSL configuration opened, and no question to nscd. The two Debian
# 11 packages come from the mirror this machine uses, through an apt configuration of the
# test's own (it needs that mirror, before the test moves into its network namespace).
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
for tool in strace dpkg-deb apt-get; do
    command -v "$tool" >/dev/null || {
        echo "portable-test: $tool is missing (sh scripts/setup.sh --tests)" >&2
        exit 1
    }
done

# Debian 11's libc6 and libnss-myhostname into $1, through an apt configuration whose sources,
# lists, cache and state lie under $1: the host's apt is neither read nor changed (only its
# apt.conf, which may hold the proxy this machine needs). The archive is the one the
# machine's own sources name for its release, and the bullseye Release file must verify
# against debian-archive-keyring.
fetch_bullseye() {
    codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
    # The deb822 stanza (or the one-line entry) of the release's own suite, not -updates or
    # -security: the archive that also keeps bullseye.
    mirror=$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null | awk -v suite="$codename" '
        BEGIN { RS = ""; FS = "\n" }
        {
            types = suites = uris = ""
            for (i = 1; i <= NF; i++) {
                if ($i ~ /^Types:/) types = " " substr($i, 7) " "
                if ($i ~ /^Suites:/) suites = " " substr($i, 8) " "
                if ($i ~ /^URIs:/) uris = substr($i, 6)
            }
            gsub(/\t/, " ", types)
            gsub(/\t/, " ", suites)
            if (types ~ / deb / && index(suites, " " suite " ")) {
                split(uris, uri, " ")
                print uri[1]
                exit
            }
        }')
    if [ -z "$mirror" ] && [ -f /etc/apt/sources.list ]; then
        mirror=$(sed -e 's/\[[^]]*\]//' /etc/apt/sources.list |
            awk -v suite="$codename" '$1 == "deb" && $3 == suite { print $2; exit }')
    fi
    keyring=/usr/share/keyrings/debian-archive-keyring.gpg
    if [ -z "$mirror" ] || [ ! -f "$keyring" ]; then
        echo "portable-test: no Debian mirror for $codename in the apt sources, or no $keyring" >&2
        return 1
    fi
    apt=$1/apt
    debs=$1/debs
    mkdir -p "$apt/state/lists/partial" "$apt/cache/archives/partial" "$apt/none" "$debs"
    : >"$apt/status"
    echo "deb [signed-by=$keyring] $mirror bullseye main" >"$apt/sources.list"
    # apt fetches as its own user, which must be able to write here.
    chmod 0755 "$1"
    if id _apt >/dev/null 2>&1; then chown -R _apt "$apt" "$debs"; fi
    set -- -q -o "Dir::Etc::SourceList=$apt/sources.list" -o "Dir::Etc::SourceParts=$apt/none" \
        -o "Dir::Etc::Preferences=$apt/none/preferences" -o "Dir::Etc::PreferencesParts=$apt/none" \
        -o "Dir::State=$apt/state" -o "Dir::State::Status=$apt/status" -o "Dir::Cache=$apt/cache"
    echo "== Debian 11's libc6 and libnss-myhostname from $mirror"
    if ! apt-get "$@" update >"$apt/update.log" 2>&1 ||
        ! (cd "$debs" && apt-get "$@" download libc6/bullseye libnss-myhostname/bullseye) \
            >"$apt/download.log" 2>&1; then
        cat "$apt/update.log" "$apt/download.log" 2>/dev/null >&2
        echo "portable-test: could not fetch Debian 11's libc6 and libnss-myhostname" >&2
        return 1
    fi
    rm -rf "$apt"
}

if [ "${KESTRO_PORTABLE_TEST_INSIDE:-}" != 1 ]; then
    work=$(mktemp -d)
    fetch_bullseye "$work" || {
        rm -rf "$work"
        exit 1
    }
    # Nothing of this test reaches beyond the namespace's own loopback.
    KESTRO_PORTABLE_TEST_INSIDE=1 KESTRO_PORTABLE_TEST_WORK=$work exec unshare -n sh "$0" "$binary" "$build"
fi
ip link set lo up
chroot=$(command -v chroot)

. scripts/checks.sh

work=$KESTRO_PORTABLE_TEST_WORK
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

# The agent's configuration in root $1, for the server name $2.
write_agent_conf() {
    (umask 077 && printf 'api_url=%s\nauth_token=portable-test-token\nlog_file=/agent.log\nstatus_file=/status.json\nbackup_dir=\n' \
        "$2" >"$1/agent.conf")
}

# An empty root at $1 for the server name $2: the binary, its configuration, hosts,
# resolv.conf and the bundle at EL's path.
make_root() {
    mkdir -p "$1/etc/pki/tls/certs"
    cp "$binary" "$1/kestro-agent"
    printf '127.0.0.1 localhost\n127.0.0.1 %s\n' "$hosts_name" >"$1/etc/hosts"
    printf 'nameserver 127.0.0.1\noptions timeout:1 attempts:2\n' >"$1/etc/resolv.conf"
    cp "$scenario/server.pem" "$1/etc/pki/tls/certs/ca-bundle.crt"
    write_agent_conf "$1" "$2"
}

# What a whole cycle leaves in root $1: the server's managed file, and a log with no failure.
check_cycle_result() {
    if cmp -s "$1/etc/app.conf" "$scenario/files/etc/app.conf"; then
        pass "the managed file was synced from the server"
    else
        fail "the managed file was not synced"
    fi
    if [ ! -s "$1/agent.log" ]; then
        fail "the agent wrote no log"
    elif grep -E ' - (ERROR|WARNING) - ' "$1/agent.log"; then
        fail "the log holds failures"
    else
        pass "the log holds no failure"
    fi
}

for name in "$hosts_name" "$dns_name"; do
    echo "== one check cycle for $name, in an empty root"
    root="$work/root-$name"
    make_root "$root" "$name"
    # The root holds nothing else: a library found here would have come in by mistake.
    extra=$(cd "$root" && find . -mindepth 1 ! -type d | sort | tr '\n' ' ')
    [ "$extra" = "./agent.conf ./etc/hosts ./etc/pki/tls/certs/ca-bundle.crt ./etc/resolv.conf ./kestro-agent " ] &&
        pass "the root holds only the binary, its configuration, hosts, resolv.conf and the bundle" ||
        fail "the root holds $extra"
    listed=$(env -i "$chroot" "$root" /kestro-agent --check-config -c /agent.conf 2>&1 || true)
    echo "$listed" | grep -qx 'ca_file: (not set: the system store /etc/pki/tls/certs/ca-bundle.crt)' &&
        pass "--check-config names EL's bundle" || fail "--check-config: $listed"
    echo "$listed" | grep -qx 'Name resolution: /etc/hosts, then DNS through /etc/resolv.conf, by code in the binary (nsswitch.conf and NSS modules are not used)' &&
        pass "--check-config says how names resolve" || fail "--check-config: $listed"
    if env -i "$chroot" "$root" /kestro-agent --once -c /agent.conf; then
        pass "the cycle ends with 0"
    else
        fail "the cycle ends with $?"
    fi
    check_cycle_result "$root"
    rm -rf "$root"
done
grep -q "^asked $dns_name " "$work/resolver.out" && pass "$dns_name was asked of the DNS server" ||
    fail "the DNS server was never asked"

# The root of an older host: Debian 11's libc.so.6 and libnss_myhostname.so.2 where its
# packages put them, and an OpenSSL configuration naming Debian's legacy provider and afalg
# engine, both planted where Debian's OpenSSL looks for them, at the default path
# (/usr/lib/ssl/openssl.cnf) and at one for OPENSSL_CONF.
old="$work/root-bullseye"
make_root "$old" "$hosts_name"
for deb in "$work"/debs/*.deb; do dpkg-deb -x "$deb" "$old"; done
libs=$(cd "$old" && find . -name libc.so.6 -o -name libnss_myhostname.so.2 | sort | tr '\n' ' ')
[ "$libs" = "./lib/x86_64-linux-gnu/libc.so.6 ./usr/lib/x86_64-linux-gnu/libnss_myhostname.so.2 " ] &&
    pass "the root holds Debian 11's libc.so.6 and libnss_myhostname.so.2" || fail "the root holds $libs"
modules=/usr/lib/x86_64-linux-gnu
mkdir -p "$old$modules/ossl-modules" "$old$modules/engines-3" "$old/usr/lib/ssl" "$old/etc/ssl"
cp "$modules/ossl-modules/legacy.so" "$old$modules/ossl-modules/"
cp "$modules/engines-3/afalg.so" "$old$modules/engines-3/"
cat >"$old/usr/lib/ssl/openssl.cnf" <<CNF
openssl_conf = planted_init
[planted_init]
providers = planted_providers
engines = planted_engines
[planted_providers]
default = planted_default
legacy = planted_legacy
[planted_default]
activate = 1
[planted_legacy]
module = $modules/ossl-modules/legacy.so
activate = 1
[planted_engines]
afalg = planted_afalg
[planted_afalg]
dynamic_path = $modules/engines-3/afalg.so
init = 1
CNF
cp "$old/usr/lib/ssl/openssl.cnf" "$old/etc/ssl/planted.cnf"

# Runs the agent's words in the old root under strace, with the environment words in
# $environment; its exit status in $status.
run_traced() {
    status=0
    # shellcheck disable=SC2086
    strace -f -qq -e trace=execve,openat,connect -o "$work/trace" \
        env -i $environment "$chroot" "$old" /kestro-agent "$@" >"$work/agent.out" 2>&1 || status=$?
}
# The shared objects and OpenSSL configurations the last traced run opened, tried or not,
# and its connections to nscd (which would answer from the host's modules). Only what follows
# chroot's exec of the agent counts (chroot is the host's own dynamic program); a trace that
# shows the agent open no configuration of its own shows nothing.
foreign_opens() {
    awk '/execve\("\/kestro-agent"/ { agent = 1 } agent && /(openat|connect)\(/' "$work/trace" >"$work/opens"
    # The agent reaches its configuration name by name: "agent.conf" opened below "/".
    if ! grep -qE '"/?agent\.conf"' "$work/opens"; then
        echo "(the trace holds no open of the agent's configuration)"
    else
        grep -E '\.so[."]|\.cnf"|nscd' "$work/opens" || true
    fi
}
ending() { [ "$1" -gt 128 ] && echo "signal $(($1 - 128))" || echo "exit status $1"; }

unknown_name=mgmt.unknown.test
for order in "files myhostname dns" "myhostname files dns" "files dns myhostname"; do
    echo "== hosts: $order, with Debian 11's glibc and libnss_myhostname in the root"
    printf 'passwd: files systemd\ngroup: files systemd\nhosts: %s\n' "$order" >"$old/etc/nsswitch.conf"

    write_agent_conf "$old" "$hosts_name"
    rm -f "$old/etc/app.conf" "$old/agent.log"
    environment=OPENSSL_CONF=/etc/ssl/planted.cnf
    run_traced --once -c /agent.conf
    [ "$status" -eq 0 ] && pass "$hosts_name: the cycle ends with 0" ||
        fail "$hosts_name: the cycle ends with $(ending "$status"): $(cat "$work/agent.out")"
    check_cycle_result "$old"
    opened=$(foreign_opens)
    [ -z "$opened" ] && pass "$hosts_name: no shared object, no OPENSSL_CONF, no nscd" ||
        fail "$hosts_name: opened $opened"

    write_agent_conf "$old" "$unknown_name"
    rm -f "$old/agent.log"
    environment=
    run_traced --once -c /agent.conf
    [ "$status" -eq 1 ] && pass "$unknown_name: the cycle ends with 1" ||
        fail "$unknown_name: the cycle ends with $(ending "$status"): $(cat "$work/agent.out")"
    grep -q "Request failed: GET https://$unknown_name/api/agent/execution-check: could not resolve host$" \
        "$old/agent.log" && pass "$unknown_name: the log says it could not be resolved" ||
        fail "$unknown_name: the log holds no resolution failure"
    opened=$(foreign_opens)
    [ -z "$opened" ] && pass "$unknown_name: no shared object, no openssl.cnf, no nscd" ||
        fail "$unknown_name: opened $opened"
done
grep -q "^asked $unknown_name " "$work/resolver.out" && pass "$unknown_name was asked of the DNS server" ||
    fail "$unknown_name never reached DNS"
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
