#!/usr/bin/env bash
# Runs a Windows program of the build under wine: CTest's emulator for the Windows build.
#   WINEPREFIX     the prefix to use (default: build-windows/wineprefix, made on first use)
#   RQ4076_QT_WIN  the target Qt's prefix (its DLLs and plugins)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
export WINEPREFIX="${WINEPREFIX:-$here/build-windows/wineprefix}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
qt="${RQ4076_QT_WIN:-}"
[ -n "$qt" ] || qt="$(cat "$here/build-windows/qt-prefix" 2>/dev/null || true)"
runtime="$(dirname "$(x86_64-w64-mingw32-g++-posix -print-file-name=libstdc++-6.dll)")"
pthread="$(dirname "$(x86_64-w64-mingw32-g++-posix -print-file-name=libwinpthread-1.dll)")"
export WINEPATH="Z:${qt//\//\\}\\bin;Z:${runtime//\//\\};Z:${pthread//\//\\}"
export QT_PLUGIN_PATH="Z:${qt}/plugins"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
    mkdir -p "$WINEPREFIX"
    wineboot -i >/dev/null 2>&1 || true
    wineserver -w || true
fi
# A QtTest program's own output does not come through wine's pipes here: it writes a file that is
# printed afterwards.
if [[ "$(basename "$1")" == tst_*.exe ]]; then
    out="$(mktemp)"
    status=0
    wine "$@" -o "Z:$out,txt" || status=$?
    cat "$out"
    rm -f "$out"
    exit $status
fi
exec wine "$@"
