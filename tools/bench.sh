#!/usr/bin/env bash
# Builds the benchmarks (optimised, Qt 5) and prints the table of the panel's costs and their ratios.
#   tools/bench.sh                          build-bench, full repetitions
#   tools/bench.sh --quick [BUILD_DIR]      every row once with few repetitions (CI: the report works;
#                                           its figures mean little), in BUILD_DIR if given (built with
#                                           -DRQ4076_BENCH=ON)
set -euo pipefail
cd "$(dirname "$0")/.."
quick=()
if [ "${1:-}" = --quick ]; then
    quick=(--quick)
    shift
fi
build="${1:-build-bench}"
tools/install-deps.sh
if [ "$build" = build-bench ]; then
    cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DRQ4076_BENCH=ON -DRQ4076_TESTS=OFF
fi
cmake --build "$build" --target RQ4076_CONTROL rq4076 rq4076sim bench_visa bench_barewindow rq4076firstpaint \
    bench_usbtmc fakeusbtmc bench_serve
/usr/bin/python3 bench/report.py "${quick[@]}" "$build"
