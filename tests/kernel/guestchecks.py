"""Checks run in the guest of tools/kernel.sh, against the switch as a USB device on the real usbtmc driver.

usage: guestchecks.py panel <device log> <first line>   what the device saw while the panel ran
       guestchecks.py pyvisa <librq4076usbtmc.so>        PyVISA through our library
       guestchecks.py two <librq4076usbtmc.so> <device log>
                                                         two processes with one node open
       guestchecks.py device <librq4076usbtmc.so>
                                                         the test device survives what it is sent and told
       guestchecks.py beside-panel <librq4076usbtmc.so> <device log> <first line> <panel pid>
                                                         a script while the panel holds the switch open
       guestchecks.py serve <rq4076> <librq4076usbtmc.so> <device log>
                                                         `rq4076 serve` reached by pyvisa-py on loopback,
                                                         through an unplug and a replug
The device's control fifo is named by RQ4076_GADGET_FIFO, its program by RQ4076_GADGET.
"""

import ctypes
import fcntl
import os
import statistics
import struct
import subprocess
import sys
import time

NAME = "USB0::0x1A2B::0x4076::SN0001::INSTR"
IDN = "RQ Switches RQ4076-A SN0001 1.0"
PULSE_MS = 50
USBTMC_IOCTL_WRITE = 0xC0145B0D


def tell_device(line):
    """Tells the device a behaviour; returns once it is in force (the device acknowledged it)."""
    subprocess.run([os.environ["RQ4076_GADGET"], "tell", line], check=True, timeout=30)


def log_lines(log_path, first):
    with open(log_path) as f:
        return [line.rstrip("\n").split(" ", 1)[1] for line in f.readlines()[int(first):]]


def wait_for_log(log_path, first, what):
    until = time.monotonic() + 20
    while what not in log_lines(log_path, first):
        assert time.monotonic() < until, "the device never logged %r" % what
        time.sleep(0.01)


def open_switch(rm):
    """The switch through PyVISA, with its line endings and a 2 s time-out."""
    inst = rm.open_resource(NAME, write_termination="\n", read_termination="\n")
    inst.timeout = 2000
    return inst


def panel(log_path, first):
    with open(log_path) as f:
        lines = [line.rstrip("\n").split(" ", 1) for line in f.readlines()[int(first):]]
    events = [(int(ms), what) for ms, what in lines]
    commands = [(ms, what[len("command "):]) for ms, what in events if what.startswith("command ")]
    print("commands the device saw:", [c for _, c in commands])
    wanted = ["*IDN?", "SWITCH:STATE?", "SWITCH:STATE PORT2", "SWITCH:STATE:PULSE %d" % PULSE_MS,
              "SWITCH:STATE:PULSE START", "SWITCH:STATE:PULSE STOP"]
    at = 0
    for _, c in commands:
        if at < len(wanted) and c == wanted[at]:
            at += 1
    assert at == len(wanted), "not in this order: %s" % wanted[at:]
    times = {c: ms for ms, c in commands}
    port2 = [ms for ms, what in events if what == "position PORT2"]
    assert port2 and port2[0] >= times["SWITCH:STATE PORT2"], "the model did not move to PORT2"
    flips = [ms for ms, what in events
             if what.startswith("position ") and times["SWITCH:STATE:PULSE START"] <= ms
             <= times["SWITCH:STATE:PULSE STOP"]]
    gaps = [b - a for a, b in zip(flips, flips[1:])]
    print("pulse mode: %d flips, median period %s ms (asked %d)" %
          (len(flips), statistics.median(gaps) if gaps else "-", PULSE_MS))
    assert len(gaps) >= 5, "the model did not flip in pulse mode"
    assert 0.7 * PULSE_MS <= statistics.median(gaps) <= 1.5 * PULSE_MS, gaps


def pyvisa_case(library):
    import pyvisa
    rm = pyvisa.ResourceManager(library)
    assert NAME in rm.list_resources(), rm.list_resources()
    inst = open_switch(rm)
    assert inst.query("*IDN?") == IDN
    inst.write("SWITCH:STATE PORT1")
    assert inst.query("SWITCH:STATE?") == "PORT1"
    inst.write("SWITCH:STATE PORT2")
    assert inst.query("SWITCH:STATE?") == "PORT2"
    print("listed, *IDN?, set PORT2 and read it back")
    tell_device("late 400")
    inst.timeout = 200
    try:
        inst.query("*IDN?")
        raise AssertionError("no time-out")
    except pyvisa.errors.VisaIOError as e:
        assert e.error_code == pyvisa.constants.StatusCode.error_timeout, e
    time.sleep(0.5)
    inst.timeout = 2000
    assert inst.query("SWITCH:STATE?") == "PORT2"
    print("a late reply timed out, and the next query got its own reply")
    inst.write("SWITCH:STATE PORT1")
    inst.close()
    rm.close()


