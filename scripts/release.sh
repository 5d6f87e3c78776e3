#!/bin/sh
# Builds what a release ships into dist/, with SHA256SUMS beside them:
#   kestro-agent-<version>-linux-x86_64            the portable binary (any x86-64 Linux)
#   kestro-agent-<version>-1.x86_64.rpm            EL 8 and 9, CloudLinux, AlmaLinux, Rocky
#   kestro-agent_<version>-1_debian12_amd64.deb    Debian 12, on Debian's own libraries
#   kestro-agent_<version>-1_portable_amd64.deb    Debian 11-13, Ubuntu 20.04-24.04
# The packages are one package in two builds: same name, files, scripts and upgrades.
#
#   sh scripts/release.sh        (root, for the set-up; the build itself needs none)
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
sh scripts/setup.sh --release

version=$(sed -n 's/^project(kestro-agent VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
jobs=${JOBS:-$(nproc)}
dist="$root/dist"
rm -rf "$dist"
mkdir -p "$dist"

echo "== the portable binary"
cmake -S . -B build-portable -DCMAKE_BUILD_TYPE=Release -DKESTRO_PORTABLE=ON -DKESTRO_TESTS=OFF \
    >/dev/null
# glibc's link-time notes on getaddrinfo and dlopen in a static binary are known (README).
cmake --build build-portable -j "$jobs" --target kestro-agent kestro-sign 2>&1 |
    grep -v "statically linked applications requires at runtime" || true
[ -x build-portable/kestro-agent ] || { echo "release: the portable build failed" >&2; exit 1; }
binary="$dist/kestro-agent-$version-linux-x86_64"
objcopy --strip-all --remove-section=.comment build-portable/kestro-agent "$binary"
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
    (cd "$dir" && cpack -G DEB >/dev/null)
    deb=$(ls "$dir"/kestro-agent_"$version"-*_amd64.deb)
    name=$(basename "$deb" _amd64.deb)
    cp "$deb" "$dist/${name}_${kind}_amd64.deb"
done

echo "== the RPM"
sh scripts/build-rpm.sh "$binary" "$version" "$dist" >/dev/null

(cd "$dist" && sha256sum -- * >SHA256SUMS)
echo "== dist/"
(cd "$dist" && cat SHA256SUMS)
