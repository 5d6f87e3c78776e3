#!/bin/sh
# Builds the libFuzzer targets (fuzz/) with clang, AddressSanitizer and UBSan, and runs each one.
#
#   scripts/fuzz.sh                 a short run: FUZZ_SECONDS (default 5) seconds per target
#   scripts/fuzz.sh --long          at least FUZZ_RUNS (default 10,000,000) executions per target,
#                                   split over FUZZ_JOBS (default 1) processes per target
#   scripts/fuzz.sh [...] TARGET..  only these targets (command_guard, config_parser, ...)
#
# Needs clang-14 and libclang-rt-14-dev. Corpora grow in build-fuzz/work/<target>, seeded from
# fuzz/corpus/<target>; a crash is written to build-fuzz/work/<target>-crash-*. Prints one line
# per target with its executions and exits non-zero when any target found a crash or a failed
# check.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)

long=0
if [ "${1:-}" = "--long" ]; then
    long=1
    shift
fi
targets=${*:-"command_guard config_parser execution_targets pending_unblocks tracked_files config_updates json_stream answer_headers"}
seconds=${FUZZ_SECONDS:-5}
runs=${FUZZ_RUNS:-10000000}
jobs=${FUZZ_JOBS:-1}
build="$root/build-fuzz"

if [ -z "${KESTRO_FUZZ_PRIVATE:-}" ]; then
    for tool in clang++-14 cmake; do
        command -v "$tool" >/dev/null || { echo "fuzz: $tool is missing (apt-get install clang-14 libclang-rt-14-dev cmake)" >&2; exit 1; }
    done
    cmake -S fuzz -B "$build" -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null
    cmake --build "$build" -j "$(nproc)" >/dev/null
    # The update target applies what it parses for real (and the agent keeps what it replaces
    # in its default store), as root: the runs happen in a private root, whose / is a tmpfs,
    # with the sources read-only and only the build directory writable, so nothing they write
    # reaches the machine's files.
    if [ "$(id -u)" -eq 0 ]; then
        [ $long -eq 1 ] && set -- --long "$@"
        exec sh "$root/scripts/private-root.sh" --ro "$root" --rw "$build" -- \
            env KESTRO_FUZZ_PRIVATE=1 sh "$root/scripts/fuzz.sh" "$@"
    fi
fi

dictionary() {
    case $1 in
        command_guard) echo "-dict=$root/fuzz/guard.dict" ;;
        config_parser) ;;
        *) echo "-dict=$root/fuzz/json.dict" ;;
    esac
}

# One fuzzing process; its log goes to $3.
fuzz_once() {  # target limit log
    work="$build/work/$1"
    # shellcheck disable=SC2046
    "$build/fuzz_$1" $(dictionary "$1") $2 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$build/work/$1-crash-" "$work" "$root/fuzz/corpus/$1" >"$3" 2>&1
}

failed=0
for target in $targets; do
    [ -x "$build/fuzz_$target" ] || { echo "fuzz: no target $target" >&2; exit 1; }
    mkdir -p "$build/work/$target"
    rm -f "$build/work/$target".*.log
    if [ $long -eq 1 ]; then
        each=$(( (runs + jobs - 1) / jobs ))
        limit="-runs=$each"
    else
        jobs=1
        limit="-max_total_time=$seconds"
    fi
    pids=""
    i=1
    while [ $i -le $jobs ]; do
        fuzz_once "$target" "$limit" "$build/work/$target.$i.log" &
        pids="$pids $!"
        i=$((i + 1))
    done
    status=0
    for pid in $pids; do wait "$pid" || status=1; done

    total=0
    for log in "$build/work/$target".*.log; do
        n=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
        total=$((total + ${n:-0}))
    done
    corpus=$(find "$build/work/$target" -type f | wc -l)
    if [ $status -ne 0 ] || grep -q -e "FUZZ CHECK FAILED" -e "ERROR: AddressSanitizer" -e "runtime error:" \
        "$build/work/$target".*.log; then
        failed=1
        echo "fuzz: $target FAILED after $total executions; see $build/work/$target.*.log and $build/work/$target-crash-*"
        grep -h -e "FUZZ CHECK FAILED" -e "SUMMARY" -e "runtime error:" "$build/work/$target".*.log | head -n 5
    else
        echo "fuzz: $target ok: $total executions, corpus $corpus inputs"
    fi
done
exit $failed
