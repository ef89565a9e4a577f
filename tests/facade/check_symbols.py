#!/usr/bin/env python3
"""Checks the dynamic symbol table of the built library: every defined symbol
carries the version ZYNSTUB, and the names are exactly the catalogue's exported
functions plus the hand-written exports listed in exports.txt."""
import os
import subprocess
import sys

lib, catalogue, exports = sys.argv[1:4]
out = subprocess.run(["readelf", "--dyn-syms", "-W", lib], check=True, capture_output=True, text=True).stdout
defined = {}
for line in out.splitlines():
    f = line.split()
    if len(f) < 8 or not f[0].rstrip(":").isdigit() or f[6] == "UND":
        continue
    name = f[7]
    if f[3] == "SECTION" or f[3] == "FILE":
        continue
    base, _, version = name.partition("@")
    defined[base] = version.lstrip("@")

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import gen_catalogue  # noqa: E402

expected = {"ZYN_" + r.name for r in gen_catalogue.exported(gen_catalogue.read_catalogue(catalogue))}
expected |= {l.strip() for l in open(exports) if l.strip() and not l.startswith("#")}
expected.add("ZYNSTUB")

errors = []
for name, version in sorted(defined.items()):
    if name != "ZYNSTUB" and version != "ZYNSTUB":
        errors.append("%s has version '%s', not ZYNSTUB" % (name, version))
for name in sorted(set(defined) - expected):
    errors.append("exported but not intended: " + name)
for name in sorted(expected - set(defined)):
    errors.append("intended but not exported: " + name)
for e in errors:
    print(e)
print("%d symbols checked, %d problems" % (len(defined), len(errors)))
sys.exit(1 if errors else 0)
