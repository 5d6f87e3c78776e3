#!/bin/sh
# The repositories a fleet installs and upgrades from, made from the packages in DIST (what
# scripts/release.sh built there):
#
#   DIST/apt/dists/stable/{Release,InRelease,Release.gpg}, one suite with two components:
#       main       the Debian-12 package (Debian's own libraries, their security updates)
#       portable   the portable package (Debian 11-13, Ubuntu 20.04-24.04)
#     Both are the package kestro-agent at the same version, so no one suite can hold them
#     side by side in one component; a host lists the one component that fits it.
#   DIST/apt/pool/{main,portable}/   the .debs
#   DIST/rpm/                        the RPM and repodata/ (repomd.xml, repomd.xml.asc)
#   DIST/kestro-agent.asc            the public key of the signatures
#
# KESTRO_SIGNING_KEY names the GnuPG key (from GNUPGHOME's keyring) that signs the RPM, the
# apt suite and the dnf metadata; without it everything is made unsigned, and said so.
#
#   sh scripts/make-repositories.sh DIST
set -eu
dist=$(realpath "$1")
key=${KESTRO_SIGNING_KEY:-}

debian12=$(ls "$dist"/kestro-agent_*_debian12_amd64.deb)
portable=$(ls "$dist"/kestro-agent_*_portable_amd64.deb)
rpm=$(ls "$dist"/kestro-agent-*.x86_64.rpm)

if [ -n "$key" ]; then
    if ! gpg --batch --list-secret-keys -- "$key" >/dev/null 2>&1; then
        echo "make-repositories: KESTRO_SIGNING_KEY=$key is no secret key of ${GNUPGHOME:-~/.gnupg}" >&2
        exit 1
    fi
    sign() { gpg --batch --yes --quiet --local-user "$key" --digest-algo SHA512 "$@"; }
    gpg --batch --yes --armor --export -- "$key" >"$dist/kestro-agent.asc"
    # rpm's gpg reads the keyring of GNUPGHOME, or ~/.gnupg when it is unset. Debian's rpm
    # names gpg2, which Debian no longer ships under that name. It asks for no terminal.
    rpmsign --addsign --define "__gpg $(command -v gpg)" --define "_gpg_name $key" \
        ${GNUPGHOME:+--define "_gpg_path $GNUPGHOME"} "$rpm" </dev/null 2>&1 >/dev/null | grep -v GPG_TTY || true
    if ! rpm -qpi "$rpm" 2>/dev/null | grep -q '^Signature *:.*Key ID'; then
        echo "make-repositories: rpmsign did not sign $rpm" >&2
        exit 1
    fi
else
    echo "make-repositories: KESTRO_SIGNING_KEY is not set: the RPM, the apt and the dnf repository are unsigned"
    rm -f "$dist/kestro-agent.asc"
fi

apt="$dist/apt"
rm -rf "$apt"
mkdir -p "$apt/pool/main" "$apt/pool/portable"
cp "$debian12" "$apt/pool/main/"
cp "$portable" "$apt/pool/portable/"
for component in main portable; do
    index="$apt/dists/stable/$component/binary-amd64"
    mkdir -p "$index"
    (cd "$apt" && apt-ftparchive packages "pool/$component") >"$index/Packages"
    gzip -9 -n -k "$index/Packages"
done
(cd "$apt" && apt-ftparchive \
    -o APT::FTPArchive::Release::Origin=kestro-agent \
    -o APT::FTPArchive::Release::Label=kestro-agent \
    -o APT::FTPArchive::Release::Suite=stable \
    -o APT::FTPArchive::Release::Codename=stable \
    -o APT::FTPArchive::Release::Architectures=amd64 \
    -o "APT::FTPArchive::Release::Components=main portable" \
    -o "APT::FTPArchive::Release::Description=kestro-agent: main for Debian 12, portable for Debian 11-13 and Ubuntu 20.04-24.04" \
    release dists/stable) >"$dist/Release.new"
mv "$dist/Release.new" "$apt/dists/stable/Release"

yum="$dist/rpm"
rm -rf "$yum"
mkdir -p "$yum"
cp "$rpm" "$yum/"
createrepo_c --quiet "$yum"

if [ -n "$key" ]; then
    sign --clearsign -o "$apt/dists/stable/InRelease" "$apt/dists/stable/Release"
    sign --armor --detach-sign -o "$apt/dists/stable/Release.gpg" "$apt/dists/stable/Release"
    sign --armor --detach-sign -o "$yum/repodata/repomd.xml.asc" "$yum/repodata/repomd.xml"
    echo "make-repositories: the RPM, dists/stable and repomd.xml signed by $key; its public key is $dist/kestro-agent.asc"
fi
