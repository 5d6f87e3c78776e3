#!/bin/sh
# The Debian package's whole life cycle: builds the package, checks it with lintian and the
# binary's hardening, installs it with dpkg, checks what it put where and with which modes,
# reinstalls it, upgrades it unattended (stdin closed, no terminal) to a rebuilt package whose
# example configuration changed, upgrades a host from a package that still had the
# configuration as a conffile, and purges it again, checking that the purge takes the backup
# store and the status and metrics files too. It refuses to run on a machine that
# already has any of the package's files, so that it can leave the machine exactly as it found
# it. It needs no running systemd: the maintainer scripts only call deb-systemd-invoke when
# /run/systemd/system exists.
#
#   sudo sh scripts/package-test.sh               the Debian-12 package (Debian's libraries)
#   sudo sh scripts/package-test.sh --portable    the package of the portable binary
set -eu

cd "$(dirname "$0")/.."
root=$(pwd)
build="$root/build-package"
flavour=""
if [ "${1:-}" = --portable ]; then
    # The directory scripts/release.sh builds the portable binary in, so a test run after a
    # release compiles it once.
    build="$root/build-portable"
    flavour="-DKESTRO_PORTABLE=ON"
fi

bin=/usr/sbin/kestro-agent
conf=/etc/kestro-agent.conf
example=/usr/share/kestro-agent/kestro-agent.conf.example
# The Debian-12 package keeps bookworm's /lib; the portable one, which merged-/usr systems
# (Debian 13) install too, has its unit under /usr/lib.
unit=/lib/systemd/system/kestro-agent.service
[ -n "$flavour" ] && unit=/usr/lib/systemd/system/kestro-agent.service
rotate=/etc/logrotate.d/kestro-agent
manpage=/usr/share/man/man8/kestro-agent.8.gz
docs=/usr/share/doc/kestro-agent
overrides=/usr/share/lintian/overrides/kestro-agent
log=/var/log/kestro-agent.log
wants=/etc/systemd/system/multi-user.target.wants/kestro-agent.service
dsh_state=/var/lib/systemd/deb-systemd-helper-enabled/kestro-agent.service.dsh-also
installed="$bin $conf $example $unit $rotate $manpage $docs $overrides $wants $dsh_state"
# What the agent itself leaves, which a purge takes away as well.
store=/var/lib/kestro-agent
run_dir=/run/kestro-agent

. scripts/checks.sh
modes() { stat -c '%a %U:%G' "$1" 2>/dev/null; }
known_to_dpkg() {
    dpkg-query -W -f='${db:Status-Status}' kestro-agent 2>/dev/null | grep -qv '^not-installed$'
}

if [ "$(id -u)" -ne 0 ]; then
    echo "package-test: run as root (it installs and purges the package with dpkg)" >&2
    exit 1
fi
if known_to_dpkg; then
    echo "package-test: kestro-agent is already known to dpkg here; purge it first" >&2
    exit 1
fi
for path in $installed $store $run_dir; do
    if [ -e "$path" ] || [ -L "$path" ]; then
        echo "package-test: $path exists already; this test would not leave it as it is" >&2
        exit 1
    fi
done

if [ -n "$flavour" ]; then sh scripts/setup.sh --release; else sh scripts/setup.sh; fi

