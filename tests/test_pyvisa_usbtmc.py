"""PyVISA drives a fake usbtmc switch through our usbtmc VISA library: list, open, *IDN?, switch, read back.

usage: test_pyvisa_usbtmc.py <librq4076usbtmc.so> <fakeusbtmc>
Exits 77 (skipped) when FUSE is not usable here, unless RQ4076_REQUIRE_FUSE is set.
"""

import os
import subprocess
import sys
import tempfile
import time

import pyvisa

library, fake = sys.argv[1], sys.argv[2]


def skip(reason):
    print("SKIP: the fake usbtmc device cannot run:", reason)
    sys.exit(1 if os.environ.get("RQ4076_REQUIRE_FUSE") else 77)


sys.path.insert(0, os.path.dirname(__file__))
from pyvisa_info_check import pyvisa_info_describes  # noqa: E402

info = pyvisa_info_describes(library)
assert "Vendor: RQ4076 control project" in info and "Could not get more info" not in info, info

try:
    os.close(os.open("/dev/fuse", os.O_RDWR))
except OSError as e:
    skip("/dev/fuse cannot be opened (%s)" % e.strerror)
if not os.path.exists(fake):
    skip("the fixture was not built (libfuse3-dev missing)")

with tempfile.TemporaryDirectory() as root:
    script = os.path.join(root, "script")
    with open(script, "w") as f:
        f.write("[usbtmc0]\nvendor = 1a2b\nproduct = 4076\nserial = SN0001\n"
                "idn = RQ Switches RQ4076-A SN0001 1.0\nposition = OFF\ntransfer = 6\n")
    proc = subprocess.Popen([fake, root, script])
    try:
        for _ in range(500):
            if os.path.exists(os.path.join(root, "dev", "log")):
                break
            time.sleep(0.01)
        os.environ["RQ4076_USBTMC_ROOT"] = root
        rm = pyvisa.ResourceManager(library)
        name = "USB0::0x1A2B::0x4076::SN0001::INSTR"
        assert rm.list_resources() == (name,), rm.list_resources()
        inst = rm.open_resource(name, write_termination="\n", read_termination="\n")
        inst.timeout = 1000
        assert inst.query("*IDN?") == "RQ Switches RQ4076-A SN0001 1.0"
        inst.write("SWITCH:STATE PORT2")
        assert inst.query("SWITCH:STATE?") == "PORT2"
        inst.close()
        rm.close()
        with open(os.path.join(root, "dev", "log")) as f:
            log = f.read()
        assert 'write usbtmc0 "SWITCH:STATE PORT2\\n"' in log, log
        assert "close usbtmc0" in log, log
        print("PyVISA listed, opened, queried and switched the fake usbtmc switch")
    finally:
        proc.terminate()
        proc.wait(10)
