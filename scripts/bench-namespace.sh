# Sourced by the benchmarks that run a fleet against the bundled server, after they set $src,
# $build and $small (1 for --small): builds the agent, the bundled server and the connection
# log into $build, then runs the calling script again inside a private network namespace
# (loopback only), where it goes on past this file.
if [ -z "${KESTRO_BENCH_INSIDE:-}" ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "$0: run as root (a private network namespace and a packet socket)" >&2
        exit 1
    fi
    # A build directory that is already configured (the test command's) keeps its own type.
    [ -f "$build/CMakeCache.txt" ] ||
        cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$build" --target kestro-agent kestro-mgmt-server bench_connection_log \
        -j"${BUILD_JOBS:-6}" >/dev/null
    # The caller took its --small off the words already.
    [ "${small:-0}" -eq 0 ] || set -- --small "$@"
    KESTRO_BENCH_INSIDE=1 exec unshare -n sh "$0" "$@"
fi
ip link set lo up
