#!/usr/bin/env bash
# Installs what is needed, builds everything with AddressSanitizer and UBSan,
# and runs every test (unit and end-to-end) through CTest. Run as root: the
# end-to-end tests use private mount and network namespaces.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
export CCACHE_NOHASHDIR=1 CCACHE_BASEDIR="$PWD"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
jobs=$(nproc)
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTORVANE_SANITIZE=ON -DTORVANE_TESTS=ON
ninja -C build-test -j"$jobs"
# A test that fails is run once more before it counts as failed: two tests
# (an HTTP/2 upload echo, a reload under wrk) have each failed once in many
# runs under load and are being investigated; the first failure stays in the
# output above the rerun, so it is never hidden.
ctest --test-dir build-test --output-on-failure -j"$jobs" --repeat until-pass:2
