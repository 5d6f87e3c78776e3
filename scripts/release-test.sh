#!/bin/sh
# What a release promises, checked on what scripts/release.sh built into dist/:
#
# - it refuses to link a library older than the archive offers (an archive that offers a
#   newer libssl-dev, faked), before it touches dist/;
# - it is reproducible: a second release of the same tree, copied to another directory and
#   built there under another umask and signed with a throwaway key, gives the same portable
#   binary and .debs byte for byte and the same RPM payload;
# - its signatures verify: the apt suite (InRelease, Release.gpg) and repomd.xml.asc against
#   the exported key and not against another one, the RPM with rpm -K in a scratch database;
# - a host installs the agent from the apt repository (file://, signed-by=) with
#   `apt-get install kestro-agent`, upgrades it with `apt-get upgrade` to a rebuilt newer
#   version that the same repository offers next (scripts/build-next-version.sh, in the second
#   release's build directory, signed again) with the token kept, refuses the repository under
#   a key that did not sign it, and installs the portable component's package, whose unit
#   lives under /usr/lib/systemd/system.
#   The host is this machine's own files under an overlay in private mount and network
#   namespaces: whatever apt and dpkg write there vanishes with the namespace.
#
#   sudo sh scripts/release-test.sh     (after sh scripts/release.sh)
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
version=$(sed -n 's/^project(kestro-agent VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
next="${version%.*}.$((${version##*.} + 1))"
dist="$root/dist"
binary_name="kestro-agent-$version-linux-x86_64"
debian12_name="kestro-agent_$version-1_debian12_amd64.deb"
portable_name="kestro-agent_$version-1_portable_amd64.deb"
rpm_name="kestro-agent-$version-1.x86_64.rpm"
for file in "$binary_name" "$debian12_name" "$portable_name" "$rpm_name"; do
    if [ ! -f "$dist/$file" ]; then
        echo "release-test: dist/$file is missing (sh scripts/release.sh makes it)" >&2
        exit 1
    fi
done
# The release to compare with is this tree's: release.sh stamped it with its commit's time.
epoch=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null ||
    dpkg-parsechangelog -l packaging/changelog.Debian -STimestamp)}
built=$(rpm -qp --qf '%{BUILDTIME}' "$dist/$rpm_name" 2>/dev/null)
if [ "$built" != "$epoch" ]; then
    echo "release-test: dist/ was built at SOURCE_DATE_EPOCH=$built, this tree's is $epoch (sh scripts/release.sh first)" >&2
    exit 1
fi
if [ "$(id -u)" -ne 0 ]; then
    echo "release-test: run as root (it builds a release and mounts the host's root)" >&2
    exit 1
fi
if dpkg-query -W -f='${db:Status-Status}' kestro-agent 2>/dev/null | grep -qv '^not-installed$'; then
    echo "release-test: kestro-agent is installed here; the host root would not be fresh" >&2
    exit 1
fi
. scripts/fake-tools.sh

. scripts/checks.sh

