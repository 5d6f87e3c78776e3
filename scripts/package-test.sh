#!/bin/sh
# Builds the Debian package, installs it with dpkg, checks what it put where and with which
# modes, reinstalls it over an edited configuration, and purges it again. It refuses to run on
# a machine that already has any of the package's files, so that it can leave the machine
# exactly as it found it.
#
#   sudo sh scripts/package-test.sh
set -eu

cd "$(dirname "$0")/.."
root=$(pwd)
build="$root/build-package"

bin=/usr/sbin/kestro-agent
conf=/etc/kestro-agent.conf
unit=/lib/systemd/system/kestro-agent.service
rotate=/etc/logrotate.d/kestro-agent
manpage=/usr/share/man/man8/kestro-agent.8.gz
log=/var/log/kestro-agent.log
# The version is written once, in the project() line of CMakeLists.txt.
project_version=$(sed -n 's/^project(kestro-agent VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)

failures=0
pass() { echo "ok   $*"; }
fail() { echo "FAIL $*"; failures=$((failures + 1)); }
check() {  # description, then a command that must succeed
    what=$1
    shift
    if "$@" >/dev/null 2>&1; then pass "$what"; else fail "$what"; fi
}

if [ "$(id -u)" -ne 0 ]; then
    echo "package-test: run as root (it installs and purges the package with dpkg)" >&2
    exit 1
fi
if dpkg-query -W -f='${db:Status-Status}' kestro-agent 2>/dev/null | grep -qv '^not-installed$'; then
    echo "package-test: kestro-agent is already known to dpkg here; purge it first" >&2
    exit 1
fi
for path in "$bin" "$conf" "$unit" "$rotate" "$manpage"; do
    if [ -e "$path" ]; then
        echo "package-test: $path exists already; this test would not leave it as it is" >&2
        exit 1
    fi
done

sh scripts/setup.sh

echo "== building the package in $build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKESTRO_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null
rm -f "$build"/kestro-agent_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/kestro-agent_"$project_version"_*.deb)
echo "   $deb"

packages_before=$(dpkg-query -W -f='${Package} ${Version} ${db:Status-Status}\n' | sort)
log_before=$(ls -l --time-style=full-iso "$log" 2>/dev/null || echo absent)

cleanup() {
    if dpkg-query -W -f='${db:Status-Status}' kestro-agent 2>/dev/null | grep -qv '^not-installed$'; then
        dpkg --purge kestro-agent >/dev/null 2>&1 || true
    fi
}
trap cleanup EXIT

echo "== dpkg -i"
DEBIAN_FRONTEND=noninteractive dpkg -i "$deb"

modes() { stat -c '%a %U:%G' "$1" 2>/dev/null; }
[ "$(modes "$bin")" = "755 root:root" ] && pass "$bin is 0755 root:root" || fail "$bin mode: $(modes "$bin")"
[ "$(modes "$conf")" = "600 root:root" ] && pass "$conf is 0600 root:root" || fail "$conf mode: $(modes "$conf")"
for path in "$unit" "$rotate" "$manpage"; do
    [ "$(modes "$path")" = "644 root:root" ] && pass "$path is 0644 root:root" || fail "$path mode: $(modes "$path")"
done

conffiles=$(dpkg-query -W -f='${Conffiles}' kestro-agent)
for path in "$conf" "$rotate"; do
    echo "$conffiles" | grep -q " $path " && pass "$path is a conffile" || fail "$path is no conffile"
done

version=$("$bin" --version 2>&1) || true
[ "$version" = "kestro-agent $project_version" ] && pass "kestro-agent --version prints '$version'" \
    || fail "kestro-agent --version printed '$version'"
check "kestro-agent --help exits 0" "$bin" --help
check "every library of the binary resolves" sh -c "! ldd $bin | grep -q 'not found'"

check "the unit starts $bin" grep -qx "ExecStart=$bin" "$unit"
check "the unit runs in /" grep -qx "WorkingDirectory=/" "$unit"
check "/ holds no kestro-agent.conf that would win over $conf" test ! -e /kestro-agent.conf
check "the unit restarts on failure" grep -qx "Restart=on-failure" "$unit"
check "the unit waits before a restart" grep -Eqx "RestartSec=[1-9][0-9]*s?" "$unit"
if command -v systemd-analyze >/dev/null 2>&1; then
    # The Documentation= line needs man-db to resolve; anything else it reports is a fault.
    problems=$(systemd-analyze verify "$unit" 2>&1 | grep -v "man kestro-agent(8)" || true)
    [ -z "$problems" ] && pass "systemd-analyze verify finds nothing" || fail "systemd-analyze: $problems"
fi

check "the logrotate file names $log" grep -q "^$log {" "$rotate"
check "the logrotate file does not copytruncate" sh -c "! grep -Eq '^[[:space:]]*copytruncate' $rotate"
if command -v logrotate >/dev/null 2>&1; then
    check "logrotate accepts the file (debug run, changes nothing)" logrotate -d "$rotate"
fi

check "the man page is intact gzip" gzip -t "$manpage"
if command -v man >/dev/null 2>&1; then
    warnings=$(MANWIDTH=80 man --warnings -l "$manpage" 2>&1 >/dev/null || echo "man failed")
    [ -z "$warnings" ] && pass "the man page renders without warnings" || fail "man: $warnings"
else
    check "the man page is kestro-agent(8)" sh -c "gzip -dc $manpage | grep -q '^\.TH KESTRO-AGENT 8'"
fi

echo "== reinstall over an edited configuration"
printf 'api_url=kept.example\n' >> "$conf"
DEBIAN_FRONTEND=noninteractive dpkg -i "$deb" >/dev/null
check "the edited configuration is kept" grep -qx "api_url=kept.example" "$conf"
[ "$(modes "$conf")" = "600 root:root" ] && pass "$conf is still 0600" || fail "$conf mode: $(modes "$conf")"

echo "== dpkg --purge"
dpkg --purge kestro-agent >/dev/null
for path in "$bin" "$conf" "$unit" "$rotate" "$manpage"; do
    check "$path is gone" test ! -e "$path"
done
packages_after=$(dpkg-query -W -f='${Package} ${Version} ${db:Status-Status}\n' | sort)
[ "$packages_before" = "$packages_after" ] && pass "dpkg's package list is as before" \
    || fail "dpkg's package list changed"
log_after=$(ls -l --time-style=full-iso "$log" 2>/dev/null || echo absent)
[ "$log_before" = "$log_after" ] && pass "$log is as before" || fail "$log changed"

if [ "$failures" -ne 0 ]; then
    echo "package-test: $failures check(s) failed"
    exit 1
fi
echo "package-test: all checks passed"
