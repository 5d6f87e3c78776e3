#!/bin/sh
# The Debian packages whose static libraries go into the portable binary, each checked against
# the newest version the configured archive offers (apt-cache policy's candidate, as of the
# last apt-get update). Prints one line "PACKAGE INSTALLED CANDIDATE" for every one that is
# older than its candidate, nothing when all are current. scripts/setup.sh --release upgrades
# what it prints; scripts/release.sh refuses to link while it prints anything.
#
#   sh scripts/stale-libraries.sh
set -eu

# OpenSSL (libssl-dev with its exact libssl3), zlib, brotli, glibc and libstdc++.
libraries="libssl-dev libssl3 zlib1g-dev libbrotli-dev libc6-dev libstdc++-12-dev"

for p in $libraries; do
    installed=$(dpkg-query -W -f='${Version}' "$p" 2>/dev/null || true)
    candidate=$(LC_ALL=C apt-cache policy "$p" 2>/dev/null | sed -n 's/^ *Candidate: *//p')
    case "$candidate" in "" | "(none)") continue ;; esac
    if [ -z "$installed" ] || dpkg --compare-versions "$installed" lt "$candidate"; then
        echo "$p ${installed:-(none)} $candidate"
    fi
done
