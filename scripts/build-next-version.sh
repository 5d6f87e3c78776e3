#!/bin/sh
# The package of the next version, which the upgrade tests upgrade to (scripts/package-test.sh
# with dpkg, unattended; scripts/release-test.sh with apt-get from the signed repository): the
# tree SOURCE, a copy that this edits in place, raised to the next version (the last number of
# project(... VERSION ...) plus one) with a new comment in the example configuration and a
# changelog entry of its own, built in BUILD (Release, no tests, and the cmake options given)
# and packaged with cpack. A BUILD that already holds a build of SOURCE rebuilds only what the
# version reaches. Prints the path of the .deb.
#
#   sh scripts/build-next-version.sh SOURCE BUILD [cmake option...]
# Environment: JOBS (parallel jobs of the build, default nproc).
set -eu
src=$1
build=$2
shift 2
version=$(sed -n 's/^project(kestro-agent VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
next=$(echo "$version" | awk -F. '{ printf "%d.%d.%d", $1, $2, $3 + 1 }')
sed -i "s/^project(kestro-agent VERSION $version /project(kestro-agent VERSION $next /" "$src/CMakeLists.txt"
printf '\n# A comment that %s adds to the example.\n' "$next" >>"$src/packaging/kestro-agent.conf"
{
    printf 'kestro-agent (%s-1) bookworm; urgency=medium\n\n  * Rebuilt for the upgrade test.\n\n' "$next"
    printf ' -- kestro-agent maintainers <kestro-agent@example.org>  %s\n\n' "$(date -R)"
    cat "$src/packaging/changelog.Debian"
} >"$src/packaging/changelog.Debian.new"
mv "$src/packaging/changelog.Debian.new" "$src/packaging/changelog.Debian"
cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKESTRO_TESTS=OFF "$@" >/dev/null
cmake --build "$build" -j"${JOBS:-$(nproc)}" >/dev/null
rm -f "$build"/kestro-agent_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
ls "$build"/kestro-agent_"$next"-1_*.deb
