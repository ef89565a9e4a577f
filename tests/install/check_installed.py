#!/usr/bin/python3
"""Installs the build into a fresh prefix as a user would and uses it from
there: the installed files, nothing written outside the prefix, p11-kit
finding the token through the installed module file, and two programs, one
built with the pkg-config file and one with the CMake package, both running
without LD_LIBRARY_PATH after the prefix was moved elsewhere.

Usage: check_installed.py <build directory>
"""

import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
VERSION = "8.7.22.0"
MODULE_FILE = "share/p11-kit/modules/pyl8zyns_64.module"
INSTALLED = ["lib64/libpyl8zyns_64.so", "lib64/N/zyn/zynlib/libzynlib085.so", "lib64/C/zyn/zynlib/libzynlib084.so",
             "include/pylzyns/pylzyns.h", "include/pylzyns/pylzyns_util.h", "include/pylzyns/pyl_exp.h",
             "include/pylzyns/pkcs11/pkcs11.h", "lib64/pkgconfig/pylzyns.pc",
             "share/cmake/pylzyns/pylzynsConfig.cmake", "share/cmake/pylzyns/pylzynsConfigVersion.cmake",
             MODULE_FILE, "bin/zyn-token", "share/man/man1/zyn-token.1"]


class Checks:
    def __init__(self):
        self.failures = 0

    def expect(self, what, ok, detail=""):
        print("%s %s %s" % ("ok  " if ok else "FAIL", what, "" if ok else detail))
        self.failures += 0 if ok else 1


def run(cmd, env=None, cwd=None):
    """Runs cmd and answers (exit status, standard output and error)."""
    p = subprocess.run(cmd, env=env, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return p.returncode, p.stdout


def clean_env(**extra):
    """The environment without any loader search path, plus extra."""
    env = {k: v for k, v in os.environ.items() if k not in ("LD_LIBRARY_PATH", "LD_PRELOAD")}
    env.update(extra)
    return env


def check_layout(c, build, prefix):
    rc, out = run(["cmake", "--install", build, "--prefix", prefix])
    c.expect("cmake --install", rc == 0, out)
    missing = [p for p in INSTALLED if not os.path.exists(os.path.join(prefix, p))]
    c.expect("installed files", not missing, "missing: %s" % missing)
    manifest = open(os.path.join(build, "install_manifest.txt")).read().split()
    outside = [p for p in manifest if not p.startswith(prefix + "/")]
    c.expect("nothing installed outside the prefix", not outside, repr(outside))
    text = open(os.path.join(prefix, MODULE_FILE)).read()
    lines = text.splitlines()
    c.expect("module file names the installed library",
             "module: %s/lib64/libpyl8zyns_64.so" % prefix in lines, text)
    c.expect("module file shows the keystore and signature settings commented out",
             any(l.startswith("# x-init-reserved: root=") and " signature-format=pkcs11" in l for l in lines)
             and not any(l.startswith("x-init-reserved") for l in lines), text)


def check_p11kit(c, prefix, scratch):
    """p11-kit reads a user's module files, except as root: as root the check
    runs as nobody, with everything it reads world-readable."""
    if not shutil.which("p11-kit"):
        print("SKIPPED p11-kit list-modules: p11-kit is not installed (Debian package p11-kit)")
        return
    home = os.path.join(scratch, "home")
    user_modules = os.path.join(home, ".config/pkcs11/modules")
    os.makedirs(user_modules)
    shutil.copy(os.path.join(prefix, MODULE_FILE), user_modules)
    cmd = ["p11-kit", "list-modules"]
    if os.getuid() == 0:
        for top, dirs, files in os.walk(scratch):
            for name in [top] + [os.path.join(top, f) for f in files]:
                os.chmod(name, os.stat(name).st_mode | 0o555 if os.path.isdir(name) else os.stat(name).st_mode | 0o444)
        os.chmod(scratch, 0o755)
        cmd = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] + cmd
    rc, out = run(cmd, env=clean_env(HOME=home, ZYN_PKCS11_ROOT=home), cwd=home)
    ours = out[out.find("pyl8zyns_64:"):] if "pyl8zyns_64:" in out else ""
    c.expect("p11-kit list-modules shows the module", rc == 0 and ours.startswith(
        "pyl8zyns_64: %s/lib64/libpyl8zyns_64.so" % prefix), out)
    c.expect("p11-kit list-modules shows both tokens",
             "token: ZYN\n" in ours and "token: ZYN_FIPS\n" in ours, out)


def check_programs(c, prefix, scratch):
    libdir = os.path.realpath(os.path.join(prefix, "lib64"))
    keystore = os.path.join(scratch, "keystore")
    os.makedirs(keystore, exist_ok=True)
    source = os.path.join(HERE, "consumer")

    pc_env = clean_env(PKG_CONFIG_PATH=os.path.join(prefix, "lib64/pkgconfig"))
    rc, version = run(["pkg-config", "--modversion", "pylzyns"], env=pc_env)
    c.expect("pkg-config version", rc == 0 and version.strip() == VERSION, version)
    rc, flags = run(["pkg-config", "--cflags", "--libs", "pylzyns"], env=pc_env)
    c.expect("pkg-config flags", rc == 0, flags)
    pc_program = os.path.join(scratch, "consumer-pc")
    rc, out = run(["cc", "-std=c99", "-pedantic", "-Wall", "-Werror", os.path.join(source, "consumer.c"), "-o",
                   pc_program] + flags.split(), env=pc_env)
    c.expect("C99 program built with pkg-config", rc == 0, out)

    cmake_build = os.path.join(scratch, "consumer-cmake")
    rc, out = run(["cmake", "-S", source, "-B", cmake_build, "-DCMAKE_PREFIX_PATH=" + prefix,
                   "-DCMAKE_SKIP_BUILD_RPATH=ON"], env=clean_env())
    if rc == 0:
        rc, out = run(["cmake", "--build", cmake_build], env=clean_env())
    c.expect("C99 program built with find_package(pylzyns)", rc == 0, out)

    rc, out = run([os.path.join(prefix, "bin/zyn-token"), "slots"], env=clean_env(ZYN_PKCS11_ROOT=keystore))
    c.expect("installed zyn-token finds the library beside it", rc == 0 and "Slot 1: ZYN " in out, out)

    for what, program in (("pkg-config", pc_program), ("CMake package", os.path.join(cmake_build, "consumer"))):
        rc, out = run([program, libdir], env=clean_env(ZYN_PKCS11_ROOT=keystore)) if os.path.exists(program) \
            else (1, "not built")
        c.expect("%s program runs without LD_LIBRARY_PATH" % what, rc == 0, out)


def main():
    build = os.path.abspath(sys.argv[1])
    scratch = tempfile.mkdtemp(prefix="zyn-installed-")
    c = Checks()
    try:
        prefix = os.path.join(scratch, "first")
        check_layout(c, build, prefix)
        check_p11kit(c, prefix, scratch)
        # The pkg-config file and the CMake package take their paths from
        # where they lie, so a moved prefix still works.
        moved = os.path.join(scratch, "moved")
        os.rename(prefix, moved)
        check_programs(c, moved, scratch)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    print("%d failed checks" % c.failures)
    return 1 if c.failures else 0


if __name__ == "__main__":
    sys.exit(main())
