#!/bin/bash
# Runs in the guest of tools/kernel.sh, as root, on a view of the host whose changes stay in memory:
# loads the USB modules from the unpacked kernel package, makes the simulated switch a USB device
# (configfs gadget on dummy_hcd, FunctionFS), starts udevd, and runs every case against /dev/usbtmc0.
# Writes each case's output and, when all passed, "rq4076-kernel-stage: passed" to <out>/result.
#   guest.sh <out> <build> <kernel tree>
set -uo pipefail
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/tmp LANG=C.UTF-8
out="$1" build="$2" kernel="$3"
source="$(cd "$(dirname "$0")/../.." && pwd)"
failed=0
uptime() { cut -d' ' -f1 /proc/uptime; }
step() { echo "== $1 (guest uptime $(uptime) s)"; }
# One case: its output kept in <out>/<name>.log, its verdict on the console.
run() {
    local name="$1" t0 t1
    shift
    t0=$(date +%s%N)
    "$@" >"$out/$name.log" 2>&1
    local rc=$?
    t1=$(date +%s%N)
    if [ $rc -eq 0 ]; then
        echo "PASS $name ($(( (t1 - t0) / 1000000 )) ms)"
    else
        echo "FAIL $name (status $rc), its output:"
        sed 's/^/    /' "$out/$name.log"
        failed=1
    fi
}

step "modules"
modprobe -d "$kernel" -a usbtmc dummy_hcd libcomposite usb_f_fs || exit 1

step "the switch as a USB device"
mount -t configfs none /sys/kernel/config
g=/sys/kernel/config/usb_gadget/rq4076
mkdir -p $g/strings/0x409 $g/configs/c.1/strings/0x409 $g/functions/ffs.usbtmc
echo 0x1a2b >$g/idVendor
echo 0x4076 >$g/idProduct
echo SN0001 >$g/strings/0x409/serialnumber
echo "RQ Switches" >$g/strings/0x409/manufacturer
echo "RQ4076" >$g/strings/0x409/product
echo 100 >$g/configs/c.1/MaxPower
ln -s $g/functions/ffs.usbtmc $g/configs/c.1/
mkdir -p /run/ffs
mount -t functionfs usbtmc /run/ffs
# What the cases tell the device goes through `rq4076usbtmcgadget tell`, which waits for its acknowledgement.
export RQ4076_GADGET="$build/kernel/rq4076usbtmcgadget"
export RQ4076_GADGET_FIFO=/run/rq4076-gadget.fifo RQ4076_GADGET_LOG="$out/device.log"
mkfifo -m 0600 $RQ4076_GADGET_FIFO
: >"$RQ4076_GADGET_LOG"
"$RQ4076_GADGET" /run/ffs $g $RQ4076_GADGET_FIFO "$RQ4076_GADGET_LOG" >/run/gadget.out 2>&1 &
for _ in $(seq 100); do grep -q ready /run/gadget.out && break; sleep 0.05; done
echo dummy_udc.0 >$g/UDC
for _ in $(seq 100); do [ -e /dev/usbtmc0 ] && break; sleep 0.05; done
ls -l /dev/usbtmc0 || { cat /run/gadget.out; dmesg | tail -20; exit 1; }

step "the library"
run tst_kernelusbtmc "$build/kernel/tst_kernelusbtmc"

step "benchmark rows"
run bench "$build/kernel/rq4076kernelbench"
cat "$out/bench.log"

step "udevd"
mkdir -p /run/udev/rules.d
cp "$source/packaging/udev/70-rq4076-usbtmc.rules" /run/udev/rules.d/
/lib/systemd/systemd-udevd --daemon
udevadm trigger --action=add
udevadm settle --timeout=20
run udev_rule bash -c 'udevadm info /dev/usbtmc0; udevadm info /dev/usbtmc0 | grep -q "^E: TAGS=.*:uaccess:"'

step "the panel"
mark=$(wc -l <"$RQ4076_GADGET_LOG")
# LD_PRELOAD splits at spaces: the driver is preloaded from a path without any.
ln -sf "$build/kernel/librq4076kernelpanel.so" /run/librq4076kernelpanel.so
run panel timeout 300 env QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR=/tmp LD_PRELOAD=/run/librq4076kernelpanel.so \
    RQ4076_VISA_LIBRARY="$build/librq4076usbtmc.so" "$build/RQ4076_CONTROL"
grep "^kernelpanel:" "$out/panel.log"

step "the device's log"
run device_log python3 "$source/tests/kernel/guestchecks.py" panel "$RQ4076_GADGET_LOG" "$mark"

step "PyVISA"
run pyvisa python3 "$source/tests/kernel/guestchecks.py" pyvisa "$build/librq4076usbtmc.so"

step "two processes on one node"
run two_processes python3 "$source/tests/kernel/guestchecks.py" two "$build/librq4076usbtmc.so" "$RQ4076_GADGET_LOG"
cat "$out/two_processes.log"

step "the test device: a bad header, an empty reply"
run test_device python3 "$source/tests/kernel/guestchecks.py" device "$build/librq4076usbtmc.so"
cat "$out/test_device.log"

step "the panel open and a PyVISA script on one node"
mark=$(wc -l <"$RQ4076_GADGET_LOG")
env QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR=/tmp RQ4076_VISA_LIBRARY="$build/librq4076usbtmc.so" \
    "$build/RQ4076_CONTROL" >"$out/panel_open.log" 2>&1 &
panel=$!
run beside_panel python3 "$source/tests/kernel/guestchecks.py" beside-panel "$build/librq4076usbtmc.so" \
    "$RQ4076_GADGET_LOG" "$mark" $panel
cat "$out/beside_panel.log"
kill $panel
wait $panel 2>/dev/null

step "rq4076 serve, reached by pyvisa-py over loopback"
ip link set lo up
run serve python3 "$source/tests/kernel/guestchecks.py" serve "$build/rq4076" "$build/librq4076usbtmc.so" \
    "$RQ4076_GADGET_LOG"
cat "$out/serve.log"

step "done"
if [ $failed -eq 0 ]; then
    echo "rq4076-kernel-stage: passed" >"$out/result"
else
    echo "rq4076-kernel-stage: failed" >"$out/result"
fi
