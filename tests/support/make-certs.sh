#!/bin/sh
# Makes the certificates the tests use: a test CA, server certificates it signs for
# "localhost", for "other.example", and one whose subjectAltName (other.example) and subject
# CN (localhost) disagree, plus a self-signed "localhost" certificate no one trusts, and the
# client certificates of a host.
set -eu
dir=$1
mkdir -p "$dir"
cd "$dir"

openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 3650 \
    -subj "/CN=kestro-agent test CA" 2>/dev/null

issue() {  # name cn san
    openssl req -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.csr" -subj "/CN=$2" 2>/dev/null
    printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$3" > "$1.ext"
    openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -out "$1.pem" \
        -days 3650 -extfile "$1.ext" 2>/dev/null
    rm -f "$1.csr" "$1.ext"
}

issue localhost localhost "DNS:localhost,IP:127.0.0.1,IP:::1"
issue other other.example "DNS:other.example"
issue sancn localhost "DNS:other.example"

openssl req -x509 -newkey rsa:2048 -nodes -keyout selfsigned.key -out selfsigned.pem -days 3650 \
    -subj "/CN=localhost" -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" 2>/dev/null

# Client certificates the test CA signs for a host (client_cert): one for ten years, one that
# expires in ten days (the --check-config warning).
client() {  # name cn days
    openssl req -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.csr" -subj "/CN=$2" 2>/dev/null
    printf 'basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth\n' > "$1.ext"
    openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -out "$1.pem" \
        -days "$3" -extfile "$1.ext" 2>/dev/null
    chmod 600 "$1.key"
    rm -f "$1.csr" "$1.ext"
}
client client web1.example 3650
client client-soon web1.example 10