def two(library, log_path):
    """A second process queries the node while this one holds it open between a query and its read."""
    import pyvisa
    rm = pyvisa.ResourceManager(library)
    inst = open_switch(rm)
    with open(log_path) as f:
        first = len(f.readlines())
    inst.write("*IDN?")
    # The device has queued this process's reply before the other process asks.
    wait_for_log(log_path, first, "command *IDN?")
    other = subprocess.run([sys.executable, "-c", """
import pyvisa, sys
inst = pyvisa.ResourceManager(sys.argv[1]).open_resource(sys.argv[2], write_termination="\\n",
                                                          read_termination="\\n")
inst.timeout = 2000
print(inst.query("SWITCH:STATE?"))
""", library, NAME], capture_output=True, text=True, timeout=30)
    try:
        mine = inst.read()
    except pyvisa.errors.VisaIOError as e:
        mine = str(e)
    print("this process asked *IDN? and read %r; the other asked SWITCH:STATE? and read %r (%s)"
          % (mine, other.stdout.strip(), other.stderr.strip()[-200:]))
    # The device answers in the order it was asked: each process took the other's reply.
    assert other.returncode == 0 and other.stdout.strip() == IDN, other
    assert mine == "PORT1", mine
    inst.close()

    # With VI_EXCLUSIVE_LOCK, a second exclusive open elsewhere is refused while the first is open.
    inst = rm.open_resource(NAME, access_mode=pyvisa.constants.AccessModes.exclusive_lock)
    other = subprocess.run([sys.executable, "-c", """
import pyvisa, sys
try:
    pyvisa.ResourceManager(sys.argv[1]).open_resource(
        sys.argv[2], access_mode=pyvisa.constants.AccessModes.exclusive_lock, open_timeout=0)
    print("opened")
except pyvisa.errors.VisaIOError as e:
    print(e.abbreviation)
""", library, NAME], capture_output=True, text=True, timeout=30)
    print("one process holds an exclusive lock; another's exclusive open gives %s" % other.stdout.strip())
    assert other.stdout.strip() == "VI_ERROR_RSRC_LOCKED", other
    inst.close()
    rm.close()


def raw_generic_write(fd, data):
    """USBTMC_IOCTL_WRITE: bytes sent on bulk-OUT as they are, header included."""
    buf = ctypes.create_string_buffer(data, len(data))
    message = bytearray(struct.pack("<IIIQ", len(data), 0, 0, ctypes.addressof(buf)))
    fcntl.ioctl(fd, USBTMC_IOCTL_WRITE, message)


def in_step(rm):
    inst = open_switch(rm)
    assert inst.query("*IDN?") == IDN
    inst.close()


def huge_header(rm, fd):
    # DEV_DEP_MSG_OUT, bTag 1, a size of 2^32 - 1, EOM
    raw_generic_write(fd, struct.pack("<BBBxIBxxx", 1, 1, 0xFE, 0xFFFFFFFF, 1))
    in_step(rm)
    print("a message header announcing 4 GiB is refused; the device goes on")


def empty_reply(rm, fd):
    tell_device("long 0")
    os.write(fd, b"*IDN?\n")
    assert os.read(fd, 100) == b""
    in_step(rm)
    print("an empty reply, then the next query's own")


def device(library):
    """The test device itself: after each case, the next query gets its own reply."""
    import pyvisa
    rm = pyvisa.ResourceManager(library)
    fd = os.open("/dev/usbtmc0", os.O_RDWR)
    for case in (huge_header, empty_reply):
        tell_device("reset")
        case(rm, fd)
    os.close(fd)
    rm.close()


