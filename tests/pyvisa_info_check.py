"""What `pyvisa-info` says of a VISA library of ours: it must describe it, not fail."""

import os
import subprocess
import tempfile


def pyvisa_info_describes(library):
    """Runs pyvisa-info with a private ~/.pyvisarc naming `library`; returns its output."""
    with tempfile.TemporaryDirectory() as home:
        with open(os.path.join(home, ".pyvisarc"), "w") as rc:
            rc.write("[Paths]\nVISA library: %s\n" % library)
        env = dict(os.environ, HOME=home)
        out = subprocess.run(["/usr/bin/pyvisa-info"], env=env, capture_output=True, text=True)
        return out.stdout + out.stderr
