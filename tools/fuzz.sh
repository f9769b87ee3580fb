#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each for a bounded time (seconds, default 20).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-20}"
tools/install-deps.sh clang libclang-rt-14-dev
CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRQ4076_FUZZ=ON -DRQ4076_TESTS=OFF
mapfile -t targets <build-fuzz/fuzz-targets.txt
cmake --build build-fuzz --target "${targets[@]}"
export QT_QPA_PLATFORM=offscreen
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp"
for target in "${targets[@]}"; do
    work="build-fuzz/corpus/$target"
    mkdir -p "$work"
    cp -n tests/fuzz/corpus/$target/* "$work/" 2>/dev/null || true
    echo "== $target"
    status=0
    "build-fuzz/tests/fuzz/$target" -max_total_time="$seconds" -print_final_stats=1 "$work" > "build-fuzz/$target.log" 2>&1 ||
        status=$?
    grep -E "stat::number_of_executed_units|ERROR|SUMMARY|Done" "build-fuzz/$target.log" || true
    if [ $status -ne 0 ]; then
        tail -40 "build-fuzz/$target.log"
        echo "$target found a fault"
        exit 1
    fi
done
