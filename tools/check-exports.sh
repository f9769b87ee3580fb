#!/usr/bin/env bash
# Checks that the 32-bit Windows simulator DLL exports VISA's plain names ("viOpen", not "viOpen@20"),
# as every VISA DLL does, and that the 32-bit loader (in visaprobe.exe) asks for exactly those names
# at run time and imports no VISA DLL by itself.
#   tools/check-exports.sh <i686 build directory>
set -euo pipefail
cd "$(dirname "$0")/.."
dll="$1/sim/librq4076sim.dll"
exports="$(i686-w64-mingw32-objdump -p "$dll" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | awk 'NF >= 2 {print $NF}')"
status=0
for name in $(sed -n 's/^    \([A-Za-z_]*\)$/\1/p' sim/rq4076sim.def); do
    if ! grep -qx "$name" <<<"$exports"; then
        echo "missing or decorated export: $name"
        status=1
    fi
done
if grep -q "@" <<<"$exports"; then
    echo "decorated exports:" $(grep "@" <<<"$exports")
    status=1
fi
# The names the loader resolves are exactly these.
for name in $(grep -o 'resolve(h, "vi[A-Za-z]*"' instrument/VisaLibrary.cpp | grep -o 'vi[A-Za-z]*'); do
    grep -qx "$name" <<<"$exports" || { echo "the loader asks for $name, which is not exported"; status=1; }
done
probe="$1/visaprobe.exe"
if i686-w64-mingw32-objdump -p "$probe" | grep -i "DLL Name:.*visa" >/dev/null; then
    echo "the loader imports a VISA DLL statically"
    status=1
fi
texts="$(strings -a "$probe")"
for name in $(grep -o 'resolve(h, "vi[A-Za-z]*"' instrument/VisaLibrary.cpp | grep -o 'vi[A-Za-z]*'); do
    grep -qx "$name" <<<"$texts" || { echo "the i686 loader does not ask for $name"; status=1; }
done
imports="$(i686-w64-mingw32-objdump -p "$probe")"
grep -q "GetProcAddress" <<<"$imports" || { echo "the i686 loader resolves nothing"; status=1; }
[ $status -eq 0 ] && echo "i686 loader ($probe) resolves the plain names at run time"
[ $status -eq 0 ] && echo "i686 $dll: $(wc -l <<<"$exports") plain exports, none decorated"
exit $status
