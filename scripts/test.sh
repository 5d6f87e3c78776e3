#!/bin/sh
# Builds the agent and its tests and runs them: the suite (one process per test, then all of it
# in one process, where a test that leaks process-wide state shows), the suite again under
# AddressSanitizer and UndefinedBehaviorSanitizer, every benchmark in its small mode, a short
# fuzzing run of every fuzz target, a short soak, the package's life cycle, and the release:
# built twice and compared, its signatures and its apt repository, the portable binary in an
# empty root and in a root of Debian 11's glibc (fetched from the Debian mirror), the RPM's life
# cycle and the portable .deb's. Run as root: the set-up installs packages, and every test process moves into a
# private network namespace of its own (so it can listen on 127.0.0.1:443 and nothing leaves
# the machine).
set -eu
cd "$(dirname "$0")/.."

sh scripts/setup.sh --tests
jobs=$(nproc)

echo "== the test suite"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRO_WERROR=ON >/dev/null
cmake --build build -j "$jobs"
(cd build && ctest -j "$jobs" --output-on-failure)

# The one-process run spends most of its minutes waiting (pauses, time limits, stops) on one
# core: the sanitizer build, at the lowest priority so the tests' timing is not disturbed, goes
# on beside it.
echo "== the test suite as one process (the sanitizer build beside it)"
(cd build && exec ./kestro_tests --gtest_brief=1) >build/one-process.log 2>&1 &
one_process=$!
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRO_SANITIZE=ON -DKESTRO_WERROR=ON >/dev/null
nice -n 19 cmake --build build-asan -j "$jobs" >build/asan-build.log 2>&1 || {
    kill "$one_process" 2>/dev/null || true
    cat build/asan-build.log
    exit 1
}
status=0
wait "$one_process" || status=$?
cat build/one-process.log
[ "$status" -eq 0 ] || exit "$status"

echo "== the test suite under AddressSanitizer and UndefinedBehaviorSanitizer"
(cd build-asan && KESTRO_CRASH_KILLS=100 ctest -j "$jobs" --output-on-failure)

# Each benchmark in its small mode, in the build above (only the benchmarks' own targets are
# built): seconds each, and a benchmark that no longer runs fails here instead of rotting.
echo "== the benchmarks, small mode"
for bench in "bench-managed-files.sh --small build" "bench-backups.sh --small build" \
    "bench-response-memory.sh --small build" "bench-server-load.sh --small build" \
    "bench-fleet.sh --small spread build" "bench-fleet.sh --small outage build" \
    "bench-noop-once.sh --small build" "bench-signed-cycle.sh --small build" \
    "bench-stop-cost.sh --small build"; do
    echo "-- scripts/$bench"
    # shellcheck disable=SC2086
    BUILD_JOBS=$jobs sh scripts/$bench
done

echo "== fuzzing, short run"
sh scripts/fuzz.sh

echo "== soak, short run"
sh scripts/soak.sh --short

echo "== the Debian package: build, install, check, purge"
sh scripts/package-test.sh

echo "== the release: the portable binary, the RPM, both .debs and the repositories into dist/"
sh scripts/release.sh

echo "== the release again in a copy of the tree, signed: byte for byte, signatures, apt install and upgrade"
sh scripts/release-test.sh

echo "== the portable binary in an empty root (names from /etc/hosts and from DNS) and in a root of Debian 11's glibc"
sh scripts/portable-test.sh "" build

echo "== the RPM: rpmlint, install, upgrade, erase in a busybox root"
sh scripts/rpm-test.sh

echo "== the portable .deb: build, install, check, purge"
sh scripts/package-test.sh --portable
