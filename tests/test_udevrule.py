"""The udev rule that gives the user at the seat, and the rq4076 group, access to usbtmc nodes.

Checked with `udevadm verify` where this udev has it; the rule's own terms are checked by parsing.
usage: test_udevrule.py <rules file>
"""

import os
import re
import shutil
import subprocess
import sys

path = sys.argv[1]
name = os.path.basename(path)

# "uaccess" is applied by 73-seat-late.rules: a rule that tags must sort before it.
assert name.endswith(".rules") and name < "73-seat-late.rules", name

rules = []
for line in open(path, encoding="utf-8"):
    line = line.strip()
    if not line or line.startswith("#"):
        continue
    terms = {}
    for term in re.split(r",\s*", line):
        m = re.fullmatch(r'([A-Z]+)(==|\+=|=)"([^"]*)"', term)
        assert m, "not a udev term: %r" % term
        terms[(m.group(1), m.group(2))] = m.group(3)
    rules.append(terms)

assert len(rules) == 1, rules
rule = rules[0]
assert rule[("SUBSYSTEM", "==")] == "usbmisc", rule
assert rule[("KERNEL", "==")] == "usbtmc[0-9]*", rule
assert rule[("TAG", "+=")] == "uaccess", rule
# The service has no seat: it reaches the nodes through its group. Nobody else does.
assert rule[("GROUP", "=")] == "rq4076", rule
mode = int(rule[("MODE", "=")], 8)
assert mode & 0o007 == 0, "no access for others: the seat's user and the group only"
assert mode & 0o060 == 0o060, "the group reads and writes"

udevadm = shutil.which("udevadm")
if udevadm:
    verify = subprocess.run([udevadm, "verify", path], capture_output=True, text=True)
    if "Unknown command" in verify.stderr or "unrecognized" in verify.stderr.lower():
        print("udevadm here has no 'verify' (systemd < 254): checked by parsing only")
    else:
        print(verify.stdout + verify.stderr)
        assert verify.returncode == 0, "udevadm verify failed"
else:
    print("udevadm not installed: checked by parsing only")
print("udev rule ok:", path)
