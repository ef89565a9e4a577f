#!/usr/bin/env python3
"""Installs the build into a fresh prefix and checks the installed layout."""
import os
import shutil
import subprocess
import sys
import tempfile

build_dir = sys.argv[1]
prefix = tempfile.mkdtemp(prefix="zyn-install-")
try:
    subprocess.run(["cmake", "--install", build_dir, "--prefix", prefix], check=True, stdout=subprocess.DEVNULL)
    expected = ["lib64/libpyl8zyns_64.so", "include/pylzyns/pylzyns.h", "include/pylzyns/pylzyns_api.h",
                "include/pylzyns/pylzyns_util.h", "lib64/pkgconfig/pylzyns.pc"]
    expected += [p for p in ("lib64/N/zyn/zynlib/libzynlib085.so", "lib64/C/zyn/zynlib/libzynlib084.so")
                 if os.path.exists(os.path.join(build_dir, p))]
    missing = [p for p in expected if not os.path.exists(os.path.join(prefix, p))]
    pc = open(os.path.join(prefix, "lib64/pkgconfig/pylzyns.pc")).read()
    problems = ["missing " + p for p in missing]
    if "prefix=${pcfiledir}/../.." not in pc or "-lpyl8zyns_64" not in pc:
        problems.append("pkg-config file does not name the prefix and the library")
    for p in problems:
        print(p)
    print("%d installed files checked, %d problems" % (len(expected), len(problems)))
    sys.exit(1 if problems else 0)
finally:
    shutil.rmtree(prefix)