work=$(mktemp -d)
chmod 0755 "$work"
export GNUPGHOME="$work/gnupg"
cleanup() {
    # The agent that gpg started for this keyring, and only it.
    gpgconf --kill gpg-agent 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

echo "== an archive that offers a newer libssl-dev than is installed"
fakes="$work/fakes"
mkdir -p "$fakes"
real_apt_cache=$(command -v apt-cache)
fake_tool "$fakes" apt-cache <<FAKE
if [ "\$1" = policy ] && [ "\$2" = libssl-dev ]; then
    $real_apt_cache "\$@" | sed 's/^\( *Candidate: .*[^ ]\) *\$/\1+kestro1/'
else
    exec $real_apt_cache "\$@"
fi
FAKE
fake_tool "$fakes" apt-get <<FAKE
echo "\$*" >>"$work/apt-get.calls"
FAKE
installed=$(dpkg-query -W -f='${Version}' libssl-dev)
sums_before=$(cat "$dist/SHA256SUMS")
status=0
PATH="$fakes:$PATH" sh scripts/release.sh >"$work/refused.out" 2>&1 || status=$?
[ "$status" -eq 1 ] && pass "release.sh exits 1" || fail "release.sh exited $status"
expected="release: libssl-dev $installed is installed, the archive offers $installed+kestro1: refusing to link the older one"
check "it names the package and both versions" grep -qF "$expected" "$work/refused.out"
check "the set-up tried the upgrade first" grep -qx "install -y -qq --only-upgrade libssl-dev" "$work/apt-get.calls"
[ "$(cat "$dist/SHA256SUMS" 2>/dev/null)" = "$sums_before" ] && pass "dist/ is left as it was" ||
    fail "dist/ changed"
[ "$failures" -eq 0 ] || sed 's/^/   /' "$work/refused.out"

echo "== a throwaway signing key (and another one that signs nothing)"
mkdir -m 0700 "$GNUPGHOME"
gpg --batch --quiet --passphrase '' --quick-gen-key 'kestro-agent release test <release@example.org>' \
    rsa3072 sign 1d 2>/dev/null
gpg --batch --quiet --passphrase '' --quick-gen-key 'someone else <other@example.org>' rsa3072 sign 1d 2>/dev/null
fingerprint() { gpg --batch --with-colons --list-secret-keys "$1" 2>/dev/null | awk -F: '/^fpr/ { print $10; exit }'; }
key=$(fingerprint release@example.org)
gpg --batch --armor --export "$(fingerprint other@example.org)" >"$work/other.asc"

echo "== a second release: the same tree in another directory, another umask, signed"
clone="$work/clone"
mkdir "$clone"
tar -C "$root" --exclude='./build*' --exclude=./dist -cf - . | tar -C "$clone" -xf -
# The commit's time, which dist/ has (above): a copy of a git worktree shares its repository,
# whose HEAD may move while this runs.
if (cd "$clone" && umask 0002 && SOURCE_DATE_EPOCH=$epoch KESTRO_SIGNING_KEY=$key sh scripts/release.sh) \
    >"$work/release2.out" 2>&1; then
    pass "the second release.sh, signed"
else
    fail "the second release.sh failed"
    sed 's/^/   /' "$work/release2.out"
    exit 1
fi
second="$clone/dist"
for file in "$binary_name" "$debian12_name" "$portable_name" apt/dists/stable/main/binary-amd64/Packages \
    apt/dists/stable/portable/binary-amd64/Packages; do
    check "$file is byte for byte the same" cmp "$dist/$file" "$second/$file"
done
# What the packages carry, and the binary itself, name neither checkout.
dpkg-deb --fsys-tarfile "$second/$debian12_name" | tar -xO ./usr/sbin/kestro-agent >"$work/debian12-binary"
for file in "$second/$binary_name" "$work/debian12-binary"; do
    check "$(basename "$file") names no build path" sh -c \
        "! grep -qaF -e '$root' -e '$clone' '$file'"
done
rpm2cpio "$dist/$rpm_name" >"$work/payload1"
rpm2cpio "$second/$rpm_name" >"$work/payload2"
check "the RPM's payload is byte for byte the same" cmp "$work/payload1" "$work/payload2"
check "the second release says what signed it" grep -q "signed by $key" "$work/release2.out"

echo "== the signatures"
for file in apt/dists/stable/InRelease apt/dists/stable/Release.gpg rpm/repodata/repomd.xml.asc kestro-agent.asc; do
    check "dist/$file exists" test -s "$second/$file"
done
gpg --dearmor <"$second/kestro-agent.asc" >"$work/key.gpg"
gpg --dearmor <"$work/other.asc" >"$work/other.gpg"
suite="$second/apt/dists/stable"
check "InRelease verifies against the exported key" gpgv --keyring "$work/key.gpg" "$suite/InRelease"
check "Release.gpg verifies Release" gpgv --keyring "$work/key.gpg" "$suite/Release.gpg" "$suite/Release"
check "repomd.xml.asc verifies repomd.xml" gpgv --keyring "$work/key.gpg" \
    "$second/rpm/repodata/repomd.xml.asc" "$second/rpm/repodata/repomd.xml"
check "InRelease does not verify against another key" sh -c "! gpgv --keyring '$work/other.gpg' '$suite/InRelease'"
check "the Release names both components" grep -qx "Components: main portable" "$suite/Release"
rpmdb="$work/rpmdb"
rpm --dbpath "$rpmdb" --initdb
out=$(rpm --dbpath "$rpmdb" -K "$second/rpm/$rpm_name" 2>&1 || true)
check "rpm -K refuses the RPM before the key is imported ($out)" sh -c "! rpm --dbpath '$rpmdb' -K '$second/rpm/$rpm_name'"
rpm --dbpath "$rpmdb" --import "$second/kestro-agent.asc"
out=$(rpm --dbpath "$rpmdb" -K "$second/rpm/$rpm_name" 2>&1 || true)
echo "$out" | grep -q ': digests signatures OK$' && pass "rpm -K: $out" || fail "rpm -K: $out"
check "the loose RPM is the repository's" cmp "$second/$rpm_name" "$second/rpm/$rpm_name"
check "repomd.xml's primary lists the RPM" sh -c \
    "zcat '$second'/rpm/repodata/*-primary.xml.gz | grep -q 'href=\"$rpm_name\"'"

echo "== the repository's next state: $next-1 rebuilt, the Debian-12 package beside the same portable one"
# In the second release's build directory, which holds a build of this tree: only what the
# version reaches is built again.
deb_next=$(sh scripts/build-next-version.sh "$clone" "$clone/build-package")
newer="$work/newer"
mkdir "$newer"
cp "$second/$portable_name" "$second/$rpm_name" "$newer/"
cp "$deb_next" "$newer/kestro-agent_$next-1_debian12_amd64.deb"
KESTRO_SIGNING_KEY=$key sh scripts/make-repositories.sh "$newer" >/dev/null
check "the next state's InRelease verifies against the exported key" \
    gpgv --keyring "$work/key.gpg" "$newer/apt/dists/stable/InRelease"

echo "== a host that installs from the repository, then upgrades from it"
# Inside: one private mount and network namespace, the host's root under an overlay whose
# writable layer is a tmpfs of the namespace, and the repository's two states bound under /srv;
# the host's source names /srv/kestro, a link to the state published now.
cat >"$work/host.sh" <<'HOST'
set -eu
work=$1
mount --make-rprivate /
mount -t tmpfs tmpfs "$work/layer"
mkdir "$work/layer/upper" "$work/layer/work"
mount -t overlay overlay -o "lowerdir=/,upperdir=$work/layer/upper,workdir=$work/layer/work" "$work/host"
host=$work/host
mount -t proc proc "$host/proc"
mount --rbind /dev "$host/dev"
mount -t tmpfs tmpfs "$host/run"
mount -t tmpfs tmpfs "$host/tmp"
for repo in signed newer; do
    mkdir -p "$host/srv/$repo"
    mount --bind "$work/$repo" "$host/srv/$repo"
done
ln -s signed "$host/srv/kestro"
# Only the agent's repository: no other source, no list of theirs.
rm -rf "$host/etc/apt/sources.list" "$host/etc/apt/sources.list.d" "$host/var/lib/apt/lists"
mkdir -p "$host/etc/apt/sources.list.d" "$host/var/lib/apt/lists/partial" "$host/etc/apt/keyrings"
rm -f "$host/etc/kestro-agent.conf"
cp "$work/signed/kestro-agent.asc" "$host/etc/apt/keyrings/kestro-agent.asc"
cp "$work/other.asc" "$host/etc/apt/keyrings/other.asc"
exec chroot "$host" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive \
    sh -c "$(cat "$work/inside.sh")"
HOST
cat >"$work/inside.sh" <<INSIDE
set -u
say() { printf "%-4s %s\\n" "\$1" "\$2"; }
sources=/etc/apt/sources.list.d/kestro-agent.list
echo 'deb [signed-by=/etc/apt/keyrings/other.asc] file:///srv/kestro/apt stable main' >\$sources
apt-get update -qq >/tmp/out 2>&1
apt-get install -y -qq kestro-agent >>/tmp/out 2>&1 && say FAIL "a repository under another key installs" ||
    say ok "a repository under a key that did not sign it installs nothing"
echo 'deb [signed-by=/etc/apt/keyrings/kestro-agent.asc] file:///srv/kestro/apt stable main' >\$sources
if apt-get update -qq >/tmp/out 2>&1 && apt-get install -y -qq kestro-agent >>/tmp/out 2>&1; then
    say ok "apt-get install kestro-agent"
else
    say FAIL "apt-get install kestro-agent: \$(tail -5 /tmp/out)"
fi
[ "\$(dpkg-query -W -f='\${Version}' kestro-agent)" = "$version-1" ] && say ok "$version-1 is installed" ||
    say FAIL "installed: \$(dpkg-query -W -f='\${Version}' kestro-agent)"
/usr/sbin/kestro-agent --version | grep -q '^kestro-agent $version\$' && say ok "the agent runs" ||
    say FAIL "the agent does not run"
sed -i -e 's/^#api_url=.*/api_url=mgmt.example/' -e 's/^#auth_token=.*/auth_token=kept-token-0123/' /etc/kestro-agent.conf
cp -p /etc/kestro-agent.conf /tmp/edited.conf
# The repository's next state, published where the first was.
ln -sfn newer /srv/kestro
if apt-get update -qq >/tmp/out 2>&1 && apt-get upgrade -y -qq >>/tmp/out 2>&1; then
    say ok "apt-get upgrade"
else
    say FAIL "apt-get upgrade: \$(tail -5 /tmp/out)"
fi
[ "\$(dpkg-query -W -f='\${Version}' kestro-agent)" = "$next-1" ] && say ok "$next-1 is installed" ||
    say FAIL "after the upgrade: \$(dpkg-query -W -f='\${Version}' kestro-agent)"
/usr/sbin/kestro-agent --version | grep -q '^kestro-agent $next\$' && say ok "the upgraded agent is $next" ||
    say FAIL "the upgraded agent: \$(/usr/sbin/kestro-agent --version 2>&1 | head -1)"
grep -q 'A comment that $next adds' /usr/share/kestro-agent/kestro-agent.conf.example &&
    say ok "the example is $next's" || say FAIL "the example is not $next's"
cmp -s /etc/kestro-agent.conf /tmp/edited.conf && say ok "the token is kept" || say FAIL "the configuration changed"
[ "\$(stat -c '%a' /etc/kestro-agent.conf)" = 600 ] && say ok "it is still 0600" || say FAIL "it is not 0600"
apt-get purge -y -qq kestro-agent >/tmp/out 2>&1 || say FAIL "apt-get purge: \$(tail -5 /tmp/out)"
echo 'deb [signed-by=/etc/apt/keyrings/kestro-agent.asc] file:///srv/kestro/apt stable portable' >\$sources
if apt-get update -qq >/tmp/out 2>&1 && apt-get install -y -qq kestro-agent >>/tmp/out 2>&1; then
    say ok "apt-get install kestro-agent from the portable component"
else
    say FAIL "apt-get install from the portable component: \$(tail -5 /tmp/out)"
fi
/usr/sbin/kestro-agent --version | grep -q ', portable\$' && say ok "it is the portable build" ||
    say FAIL "it is not the portable build"
dpkg -L kestro-agent | grep -qx /usr/lib/systemd/system/kestro-agent.service &&
    say ok "its unit is /usr/lib/systemd/system/kestro-agent.service" || say FAIL "its unit: \$(dpkg -L kestro-agent | grep service)"
INSIDE
mkdir "$work/layer" "$work/host"
cp -r "$second" "$work/signed"
unshare -m -n sh "$work/host.sh" "$work" >"$work/host.out" 2>&1 || true
grep -E '^(ok|FAIL) ' "$work/host.out" || true
failures=$((failures + $(grep -c '^FAIL ' "$work/host.out" || true)))
[ "$(grep -c '^ok ' "$work/host.out" || true)" -eq 13 ] ||
    { fail "the host's checks did not all run"; sed 's/^/   /' "$work/host.out"; }

if [ "$failures" -ne 0 ]; then
    echo "release-test: $failures check(s) failed" >&2
    exit 1
fi
echo "release-test: all checks passed"
