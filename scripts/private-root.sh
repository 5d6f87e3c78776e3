#!/bin/sh
# Runs a command (as root) in a private root: a mount namespace of its own whose / is an empty
# tmpfs holding the system's programs and libraries (/usr, /etc and the /bin, /lib... links or
# directories) read-only, a /dev of the pseudo devices alone (null, zero, full, random,
# urandom, tty) with a private /dev/shm, a fresh /proc, an empty /tmp, /run and /var, and the directories named with --ro (read-only) or --rw (read-write) at their own
# paths. Nothing the command writes outside the --rw directories outlives it or reaches the
# machine's files: the tmpfs goes with the namespace.
#
#   sh scripts/private-root.sh [--ro DIR]... [--rw DIR]... -- COMMAND [ARG]...
#
# The fuzz targets run this way (scripts/fuzz.sh): one of them applies what it parses for real.
set -eu
if [ "$(id -u)" -ne 0 ]; then
    echo "private-root: needs root (a mount namespace and its mounts)" >&2
    exit 1
fi
if [ -z "${KESTRO_PRIVATE_ROOT_INSIDE:-}" ]; then
    export KESTRO_PRIVATE_ROOT_INSIDE=1
    exec unshare -m --propagation private sh "$0" "$@"
fi
unset KESTRO_PRIVATE_ROOT_INSIDE

ro=""
rw=""
while [ $# -gt 0 ]; do
    case $1 in
        --ro) ro="$ro $2"; shift 2 ;;
        --rw) rw="$rw $2"; shift 2 ;;
        --) shift; break ;;
        *) echo "private-root: unknown option $1" >&2; exit 2 ;;
    esac
done
[ $# -gt 0 ] || { echo "private-root: no command" >&2; exit 2; }

# The mount point is an empty directory of the machine's /tmp, used only inside this namespace.
new=$(mktemp -d /tmp/kestro-private-root.XXXXXX)
cleanup() {
    umount -R "$new" 2>/dev/null || umount -l "$new" 2>/dev/null || true
    rmdir "$new" 2>/dev/null || true
}
trap cleanup EXIT
mount -t tmpfs -o mode=0755 tmpfs "$new"

bind() {  # source ro|rw
    mkdir -p "$new$1"
    mount --rbind "$1" "$new$1"
    if [ "$2" = ro ]; then mount -o remount,bind,ro "$new$1"; fi
}
for top in /usr /etc /bin /sbin /lib /lib32 /lib64 /libx32; do
    if [ -L "$top" ]; then
        ln -s "$(readlink "$top")" "$new$top"
    elif [ -d "$top" ]; then
        bind "$top" ro
    fi
done
mkdir "$new/dev"
mount -t tmpfs -o mode=0755 tmpfs "$new/dev"
for node in null zero full random urandom tty; do
    touch "$new/dev/$node"
    mount --bind "/dev/$node" "$new/dev/$node"
done
ln -s /proc/self/fd "$new/dev/fd"
ln -s /proc/self/fd/0 "$new/dev/stdin"
ln -s /proc/self/fd/1 "$new/dev/stdout"
ln -s /proc/self/fd/2 "$new/dev/stderr"
mkdir "$new/dev/shm"
mount -t tmpfs -o mode=1777 tmpfs "$new/dev/shm"
mkdir -p "$new/proc" "$new/tmp" "$new/run" "$new/var/lib" "$new/var/log" "$new/var/tmp"
mount -t proc proc "$new/proc"
chmod 1777 "$new/tmp" "$new/var/tmp"
for dir in $ro; do bind "$dir" ro; done
for dir in $rw; do bind "$dir" rw; done

status=0
chroot "$new" "$@" || status=$?
exit $status
