#!/bin/sh
# The RPM's life cycle in a root made for the test, where a static busybox is /bin/sh and
# every other tool the scriptlets call: rpmlint has no error; rpm --root ROOT -i puts each
# file where it belongs with its mode and writes the configuration 0600; an upgrade to a
# package whose example changed keeps the edited configuration byte for byte (the new example
# beside it as .rpmnew); rpm -e takes the package's files away and keeps the edited
# configuration as .rpmsave. The root has no package database of its own distribution, so
# the dependencies (/bin/sh, logrotate) are not checked there (--nodeps).
#
#   sudo sh scripts/rpm-test.sh [PORTABLE-BINARY]   (default: the one scripts/release.sh made)
set -eu
cd "$(dirname "$0")/.."
version=$(sed -n 's/^project(kestro-agent VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
binary=${1:-dist/kestro-agent-$version-linux-x86_64}
if [ ! -x "$binary" ]; then
    echo "rpm-test: $binary is missing (sh scripts/release.sh makes it)" >&2
    exit 1
fi

. scripts/checks.sh
modes() { stat -c '%a %U:%G' "$1" 2>/dev/null; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
next="${version%.*}.$((${version##*.} + 1))"
rpm1=$(sh scripts/build-rpm.sh "$binary" "$version" "$work/rpms")
sed 's/^# *check_interval *=.*/# check_interval=60 (changed example)/' packaging/kestro-agent.conf \
    >"$work/example.conf"
echo "# an example line the next version adds" >>"$work/example.conf"
rpm2=$(sh scripts/build-rpm.sh "$binary" "$next" "$work/rpms" "$work/example.conf")

echo "== rpmlint (the filters in packaging/rpm/rpmlintrc, each with its reason)"
lint=$(rpmlint -r packaging/rpm/rpmlintrc "$rpm1" 2>&1 || true)
echo "$lint" | grep -E ': (E|W): ' || true
errors=$(echo "$lint" | grep -c ': E: ' || true)
[ "$errors" -eq 0 ] && pass "rpmlint reports no error" || fail "rpmlint reports $errors error(s)"

echo "== a minimal root with a static busybox as /bin/sh"
root="$work/root"
mkdir -p "$root/bin" "$root/sbin" "$root/usr/bin" "$root/usr/sbin" "$root/tmp" "$root/etc" \
    "$root/run" "$root/var/tmp"
cp /bin/busybox "$root/bin/busybox"
chroot "$root" /bin/busybox --install -s
rpm --root "$root" --initdb
echo "root:x:0:0:root:/root:/bin/sh" >"$root/etc/passwd"
echo "root:x:0:" >"$root/etc/group"

conf="$root/etc/kestro-agent.conf"
echo "== rpm --root ROOT -i $(basename "$rpm1")"
out=$(rpm --root "$root" -i --nodeps "$rpm1" 2>&1) && pass "rpm -i" || fail "rpm -i: $out"
echo "$out" | grep -q 'set api_url and auth_token in /etc/kestro-agent.conf' &&
    pass "the first install says what to set" || fail "no hint after the first install: $out"
for entry in "usr/sbin/kestro-agent 755" "usr/lib/systemd/system/kestro-agent.service 644" \
    "usr/share/man/man8/kestro-agent.8.gz 644" "etc/logrotate.d/kestro-agent 644" \
    "usr/share/kestro-agent/kestro-agent.conf.example 644" "etc/kestro-agent.conf 600"; do
    set -- $entry
    [ "$(modes "$root/$1")" = "$2 root:root" ] && pass "/$1 $2 root:root" ||
        fail "/$1 is $(modes "$root/$1"), not $2 root:root"
done
check "the configuration is the example" cmp "$conf" "$root/usr/share/kestro-agent/kestro-agent.conf.example"
check "the unit runs /usr/sbin/kestro-agent" grep -qx 'ExecStart=/usr/sbin/kestro-agent -c /etc/kestro-agent.conf' \
    "$root/usr/lib/systemd/system/kestro-agent.service"
check "the binary runs in the root" sh -c "chroot '$root' /usr/sbin/kestro-agent --version | grep -q ', portable\$'"
owned=$(rpm --root "$root" -ql kestro-agent)
for dir in / /etc /usr /usr/sbin /usr/lib/systemd/system /usr/share/man/man8 /etc/logrotate.d; do
    if echo "$owned" | grep -qx "$dir"; then fail "the package owns $dir"; else pass "$dir is not the package's"; fi
done

echo "== an edited configuration, then rpm -U $(basename "$rpm2")"
printf 'api_url=mgmt.example\nauth_token=edited-token\n' >>"$conf"
cp -p "$conf" "$work/edited.conf"
out=$(rpm --root "$root" -U --nodeps "$rpm2" 2>&1) && pass "rpm -U" || fail "rpm -U: $out"
check "the edited configuration is kept byte for byte" cmp "$conf" "$work/edited.conf"
[ "$(modes "$conf")" = "600 root:root" ] && pass "it is still 600" || fail "it is $(modes "$conf")"
check "the changed example is beside it as .rpmnew" cmp "$conf.rpmnew" "$work/example.conf"
check "the new example is installed" cmp "$root/usr/share/kestro-agent/kestro-agent.conf.example" "$work/example.conf"
check "the upgrade says nothing of a first install" sh -c "! echo '$out' | grep -q 'set api_url'"
[ "$(rpm --root "$root" -q kestro-agent)" = "kestro-agent-$next-1.x86_64" ] &&
    pass "kestro-agent-$next-1 is installed" || fail "installed: $(rpm --root "$root" -q kestro-agent)"

echo "== rpm -e"
out=$(rpm --root "$root" -e kestro-agent 2>&1) && pass "rpm -e" || fail "rpm -e: $out"
for path in usr/sbin/kestro-agent usr/lib/systemd/system/kestro-agent.service \
    usr/share/man/man8/kestro-agent.8.gz etc/logrotate.d/kestro-agent usr/share/kestro-agent \
    etc/kestro-agent.conf; do
    if [ -e "$root/$path" ]; then fail "/$path is left"; else pass "/$path is gone"; fi
done
check "the edited configuration is kept as .rpmsave" cmp "$conf.rpmsave" "$work/edited.conf"
check "the busybox root is untouched" test -x "$root/bin/sh"
check "no package is left" sh -c "! rpm --root '$root' -q kestro-agent"

if [ "$failures" -ne 0 ]; then
    echo "rpm-test: $failures check(s) failed" >&2
    exit 1
fi
echo "rpm-test: all checks passed"
