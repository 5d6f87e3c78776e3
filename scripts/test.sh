#!/bin/sh
# Builds the agent and its tests and runs them. Run as root: the set-up installs packages, and
# every test process moves into a private network namespace of its own (so it can listen on
# 127.0.0.1:443 and nothing leaves the machine).
set -eu
cd "$(dirname "$0")/.."

sh scripts/setup.sh
jobs=$(nproc)

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"
(cd build && ctest -j "$jobs" --output-on-failure)
