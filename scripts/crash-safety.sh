#!/bin/sh
# Kills the agent with SIGKILL at random moments while it rewrites managed files, many times,
# and checks after every kill that each file holds one whole version with its mode kept
# (tests/crash_safety_test.cpp). The suite runs it with 300 kills; this runs KILLS (default
# 2000). Run as root: the test enters a private network namespace for its server.
#
#   scripts/crash-safety.sh [KILLS]
set -eu
cd "$(dirname "$0")/.."
kills=${1:-2000}
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target kestro_tests >/dev/null
KESTRO_CRASH_KILLS=$kills ./build/kestro_tests --gtest_filter='CrashSafety.*'
