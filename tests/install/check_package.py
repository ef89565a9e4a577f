#!/usr/bin/python3
"""Builds the Debian package with CPack into a scratch folder and checks what
it would install: the library and its modules below the default prefix, the
loader entry for that library folder, the p11-kit registration naming the
installed library, and ldconfig run by the maintainer scripts.

Usage: check_package.py <build directory>
"""

import glob
import os
import shutil
import subprocess
import sys
import tempfile

PREFIX = "/usr/local/tov/pyl8_64"
LIBRARY = PREFIX + "/lib64/libpyl8zyns_64.so"
EXPECTED_FILES = {
    "etc/ld.so.conf.d/pyl8zyns_64.conf": PREFIX + "/lib64\n",
    "usr/share/p11-kit/modules/pyl8zyns_64.module": "module: %s\n" % LIBRARY,
    PREFIX[1:] + "/share/p11-kit/modules/pyl8zyns_64.module": "module: %s\n" % LIBRARY,
}
EXPECTED_BINARIES = [LIBRARY, PREFIX + "/lib64/N/zyn/zynlib/libzynlib085.so",
                     PREFIX + "/lib64/C/zyn/zynlib/libzynlib084.so", PREFIX + "/bin/zyn-token",
                     PREFIX + "/share/man/man1/zyn-token.1"]


def main():
    if not shutil.which("cpack") or not shutil.which("dpkg-deb"):
        print("SKIPPED: cpack or dpkg-deb is missing (Debian packages cmake, dpkg)")
        return 77
    build = os.path.abspath(sys.argv[1])
    scratch = tempfile.mkdtemp(prefix="zyn-package-")
    problems = []
    try:
        p = subprocess.run(["cpack", "-G", "DEB", "-B", scratch, "--config", os.path.join(build, "CPackConfig.cmake")],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        debs = glob.glob(os.path.join(scratch, "*.deb"))
        if p.returncode != 0 or len(debs) != 1:
            print(p.stdout)
            print("FAIL cpack -G DEB made no package")
            return 1
        tree = os.path.join(scratch, "tree")
        subprocess.run(["dpkg-deb", "-x", debs[0], tree], check=True)
        control = os.path.join(scratch, "control")
        subprocess.run(["dpkg-deb", "-e", debs[0], control], check=True)
        for path, first_line in EXPECTED_FILES.items():
            full = os.path.join(tree, path)
            text = open(full).read() if os.path.exists(full) else ""
            if first_line not in text:
                problems.append("%s lacks %r: %r" % (path, first_line, text))
        problems += ["missing " + b for b in EXPECTED_BINARIES if not os.path.exists(tree + b)]
        for script in ("postinst", "postrm"):
            path = os.path.join(control, script)
            if not os.path.exists(path) or "ldconfig" not in open(path).read() or not os.access(path, os.X_OK):
                problems.append("%s does not run ldconfig" % script)
        depends = subprocess.run(["dpkg-deb", "-f", debs[0], "Depends"], stdout=subprocess.PIPE, text=True).stdout
        if "libssl3" not in depends:
            problems.append("Depends lacks libssl3: %r" % depends)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    for problem in problems:
        print("FAIL " + problem)
    print("%d problems" % len(problems))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
