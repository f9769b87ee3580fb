#!/usr/bin/env bash
# Builds everything with warnings as errors and runs every test.
#   tools/test.sh           Qt 5
#   tools/test.sh qt6       Qt 6
#   tools/test.sh asan      Qt 5 with the address and undefined-behaviour sanitizers
# Further arguments go to CMake (e.g. -DRQ4076_BENCH=ON also builds the benchmarks).
set -euo pipefail
cd "$(dirname "$0")/.."
flavour="${1:-qt5}"
shift || true
tools/install-deps.sh
qt6=OFF
sanitize=OFF
[ "$flavour" = qt6 ] && qt6=ON
[ "$flavour" = asan ] && sanitize=ON
cmake -S . -B "build-$flavour" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRQ4076_QT6=$qt6 -DRQ4076_WERROR=ON \
    -DRQ4076_TESTS=ON -DRQ4076_SANITIZE=$sanitize "$@"
cmake --build "build-$flavour"
cd "build-$flavour"
ctest --output-on-failure --timeout 600 --no-tests=error
