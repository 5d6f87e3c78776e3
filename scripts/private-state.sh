# Sourced first by the scripts that run the agent to measure or soak it (as root): runs the
# calling script again in a mount namespace of its own with empty tmpfs on /run and /var/lib,
# so the lock each agent takes under /run/kestro-agent and any state it keeps under
# /var/lib/kestro-agent never reach the machine's (the package test after them refuses a host
# that has them, and an installed agent's own would be in the way).
if [ -z "${KESTRO_PRIVATE_STATE:-}" ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "$0: run as root (a private mount namespace for the agents' /run and /var/lib)" >&2
        exit 1
    fi
    KESTRO_PRIVATE_STATE=1 exec unshare -m --propagation private sh -c '
        mount -t tmpfs -o mode=0755 kestro-run /run && mount -t tmpfs -o mode=0755 kestro-lib /var/lib ||
            exit 1
        exec sh "$@"' sh "$0" "$@"
fi
