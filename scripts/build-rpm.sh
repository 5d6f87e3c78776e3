#!/bin/sh
# Builds the RPM from a portable binary with rpmbuild and packaging/rpm/kestro-agent.rpmbuild:
#
#   sh scripts/build-rpm.sh BINARY VERSION OUTDIR [EXAMPLE]
#
# EXAMPLE replaces packaging/kestro-agent.conf as the shipped example (the upgrade test uses
# a changed one). Prints the path of the package it wrote.
set -eu
cd "$(dirname "$0")/.."
binary=$1
version=$2
out=$3
example=${4:-packaging/kestro-agent.conf}

top=$(mktemp -d)
trap 'rm -rf "$top"' EXIT
sources="$top/SOURCES"
mkdir -p "$sources"
cp "$binary" "$sources/kestro-agent"
# The signer comes beside the agent: kestro-sign-VERSION-linux-x86_64 for the release's
# kestro-agent-VERSION-linux-x86_64, else kestro-sign in the binary's directory.
signer=$(dirname "$binary")/$(basename "$binary" | sed 's/^kestro-agent/kestro-sign/')
[ -x "$signer" ] || signer=$(dirname "$binary")/kestro-sign
[ -x "$signer" ] || { echo "build-rpm: no kestro-sign beside $binary (scripts/release.sh puts it there)" >&2; exit 1; }
cp "$signer" "$sources/kestro-sign"
gzip -9 -n -c packaging/kestro-sign.1 >"$sources/kestro-sign.1.gz"
# The unit and the man page as the .deb has them: the binary's path and the version filled in.
sed 's|@KESTRO_AGENT_PATH@|/usr/sbin/kestro-agent|g' packaging/kestro-agent.service.in \
    >"$sources/kestro-agent.service"
sed "s|@PROJECT_VERSION@|$version|g" packaging/kestro-agent.8 | gzip -9 -n >"$sources/kestro-agent.8.gz"
cp packaging/kestro-agent.logrotate packaging/copyright packaging/changelog "$sources/"
cp "$example" "$sources/kestro-agent.conf"
# The modes of the checkout follow its umask; the package's do not (%doc and %license keep them).
chmod 0644 "$sources"/*
chmod 0755 "$sources/kestro-agent"
# Reproducible: the build time and every file's time are SOURCE_DATE_EPOCH (scripts/release.sh
# sets the commit's; else the last changelog entry's), the build host a fixed name.
rpmbuild -bb --quiet --target x86_64 --define "_topdir $top" \
    --define "kestro_version $version" \
    --define "_buildhost kestro-agent.build" \
    --define "source_date_epoch_from_changelog 1" \
    --define "use_source_date_epoch_as_buildtime 1" \
    --define "clamp_mtime_to_source_date_epoch 1" \
    packaging/rpm/kestro-agent.rpmbuild >/dev/null
mkdir -p "$out"
rpm=$(ls "$top"/RPMS/x86_64/kestro-agent-"$version"-1*.x86_64.rpm)
cp "$rpm" "$out/"
echo "$out/$(basename "$rpm")"
