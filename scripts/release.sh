#!/bin/sh
# Builds what a release ships into dist/, with SHA256SUMS beside them:
#   kestro-agent-<version>-linux-x86_64            the portable binary (any x86-64 Linux)
#   kestro-agent-<version>-1.x86_64.rpm            EL 8 and 9, CloudLinux, AlmaLinux, Rocky
#   kestro-agent_<version>-1_debian12_amd64.deb    Debian 12, on Debian's own libraries
#   kestro-agent_<version>-1_portable_amd64.deb    Debian 11-13, Ubuntu 20.04-24.04
# and the repositories an operator installs and upgrades from (scripts/make-repositories.sh):
#   apt/    suite stable: component main the Debian-12 package, component portable the other
#   rpm/    the dnf repository of the RPM
#   kestro-agent.asc   the public key both are signed with
# The packages are one package in two builds: same name, files, scripts and upgrades.
#
# KESTRO_SIGNING_KEY names the GnuPG key (in GNUPGHOME's keyring) that signs the RPM and both
# repositories; without it they are made unsigned. Two runs of the same commit give the same
# binary, .debs and RPM payload byte for byte: every time stamp is SOURCE_DATE_EPOCH, the
# commit's time unless it is set.
#
#   sh scripts/release.sh        (root, for the set-up; the build itself needs none)
set -eu
# The modes of what a release writes (cpack's archive members among them) are its own, not
# those of the caller's umask.
umask 022
cd "$(dirname "$0")/.."
root=$(pwd)
sh scripts/setup.sh --release

# The libraries the portable binary carries must be the newest the distribution offers.
stale=$(sh scripts/stale-libraries.sh)
if [ -n "$stale" ]; then
    echo "$stale" | while read -r p installed candidate; do
        echo "release: $p $installed is installed, the archive offers $candidate: refusing to link the older one (sh scripts/setup.sh --release upgrades it, as root)" >&2
    done
    exit 1
fi

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
    # The commit's time; a tree without its git history takes its last changelog entry's.
    SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct 2>/dev/null ||
        dpkg-parsechangelog -l packaging/changelog.Debian -STimestamp)
fi
export SOURCE_DATE_EPOCH
echo "== SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH ($(date -u -d "@$SOURCE_DATE_EPOCH" '+%Y-%m-%d %H:%M:%S UTC'))"

version=$(sed -n 's/^project(kestro-agent VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
jobs=${JOBS:-$(nproc)}
dist="$root/dist"
rm -rf "$dist"
mkdir -p "$dist"

echo "== the portable binary"
cmake -S . -B build-portable -DCMAKE_BUILD_TYPE=Release -DKESTRO_PORTABLE=ON -DKESTRO_TESTS=OFF \
    >/dev/null
# Linked afresh: glibc's static archive is no dependency the build tracks, and the set-up may
# just have upgraded it.
rm -f build-portable/kestro-agent build-portable/kestro-sign
# glibc's link-time notes on getaddrinfo, gethostbyname and dlopen in a static binary are
# harmless here: cmake/portable.cmake says why.
cmake --build build-portable -j "$jobs" --target kestro-agent kestro-sign 2>&1 |
    grep -v "statically linked applications requires at runtime" || true
[ -x build-portable/kestro-agent ] || { echo "release: the portable build failed" >&2; exit 1; }
binary="$dist/kestro-agent-$version-linux-x86_64"
objcopy --strip-all --remove-section=.comment build-portable/kestro-agent "$binary"
chmod 0755 "$binary"
if readelf -lW "$binary" | grep -q 'Requesting program interpreter'; then
    echo "release: $binary asks for a dynamic loader" >&2
    exit 1
fi
"$binary" --version | grep -q ', portable$'
objcopy --strip-all --remove-section=.comment build-portable/kestro-sign \
    "$dist/kestro-sign-$version-linux-x86_64"

echo "== the Debian packages"
cmake -S . -B build-package -DCMAKE_BUILD_TYPE=Release -DKESTRO_TESTS=OFF >/dev/null
cmake --build build-package -j "$jobs" >/dev/null
for kind in debian12 portable; do
    dir=build-package
    [ "$kind" = portable ] && dir=build-portable
    cmake --build "$dir" -j "$jobs" >/dev/null 2>&1
    rm -f "$dir"/kestro-agent_*.deb
    # cpack stamps every member and the archive itself with SOURCE_DATE_EPOCH.
    (cd "$dir" && cpack -G DEB >/dev/null)
    deb=$(ls "$dir"/kestro-agent_"$version"-*_amd64.deb)
    name=$(basename "$deb" _amd64.deb)
    cp "$deb" "$dist/${name}_${kind}_amd64.deb"
done

echo "== the RPM"
sh scripts/build-rpm.sh "$binary" "$version" "$dist" >/dev/null

echo "== the repositories"
sh scripts/make-repositories.sh "$dist"

(cd "$dist" && find . -maxdepth 1 -type f ! -name SHA256SUMS -printf '%f\n' | LC_ALL=C sort |
    xargs sha256sum -- >SHA256SUMS)
echo "== dist/"
(cd "$dist" && cat SHA256SUMS)
