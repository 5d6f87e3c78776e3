#!/bin/sh
# Installs what building, testing and running the agent need. Safe to run again:
# apt-get is only called when a package is missing.
set -eu

# dpkg-dev: dpkg-buildflags gives the hardening flags of every optimised build, and
# dpkg-shlibdeps the package's dependencies.
packages="g++ cmake pkg-config make openssl iproute2 libssl-dev libcpp-httplib-dev
nlohmann-json3-dev libgtest-dev util-linux procps ca-certificates dpkg-dev"
# The tests also fuzz (clang's libFuzzer) and check the Debian package with lintian and its
# unit with systemd-analyze.
if [ "${1:-}" = "--tests" ]; then
    packages="$packages clang-14 libclang-rt-14-dev lintian systemd"
fi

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
fi
