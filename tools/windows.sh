#!/usr/bin/env bash
# Windows from this Linux machine: the target Qt (built once, cached), the panel, the simulator and the
# tests cross-built with mingw-w64, the tests run under wine on a virtual display (with Windows-like
# fonts, and the scale test again with a second font set), the 32-bit export check, the zip for
# Windows users, smoke-started in a clean wine prefix, and the installer built from the zip's folder
# and tried in a clean prefix (install, run, upgrade, removal).
#   tools/windows.sh            all of it
#   tools/windows.sh build      only the Windows build (build-windows/)
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
what="${1:-all}"
build=build-windows
version="$(sed -n 's/^project(RQ4076_CONTROL VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
zipname="RQ4076_CONTROL-$version-win64"

stage_start=$(date +%s)
times=()
stage() {
    local now
    now=$(date +%s)
    if [ -n "${stage_name:-}" ]; then
        echo "-- $stage_name: $(( now - stage_start )) s"
        times+=("$(printf '%6d s  %s' $(( now - stage_start )) "$stage_name")")
    fi
    stage_name="$1"
    stage_start=$now
    echo "== Windows: $1"
}

tools/install-deps.sh --windows

stage "target Qt"
qt="$(tools/windows-qt.sh | tail -1)"
echo "Qt for Windows: $qt"

stage "build (x86_64-w64-mingw32, -Werror)"
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DCMAKE_PREFIX_PATH="$qt" \
    -DCMAKE_BUILD_TYPE=Release -DRQ4076_WERROR=ON >/dev/null
echo "$qt" >"$build/qt-prefix"
cmake --build "$build"
[ "$what" = build ] && exit 0

# A virtual display for the real "windows" platform plugin.
display=:$(( 90 + RANDOM % 100 ))
Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
cleanup() {
    WINEPREFIX="$root/$build/wineprefix" wineserver -k 2>/dev/null || true
    WINEPREFIX="$root/$build/smoke-prefix" wineserver -k 2>/dev/null || true
    WINEPREFIX="$root/$build/msi-prefix" wineserver -k 2>/dev/null || true
    kill "$xvfb" 2>/dev/null || true
}
trap cleanup EXIT
export DISPLAY="$display"

stage "tests under wine (Liberation Sans for the Windows faces)"
rm -rf "$build/wineprefix"
export WINEPREFIX="$root/$build/wineprefix"
tools/wine-run.sh cmd /c exit >/dev/null 2>&1 || true # makes the prefix
tools/wine-fonts.sh liberation
echo "Not run on Windows, with the reason:"
echo "    tst_winres: reads the .res through Linux's windres; tst_windows reads the linked .exe itself instead"
echo "    tst_usbtmc, tst_usbtmcpanel, test_pyvisa_usbtmc, test_udevrule: the usbtmc library is Linux's"
echo "    test_pyvisa: PyVISA is the Linux system's Python; it cannot load a Windows DLL"
echo "    tst_mainwindow's preloaded exit helper: no preloading on Windows; the real program gets WM_CLOSE"
(cd "$build" && ctest --output-on-failure --timeout 600)
wineserver -k || true

stage "scale test under wine with the second font set (DejaVu Sans)"
tools/wine-fonts.sh dejavu
(cd "$build" && ctest --output-on-failure --timeout 600 -R tst_scaling)
wineserver -k || true

stage "32-bit export tables"
cmake -S . -B build-windows-i686 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake \
    -DCMAKE_BUILD_TYPE=Release -DRQ4076_GUI=OFF -DRQ4076_WERROR=ON >/dev/null
cmake --build build-windows-i686
tools/check-exports.sh build-windows-i686

stage "zip"
tools/windows-zip.sh "$build" "$qt" "$zipname"

stage "zip smoke test in a clean prefix"
tools/windows-smoke.sh "$build" "$zipname"

stage "installer"
tools/windows-msi.sh "$build" "$zipname" "$version"

stage "installer test in a clean prefix"
tools/windows-msi-test.sh "$build" "$zipname" "$version"
stage "done"
echo "Windows stage times:"
printf '%s\n' "${times[@]}"
