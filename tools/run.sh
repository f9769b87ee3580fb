#!/usr/bin/env bash
# Builds the panel and starts it on the simulated switches.
#   tools/run.sh            Qt 5
#   tools/run.sh qt6        Qt 6
# RQ4076_SIM_CONFIG may name a file that describes the simulated instruments (see README).
set -euo pipefail
cd "$(dirname "$0")/.."
flavour="${1:-qt5}"
tools/install-deps.sh
qt6=OFF
[ "$flavour" = qt6 ] && qt6=ON
cmake -S . -B "build-$flavour" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRQ4076_QT6=$qt6
cmake --build "build-$flavour" --target RQ4076_CONTROL rq4076sim
export RQ4076_VISA_LIBRARY="$PWD/build-$flavour/sim/librq4076sim.so"
exec "build-$flavour/RQ4076_CONTROL"
