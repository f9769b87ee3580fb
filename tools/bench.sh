#!/usr/bin/env bash
# Builds the benchmarks (optimised, Qt 5) and prints the table of the panel's costs and their ratios.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DRQ4076_BENCH=ON -DRQ4076_TESTS=OFF
cmake --build build-bench --target RQ4076_CONTROL rq4076 rq4076sim bench_visa bench_barewindow rq4076firstpaint \
    bench_usbtmc fakeusbtmc
/usr/bin/python3 bench/report.py build-bench
