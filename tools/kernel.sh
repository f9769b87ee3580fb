#!/usr/bin/env bash
# The real usbtmc driver: Debian's own kernel booted under QEMU (software emulation), a USB device of our
# own on the gadget side of dummy_hcd, and our library, the panel, udev and PyVISA run against the
# kernel's /dev/usbtmc0. The guest sees this machine's files over 9p (what it writes there stays in its
# memory) and writes its results to a shared folder. Prints each step's time; fails when any case in the guest fails.
#   tools/kernel.sh            builds what the guest runs (build-qt5), then boots it
#   RQ4076_CACHE               where the unpacked kernel is kept (default: ~/.cache/rq4076)
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
home="${HOME:-$(getent passwd "$(id -un)" | cut -d: -f6)}"
cache="${RQ4076_CACHE:-${XDG_CACHE_HOME:-$home/.cache}/rq4076}"
build="$root/build-qt5"
start=$(date +%s)
mark() { echo "-- kernel stage: $1 at $(( $(date +%s) - start )) s"; }

tools/install-deps.sh

if [ ! -f "$build/build.ninja" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRQ4076_WERROR=ON >/dev/null
fi
cmake --build "$build" --target rq4076usbtmc RQ4076_CONTROL rq4076usbtmcgadget tst_kernelusbtmc rq4076kernelpanel \
    rq4076kernelbench rq4076
mark "built"

# Debian's kernel package, the candidate of linux-image-amd64: unpacked, never installed.
package="$(apt-cache depends linux-image-amd64 | sed -n 's/^ *Depends: //p' | head -1)"
version="$(apt-cache policy "$package" | sed -n 's/^ *Candidate: //p')"
kernel="$cache/kernel-$package-$version"
if [ ! -f "$kernel/.complete" ]; then
    rm -rf "$kernel"
    mkdir -p "$kernel"
    (cd "$kernel" && apt-get download "$package" 2>&1 | grep -v "^W: Download is performed unsandboxed" || true)
    dpkg-deb -x "$kernel"/*.deb "$kernel/tree"
    rm -f "$kernel"/*.deb
    depmod -b "$kernel/tree" "$(ls "$kernel/tree/lib/modules")"
    touch "$kernel/.complete"
    # Earlier kernels' trees are not needed again.
    find "$cache" -mindepth 1 -maxdepth 1 -name 'kernel-*' ! -path "$kernel" -exec rm -rf {} +
    mark "kernel $package $version downloaded and unpacked"
fi
release="$(ls "$kernel/tree/lib/modules")"

# The initramfs: busybox and the modules that reach the host's files; the rest loads from there.
work="$build/kernel"
rm -rf "$work/initramfs" "$work/out"
mkdir -p "$work/initramfs/bin" "$work/initramfs/modules" "$work/out"
cp /bin/busybox "$work/initramfs/bin/busybox"
for m in 9p 9pnet_virtio virtio_pci overlay; do
    modprobe -d "$kernel/tree" -S "$release" --show-depends "$m" | awk '{print $2}'
done | awk '!seen[$0]++' | while read -r ko; do
    cp "$ko" "$work/initramfs/modules/"
    basename "$ko" >>"$work/initramfs/modules/order"
done
cp tests/kernel/init "$work/initramfs/init"
chmod +x "$work/initramfs/init"
(cd "$work/initramfs" && find . | cpio -o -H newc --quiet | gzip -1 >"$work/initramfs.gz")
mark "initramfs made"

# The guest runs tests/kernel/guest.sh as root on a view of this machine (its writes stay in the guest).
# It finds the paths it needs in the results folder: a path may hold spaces, which the kernel's command
# line would split, and QEMU's options take a comma only doubled.
printf '%s\n' "$root/tests/kernel/guest.sh" "$build" "$kernel/tree" >"$work/out/paths"
status=0
timeout 600 qemu-system-x86_64 -accel tcg -m 2048 -smp 2 -nographic -nic none -no-reboot \
    -kernel "$kernel/tree/boot/vmlinuz-$release" -initrd "$work/initramfs.gz" \
    -append "console=ttyS0 quiet panic=-1" \
    -virtfs local,path=/,mount_tag=host,security_model=none,readonly=on,multidevs=remap \
    -virtfs "local,path=${work//,/,,}/out,mount_tag=out,security_model=none" \
    </dev/null | tee "$work/console.log" | sed -u 's/^/guest: /' || status=$?
mark "guest done"
if [ "$status" -eq 124 ]; then
    echo "QEMU did not finish within 600 s; the guest's console: $work/console.log (results: $work/out)" >&2
    exit 1
fi
if ! grep -qx "rq4076-kernel-stage: passed" "$work/out/result" 2>/dev/null; then
    echo "The kernel stage failed (status $status; console: $work/console.log; results: $work/out)" >&2
    exit 1
fi
echo "The kernel stage passed in $(( $(date +%s) - start )) s"
