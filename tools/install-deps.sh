#!/usr/bin/env bash
# Installs the Debian packages the panel, its simulator and its tests need, when they are missing.
set -euo pipefail

packages=(
    cmake ninja-build g++ pkg-config
    qtbase5-dev qt6-base-dev qt6-base-dev-tools libgl-dev
    libudev-dev
    fonts-dejavu-core
    python3 python3-pyvisa
    binutils-mingw-w64-x86-64
    libbenchmark-dev
    "$@"
)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "Installing: ${missing[*]}"
$sudo apt-get update -q
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
