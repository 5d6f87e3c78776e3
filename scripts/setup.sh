#!/bin/sh
# Installs what building, testing and running the agent need. Safe to run again:
# apt-get installs only when a package is missing, and --release upgrades only a library that
# is older than the archive's.
#
#   sh scripts/setup.sh            the dynamic build
#   sh scripts/setup.sh --tests    and what the tests need (including the portable build's)
#   sh scripts/setup.sh --release  what scripts/release.sh needs: the portable build, rpmbuild,
#                                  the repositories and their signatures; and the libraries
#                                  the portable binary carries, upgraded to the archive's newest
set -eu

# dpkg-dev: dpkg-buildflags gives the hardening flags of every optimised build, and
# dpkg-shlibdeps the package's dependencies.
packages="g++ cmake pkg-config make openssl iproute2 libssl-dev libcpp-httplib-dev
nlohmann-json3-dev libgtest-dev util-linux procps ca-certificates dpkg-dev"
# The portable binary and its packages: the static libraries come with libssl-dev,
# zlib1g-dev, libbrotli-dev, libstdc++-12-dev and libc6-dev; rpm brings rpmbuild, rpmsign and
# rpm2cpio; dpkg-dev brings dpkg-source, which unpacks the HTTP library's source package; cpack
# needs file; git gives the commit's time (SOURCE_DATE_EPOCH); apt-utils (apt-ftparchive),
# createrepo-c and gnupg make and sign the apt and dnf repositories.
release_packages="rpm libc6-dev libstdc++-12-dev zlib1g-dev libbrotli-dev file git apt-utils
createrepo-c gnupg"
# The tests also fuzz (clang's libFuzzer), check the Debian package with lintian and its unit
# with systemd-analyze, the RPM with rpmlint in a root whose /bin/sh is a static busybox, and
# run the agent against Debian's nginx and Apache in front of the API; the portable binary's
# test traces it with strace in a root of Debian 11 packages, whose archive it checks against
# debian-archive-keyring; the benchmarks' small runs measure a plain Python script beside the
# agent (python3); Apache also asks for the client certificate after the handshake
# (client_cert).
case "${1:-}" in
--tests) packages="$packages clang-14 libclang-rt-14-dev lintian systemd $release_packages rpmlint busybox-static nginx apache2 strace debian-archive-keyring python3" ;;
--release) packages="$packages $release_packages" ;;
esac

missing=""
for p in $packages; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done

if [ -n "$missing" ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "setup: missing packages:$missing (run as root to install them)" >&2
        exit 1
    fi
    echo "setup: installing$missing"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    # shellcheck disable=SC2086
    apt-get install -y -qq --no-install-recommends $missing >/dev/null
    updated=yes
fi

# The portable binary carries its libraries: a release links the newest the distribution
# offers (its security updates), never the version this machine happened to install.
if [ "${1:-}" = --release ]; then
    if [ "$(id -u)" -eq 0 ]; then
        [ -n "${updated:-}" ] || apt-get update -qq
        updated=yes
        stale=$(sh "$(dirname "$0")/stale-libraries.sh" | cut -d' ' -f1 | tr '\n' ' ')
        if [ -n "$stale" ]; then
            echo "setup: upgrading $stale"
            # shellcheck disable=SC2086
            DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --only-upgrade $stale >/dev/null
        fi
    else
        # scripts/release.sh names what is stale and refuses to link it.
        sh "$(dirname "$0")/stale-libraries.sh" | while read -r p installed candidate; do
            echo "setup: $p $installed is older than $candidate (run as root to upgrade it)" >&2
        done
    fi
fi

# The portable build compiles the HTTP library from Debian's own source package, of the very
# version that the installed libcpp-httplib-dev was built from, so both builds speak the same
# library. It is unpacked under /usr/src, outside the repository.
case "${1:-}" in
--tests | --release) ;;
*) exit 0 ;;
esac
httplib_version=$(dpkg-query -W -f='${source:Version}' libcpp-httplib-dev)
upstream=${httplib_version#*:}
upstream=${upstream%-*}
httplib_src=/usr/src/cpp-httplib-$upstream
if [ -f "$httplib_src/httplib.h" ]; then
    exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
    echo "setup: $httplib_src is missing (run as root to fetch Debian's cpp-httplib source)" >&2
    exit 1
fi
# apt-get source needs a deb-src line; Debian's own mirror, for this release, when none is set.
if ! grep -rqsE '^(deb-src|Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
    cat >/etc/apt/sources.list.d/kestro-deb-src.sources <<SOURCES
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: $codename $codename-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
fi
# The source lists are fetched only with a deb-src line, which may be newer than the last update.
apt-get update -qq
echo "setup: fetching Debian's cpp-httplib $httplib_version source into $httplib_src"
fetch=$(mktemp -d)
# apt fetches as its own user, which must be able to write here.
chmod 0755 "$fetch"
(cd "$fetch" && apt-get source -qq --download-only "cpp-httplib=$httplib_version" >/dev/null &&
    dpkg-source -x ./*.dsc src >/dev/null)
rm -rf "$httplib_src"
mv "$fetch/src" "$httplib_src"
rm -rf "$fetch"
