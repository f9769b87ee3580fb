#!/usr/bin/env bash
# Drives a running panel under wine as an operator would: a click on the first listed switch, then one
# on "RF 2". The controls are found where the panel itself reports them (the layout probe plugin
# loaded into it writes their places to the report file), and each step waits for what the panel
# has done, not for a time. Needs DISPLAY and xdotool.
#   tools/wine-drive.sh <probe report file> <simulator call log>
# The panel must have been started with the probe loaded:
#   source tools/wine-drive.sh; start_probed <build directory> <report file> <Windows command line>
set -euo pipefail

# Starts the Windows command line with the probe loaded into the panel it starts, in the background.
# wine passes no QT_* variable from Linux to Windows programs: a batch file sets them on the Windows
# side (a file, so that the command line's quotes reach cmd unchanged).
start_probed() {
    local batch="$1/probe-start.bat"
    printf 'set QT_QPA_GENERIC_PLUGINS=rq4076layoutprobe\r\nset QT_PLUGIN_PATH=%s\r\nset RQ4076_PROBE_REPORT=%s\r\n%s\r\n' \
        "Z:${1//\//\\}\\probeplugins" "Z:${2//\//\\}" "$3" >"$batch"
    wine cmd /c "Z:${batch//\//\\}" >/dev/null 2>&1 &
}

# Waits up to 60 s for a line of the report matching the pattern; prints it.
await_report() {
    local report="$1" pattern="$2" line
    for _ in $(seq 1 600); do
        line="$(grep -E "$pattern" "$report" 2>/dev/null | head -1 || true)"
        [ -n "$line" ] && { echo "$line"; return 0; }
        sleep 0.1
    done
    echo "the panel never reported: $pattern" >&2
    return 1
}

drive() {
    local report="$1" log="$2" at
    at="$(await_report "$report" '^row lwDevicesList 0 ')" || return 1
    # shellcheck disable=SC2086
    set -- $at
    xdotool mousemove "$4" "$5" click 1
    await_report "$report" '^widget rbPort2 QRadioButton( -?[0-9]+){6} 1 ' >/dev/null || return 1
    at="$(await_report "$report" '^click rbPort2 ')" || return 1
    # shellcheck disable=SC2086
    set -- $at
    xdotool mousemove "$3" "$4" click 1
    for _ in $(seq 1 300); do
        grep -q 'viWrite .*"SWITCH:STATE PORT2\\n"' "$log" 2>/dev/null && return 0
        sleep 0.1
    done
    echo "the click on RF 2 sent nothing" >&2
    return 1
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    drive "$1" "$2"
fi