def beside_panel(library, log_path, first, pid):
    """A PyVISA script on the node while the panel, started on its own, holds the switch open."""
    import pyvisa

    def commands():
        with open(log_path) as f:
            return [line.rstrip("\n").split(" ", 1)[1][len("command "):]
                    for line in f.readlines()[int(first):] if " command " in line]

    until = time.monotonic() + 20
    while "SWITCH:STATE?" not in commands():
        assert time.monotonic() < until, "the panel did not open the switch: %s" % commands()
        time.sleep(0.1)
    opened = len(commands())
    print("the panel opened the switch:", commands())
    rm = pyvisa.ResourceManager(library)
    inst = open_switch(rm)
    assert inst.query("*IDN?") == IDN
    inst.write("SWITCH:STATE PORT2")
    assert inst.query("SWITCH:STATE?") == "PORT2"
    inst.write("SWITCH:STATE PORT1")
    inst.close()
    print("the script's queries got their own replies while the panel's session stayed open")
    # The panel's session takes no lock, so an exclusive open beside it succeeds.
    inst = rm.open_resource(NAME, access_mode=pyvisa.constants.AccessModes.exclusive_lock)
    inst.close()
    rm.close()
    print("an exclusive open beside the panel's session succeeds (the panel takes no lock)")
    assert commands()[opened:] == ["*IDN?", "SWITCH:STATE PORT2", "SWITCH:STATE?", "SWITCH:STATE PORT1"], \
        commands()[opened:]
    os.kill(int(pid), 0)
    print("the panel sent nothing meanwhile and is still running; it shows the switch as it last read it")


def serve(command, library, log_path):
    """The LAN server on the real driver, reached in this guest over loopback by pyvisa-py (VXI-11
    through the server's own portmapper on 111, and the raw socket)."""
    import pyvisa
    server = subprocess.Popen([command, "serve"], env=dict(os.environ, RQ4076_VISA_LIBRARY=library),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        line = server.stdout.readline()
        assert line.startswith(IDN + "\t") and "TCPIP::127.0.0.1::inst0::INSTR" in line, line
        rm = pyvisa.ResourceManager("@py")
        vxi = rm.open_resource("TCPIP::127.0.0.1::inst0::INSTR", write_termination="\n", read_termination="\n")
        raw = rm.open_resource("TCPIP::127.0.0.1::5025::SOCKET", write_termination="\n", read_termination="\n")
        for inst in (vxi, raw):
            inst.timeout = 2000
        first = len(log_lines(log_path, 0))
        assert vxi.query("*IDN?") == IDN
        vxi.write("SWITCH:STATE PORT2")
        assert raw.query("SWITCH:STATE?") == "PORT2"
        assert raw.query("*IDN?") == IDN
        assert "command SWITCH:STATE PORT2" in log_lines(log_path, first)
        print("VXI-11 inst0 and raw 5025: *IDN?, set PORT2 and read back; the device saw the setting")

        tell_device("unplug")
        start = time.monotonic()
        try:
            vxi.query("*IDN?")
            raise AssertionError("a query reached an unplugged switch")
        except pyvisa.errors.VisaIOError as e:
            assert e.error_code == pyvisa.constants.StatusCode.error_io, e
        failed = time.monotonic() - start
        try:
            reply = raw.query("*IDN?")
            raise AssertionError("the raw connection answered %r while unplugged" % reply)
        except (pyvisa.errors.VisaIOError, ConnectionError):
            pass
        print("unplugged: VXI-11 failed with VI_ERROR_IO after %.2f s, and the raw query failed" % failed)

        tell_device("plug")
        start = time.monotonic()
        while True:
            try:
                if vxi.query("*IDN?") == IDN:
                    break
            except pyvisa.errors.VisaIOError:
                pass
            assert time.monotonic() - start < 20, "not served again after the replug"
            time.sleep(0.1)
        print("plugged back in: inst0 answered again after %.2f s" % (time.monotonic() - start))
        raw = rm.open_resource("TCPIP::127.0.0.1::5025::SOCKET", write_termination="\n", read_termination="\n")
        raw.timeout = 2000
        assert raw.query("*IDN?") == IDN
        vxi.write("SWITCH:STATE PORT1")
        assert raw.query("SWITCH:STATE?") == "PORT1"
        print("and the raw port, on a new connection; set PORT1 and read back")
        vxi.close()
        raw.close()
        rm.close()
    finally:
        server.terminate()
        _, err = server.communicate(timeout=20)
        sys.stderr.write(err)
    assert server.returncode == 0, server.returncode


if __name__ == "__main__":
    what = sys.argv[1]
    if what == "serve":
        serve(sys.argv[2], sys.argv[3], sys.argv[4])
    elif what == "panel":
        panel(sys.argv[2], sys.argv[3])
    elif what == "beside-panel":
        beside_panel(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5])
    elif what == "pyvisa":
        pyvisa_case(sys.argv[2])
    elif what == "device":
        device(sys.argv[2])
    else:
        two(sys.argv[2], sys.argv[3])