work=$(mktemp -d)
cleanup() {
    if known_to_dpkg; then dpkg --purge kestro-agent >/dev/null 2>&1 || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

version=$(sed -n 's/^project(kestro-agent VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
echo "== building the package $version in $build"
# shellcheck disable=SC2086
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKESTRO_TESTS=OFF $flavour >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null
rm -f "$build"/kestro-agent_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/kestro-agent_"$version"-*_*.deb)
package_version=$(dpkg-deb -f "$deb" Version)
echo "   $deb"

if command -v lintian >/dev/null 2>&1; then
    echo "== lintian -I --pedantic (O: tags are overridden, each with its reason)"
    # An unexplained error fails the test; warnings and the rest are shown for the reader.
    tags=$(lintian -I --pedantic --show-overrides "$deb" 2>&1 | grep -v '^N: \|root privileges' || true)
    [ -n "$tags" ] && echo "$tags" | sed 's/^/   /'
    errors=$(echo "$tags" | grep -c '^E: ' || true)
    [ "$errors" -eq 0 ] && pass "lintian reports no error" || fail "lintian reports $errors error(s)"
else
    echo "== lintian is not installed (sh scripts/setup.sh --tests): skipped"
fi

packages_before=$(dpkg-query -W -f='${Package} ${Version} ${db:Status-Status}\n' | sort)
log_before=$(ls -l --time-style=full-iso "$log" 2>/dev/null || echo absent)

# dpkg as an unattended upgrade runs it: no terminal (setsid), stdin closed, and no
# DEBIAN_FRONTEND to soften a prompt. Its output is kept for the reader when it fails.
dpkg_unattended() {
    if env -u DEBIAN_FRONTEND setsid -w dpkg "$@" </dev/null >"$work/dpkg.out" 2>&1; then
        return 0
    fi
    sed 's/^/   dpkg: /' "$work/dpkg.out"
    return 1
}
dpkg_finished() {  # the package configured and nothing left half-done
    [ "$(dpkg-query -W -f='${Status} ${Version}' kestro-agent)" = "install ok installed $1" ] &&
        [ -z "$(dpkg --audit 2>&1)" ]
}

# On a merged-/usr host both paths reach the installed unit: the package's own list says which.
check "the package's unit is .$unit" sh -c "dpkg-deb -c '$deb' | grep -q ' \.$unit\$'"

echo "== dpkg -i"
dpkg_unattended -i "$deb" && pass "dpkg -i $package_version" || fail "dpkg -i $package_version"
check "dpkg finished: install ok installed, dpkg --audit empty" dpkg_finished "$package_version"

[ "$(modes "$bin")" = "755 root:root" ] && pass "$bin is 0755 root:root" || fail "$bin mode: $(modes "$bin")"
[ "$(modes "$conf")" = "600 root:root" ] && pass "$conf is 0600 root:root" || fail "$conf mode: $(modes "$conf")"
for path in "$example" "$unit" "$rotate" "$manpage" "$docs/copyright" "$docs/changelog.gz" \
    "$docs/changelog.Debian.gz" "$overrides"; do
    [ "$(modes "$path")" = "644 root:root" ] && pass "$path is 0644 root:root" || fail "$path mode: $(modes "$path")"
done
check "$conf is a copy of the example" cmp "$conf" "$example"
check "$conf belongs to no package (dpkg never asks about it)" sh -c "! dpkg -S $conf"
conffiles=$(dpkg-query -W -f='${Conffiles}' kestro-agent)
check "$rotate is a conffile" sh -c "echo '$conffiles' | grep -q ' $rotate '"
check "$conf is no conffile" sh -c "! echo '$conffiles' | grep -q ' $conf '"
for log_file in changelog.gz changelog.Debian.gz; do
    check "$docs/$log_file is intact gzip" gzip -t "$docs/$log_file"
done
check "changelog.Debian.gz starts with $package_version" \
    sh -c "gzip -dc $docs/changelog.Debian.gz | head -1 | grep -qF 'kestro-agent ($package_version)'"
check "the copyright file is machine-readable and names nlohmann/json's notice" \
    sh -c "head -1 $docs/copyright | grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' && grep -q '^Copyright: 2013-2022 Niels Lohmann' $docs/copyright"
if [ -z "$flavour" ]; then
    check "Depends was computed (libc6 and libcpp-httplib)" \
        sh -c "dpkg-query -W -f='\${Depends}' kestro-agent | grep 'libc6 (>=' | grep -q libcpp-httplib"
else
    check "no library dependency (the binary is static)" \
        sh -c "[ -z \"\$(dpkg-query -W -f='\${Depends}' kestro-agent)\" ]"
fi
check "the maintainer is no root@localhost" \
    sh -c "! dpkg-query -W -f='\${Maintainer}' kestro-agent | grep -q 'root@'"

# The first line is the version; the second names the OpenSSL and the build.
build_kind="(the system's library)"
[ -n "$flavour" ] && build_kind="(carried in the binary), portable"
printed=$("$bin" --version 2>&1) || true
[ "$(echo "$printed" | head -1)" = "kestro-agent $version" ] &&
    echo "$printed" | sed -n 2p | grep -q "^OpenSSL .* $build_kind\$" &&
    pass "kestro-agent --version prints '$printed'" || fail "kestro-agent --version printed '$printed'"
check "kestro-agent --help exits 0" "$bin" --help
check "every library of the binary resolves" sh -c "! ldd $bin | grep -q 'not found'"

echo "== the binary's hardening"
check "full RELRO: a GNU_RELRO segment" sh -c "readelf -lW $bin | grep -q GNU_RELRO"
check "BIND_NOW" sh -c "readelf -dW $bin | grep -Eq 'BIND_NOW|Flags:.* NOW'"
if [ -z "$flavour" ]; then
    check "stack protector (__stack_chk_fail)" sh -c "readelf -sW --dyn-syms $bin | grep -q __stack_chk_fail"
    check "_FORTIFY_SOURCE (checked functions)" sh -c "readelf -sW --dyn-syms $bin | grep -q '__[a-z_]*_chk'"
else
    # Static: the checked functions are linked in, not imported, so no symbol shows them.
    check "static-pie: position-independent, no loader" \
        sh -c "readelf -hW $bin | grep -q 'DYN' && ! readelf -lW $bin | grep -q 'program interpreter'"
fi
check "no .comment section" sh -c "! readelf -SW $bin | grep -q '\.comment'"
if command -v hardening-check >/dev/null 2>&1; then
    # Stack clash protection and CET come with newer dpkg-buildflags only: shown, not required.
    report=$(hardening-check "$bin" 2>&1 || true)
    echo "$report" | sed 's/^/   /'
    missing=$(echo "$report" | grep -E 'Stack protected|Fortify Source|Read-only relocations|Immediate binding' | grep -v ': yes' || true)
    [ -z "$missing" ] && pass "hardening-check: stack protector, fortify, RELRO, BIND_NOW" \
        || fail "hardening-check: $missing"
fi

echo "== the unit"
check "the unit starts $bin" grep -qx "ExecStart=$bin -c /etc/kestro-agent.conf" "$unit"
check "the unit runs in /" grep -qx "WorkingDirectory=/" "$unit"
check "/ holds no kestro-agent.conf that would win over $conf" test ! -e /kestro-agent.conf
check "the unit restarts after any end but a stop" grep -qx "Restart=always" "$unit"
check "the unit waits before a restart" grep -Eqx "RestartSec=[1-9][0-9]*s?" "$unit"
check "the unit caps the memory" grep -qx "MemoryMax=1G" "$unit"
check "a stop signals the agent alone, which finishes its command" grep -qx "KillMode=mixed" "$unit"
check "the unit bounds the wait of a stop" grep -Eqx "TimeoutStopSec=[1-9][0-9]*(s|min)?" "$unit"
check "the unit hands the agent its cgroup for the commands' own" grep -qx "Delegate=yes" "$unit"
check "the cgroup file system stays writable to the agent" sh -c "! grep -q '^ProtectControlGroups=' $unit"
if command -v systemd-analyze >/dev/null 2>&1; then
    # The Documentation= line needs man-db to resolve; anything else it reports is a fault.
    problems=$(systemd-analyze verify "$unit" 2>&1 | grep -v "man kestro-agent(8)" || true)
    [ -z "$problems" ] && pass "systemd-analyze verify finds nothing" || fail "systemd-analyze: $problems"
    exposure=$(systemd-analyze security --offline=yes "$unit" 2>&1 |
        sed -n 's/.*Overall exposure level for kestro-agent.service: \([0-9.]*\).*/\1/p')
    if [ -n "$exposure" ] && awk "BEGIN { exit !($exposure <= 7.0) }"; then
        pass "systemd-analyze security: exposure $exposure (at most 7.0)"
    else
        fail "systemd-analyze security: exposure '${exposure:-none}', more than 7.0"
    fi
fi
# postinst's update-state records the links "systemctl enable" would make, so a purge can
# take them away again.
check "deb-systemd-helper recorded the unit's links" grep -qx "$wants" "$dsh_state"

check "the logrotate file names $log" grep -q "^$log {" "$rotate"
check "the logrotate file does not copytruncate" sh -c "! grep -Eq '^[[:space:]]*copytruncate' $rotate"
if command -v logrotate >/dev/null 2>&1; then
    check "logrotate accepts the file (debug run, changes nothing)" logrotate -d "$rotate"
fi

check "the man page is intact gzip" gzip -t "$manpage"
if command -v man >/dev/null 2>&1; then
    # In the C locale, where troff warns of bytes that a UTF-8 locale lets pass (the byte check
    # itself is ManPage.HoldsNoControlBytes in the suite).
    warnings=$(LC_ALL=C MANWIDTH=80 man --warnings -l "$manpage" 2>&1 >/dev/null || echo "man failed")
    [ -z "$warnings" ] && pass "the man page renders without warnings" || fail "man: $warnings"
else
    check "the man page is kestro-agent(8)" sh -c "gzip -dc $manpage | grep -q '^\.TH KESTRO-AGENT 8'"
fi

echo "== reinstall over an edited configuration"
# The host's own values, as an operator writes them, and the link "systemctl enable" makes.
sed -i -e 's/^#api_url=.*/api_url=kept.example/' -e 's/^#auth_token=.*/auth_token=kept-token-0123/' "$conf"
cp -p "$conf" "$work/edited.conf"
mkdir -p "$(dirname "$wants")"
ln -s "$unit" "$wants"
dpkg_unattended -i "$deb" && pass "dpkg -i $package_version again" || fail "dpkg -i $package_version again"
check "the edited configuration is kept" cmp "$conf" "$work/edited.conf"
[ "$(modes "$conf")" = "600 root:root" ] && pass "$conf is still 0600" || fail "$conf mode: $(modes "$conf")"

echo "== unattended upgrade to a rebuilt package whose example changed"
# The same sources with the next version, a new comment in the example and its changelog
# entry (scripts/build-next-version.sh), configured as a build directory left at /usr/local:
# the package still goes to /usr.
next=$(echo "$version" | awk -F. '{ printf "%d.%d.%d", $1, $2, $3 + 1 }')
src2="$work/src"
mkdir "$src2"
tar -C "$root" --exclude='./build*' --exclude=./.git -cf - . | tar -C "$src2" -xf -
# shellcheck disable=SC2086
deb2=$(sh scripts/build-next-version.sh "$src2" "$work/build" -DCMAKE_INSTALL_PREFIX=/usr/local $flavour)
check "the rebuilt package installs nothing under /usr/local" sh -c "! dpkg -c $deb2 | grep -q '\./usr/local'"
check "the rebuilt package's unit starts $bin" \
    sh -c "dpkg-deb --fsys-tarfile $deb2 | tar -xO .$unit | grep -qx 'ExecStart=$bin -c /etc/kestro-agent.conf'"
dpkg_unattended -i "$deb2" && pass "dpkg -i $next-1 with stdin closed and no terminal" \
    || fail "dpkg -i $next-1 with stdin closed and no terminal"
check "dpkg never reached a conffile prompt" sh -c "! grep -qi 'conffile' $work/dpkg.out"
check "dpkg finished: install ok installed $next-1, dpkg --audit empty" dpkg_finished "$next-1"
check "the edited configuration survived the upgrade" cmp "$conf" "$work/edited.conf"
[ "$(modes "$conf")" = "600 root:root" ] && pass "$conf is still 0600" || fail "$conf mode: $(modes "$conf")"
check "the new example holds the new comment" grep -q "A comment that $next adds" "$example"
printed=$("$bin" --version 2>&1 | head -1) || true
[ "$printed" = "kestro-agent $next" ] && pass "the upgraded binary prints '$printed'" \
    || fail "the upgraded binary printed '$printed'"
check "the link of 'systemctl enable' is kept" test -L "$wants"

echo "== dpkg --purge, after the agent left its store, status and metrics files"
# As a running agent leaves them: a kept copy of a managed file, the status file at its
# default and at the place the configuration names, and a metrics file.
state="$work/state"
mkdir -p "$state" "$store/backups" "$run_dir"
echo 'a kept copy of a managed file' > "$store/backups/0123"
printf '{\n  "agent": "kestro-agent",\n  "version": "%s"\n}\n' "$next" > "$state/status.json"
cp "$state/status.json" "$run_dir/status.json"
printf '# HELP kestro_agent_build_info x\n# TYPE kestro_agent_build_info gauge\n' > "$state/k.prom"
printf 'status_file = %s\nmetrics_file=\nmetrics_file=%s  \n' "$state/status.json" "$state/k.prom" \
    >> "$conf"
dpkg_unattended --purge kestro-agent && pass "dpkg --purge" || fail "dpkg --purge"
for path in $installed $store $run_dir "$state/status.json" "$state/k.prom"; do
    check "$path is gone" sh -c "[ ! -e $path ] && [ ! -L $path ]"
done

echo "== upgrade from a package that had $conf as a conffile"
# Hosts that installed a package from before $package_version have the configuration as a
# conffile. This one is the current package with that one difference, at the bare upstream
# version that those packages had.
legacy="$work/legacy"
dpkg-deb -R "$deb" "$legacy"
install -D -m 0600 "$legacy$example" "$legacy$conf"
echo "$conf" >> "$legacy/DEBIAN/conffiles"
sed -i "s/^Version: .*/Version: $version/" "$legacy/DEBIAN/control"
if [ -n "$flavour" ]; then
    # Those portable packages had the unit under /lib: on a merged-/usr host the old and the
    # new path are one file, which dpkg must not take away as the old package's.
    mkdir -p "$legacy/lib/systemd/system"
    mv "$legacy$unit" "$legacy/lib/systemd/system/"
    rmdir "$legacy/usr/lib/systemd/system" "$legacy/usr/lib/systemd"
    sed -i 's| usr/lib/systemd/system/| lib/systemd/system/|' "$legacy/DEBIAN/md5sums"
fi
dpkg-deb --root-owner-group -b "$legacy" "$work/legacy.deb" >/dev/null
dpkg_unattended -i "$work/legacy.deb" && pass "dpkg -i the conffile package $version" \
    || fail "dpkg -i the conffile package $version"
sed -i -e 's/^#api_url=.*/api_url=kept.example/' -e 's/^#auth_token=.*/auth_token=kept-token-0123/' "$conf"
cp -p "$conf" "$work/edited.conf"
dpkg_unattended -i "$deb" && pass "dpkg -i $package_version over it, unattended" \
    || fail "dpkg -i $package_version over it, unattended"
check "dpkg finished: install ok installed $package_version, dpkg --audit empty" \
    dpkg_finished "$package_version"
check "the edited configuration survived" cmp "$conf" "$work/edited.conf"
check "the unit is there after the upgrade" sh -c "test -f $unit && dpkg -S $unit"
[ "$(modes "$conf")" = "600 root:root" ] && pass "$conf is still 0600" || fail "$conf mode: $(modes "$conf")"
# A metrics_file set by mistake to a file of someone else's is no file of the agent's.
echo 'node_a_metric 1' > "$state/other.prom"
echo "metrics_file=$state/other.prom" >> "$conf"
dpkg_unattended --purge kestro-agent && pass "dpkg --purge" || fail "dpkg --purge"
for path in $installed; do
    check "$path is gone" sh -c "[ ! -e $path ] && [ ! -L $path ]"
done
check "a metrics_file that holds no metrics of the agent is kept" test -f "$state/other.prom"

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
