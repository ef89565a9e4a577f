#!/usr/bin/python3
"""Drives zyn-token end to end on throw-away keystore folders: a token's
life (create, PINs, import, list, export, delete), the keystore check on
sound and damaged files, the audit table, and bad input, where each failure
must give a clear message, a non-zero exit and leave the keystore as it was.

Usage: zyn_token_test.py <zyn-token program>
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

SO_PIN = "So1Pin2Admin3Tool"
USER_PIN = "Us3rAdminPin9xyZ"
NEW_PIN = "N3wAdminPin8wvUt"
WRONG_PIN = "Wr0ngPinButValid8"
COMMANDS = ["slots", "init", "init-pin", "change-pin", "list", "import", "export", "delete", "audit", "check"]
PIN_RULE = "a PIN holds 16 to 32 bytes with upper- and lower-case letters"


class Checks:
    def __init__(self):
        self.failures = 0

    def expect(self, what, ok, detail=""):
        print("%s %s %s" % ("ok  " if ok else "FAIL", what, "" if ok else detail))
        self.failures += 0 if ok else 1


class Tool:
    """Runs zyn-token on one keystore folder, with the PINs in the environment."""

    def __init__(self, program, root):
        self.program, self.root = program, root
        self.env = dict(os.environ, ZYN_PKCS11_ROOT=root, SO=SO_PIN, UP=USER_PIN, NEW=NEW_PIN, WRONG=WRONG_PIN,
                        SHORT="Ab1short", REPEAT="Aaaab1RepeatsPin")
        self.env.pop("LD_LIBRARY_PATH", None)

    def run(self, *args):
        p = subprocess.run([self.program, *args], env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True)
        return p.returncode, p.stdout, p.stderr

    def path(self, name):
        return os.path.join(self.root, name)

    def keystore(self, slot=1):
        p = self.path("Slot%d.kst" % slot)
        return open(p, "rb").read() if os.path.exists(p) else None


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_fixtures(d):
    """An RSA key with its self-signed certificate (PEM and DER) and an EC key pair."""
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/rsa.key", "-out", d + "/rsa.crt",
            "-subj", "/CN=zyn-token test", "-days", "2")
    openssl("x509", "-in", d + "/rsa.crt", "-outform", "DER", "-out", d + "/rsa.der")
    openssl("pkey", "-in", d + "/rsa.key", "-pubout", "-out", d + "/rsa.pub")
    openssl("ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", d + "/ec.key")
    openssl("pkcs8", "-topk8", "-nocrypt", "-in", d + "/ec.key", "-outform", "DER", "-out", d + "/ec.p8.der")
    openssl("pkey", "-in", d + "/ec.key", "-pubout", "-out", d + "/ec.pub")
    with open(d + "/garbage.pem", "w") as f:
        f.write("-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n")


def check_help(c, t):
    for name in COMMANDS:
        rc, out, _ = t.run(name, "--help")
        c.expect("%s --help" % name, rc == 0 and out.startswith("Usage: zyn-token " + name) and "--root DIR" in out,
                 out)
    for args, what in ((["frob"], "unknown command"), (["list", "--bogus"], "unknown option"),
                       (["list", "--slot"], "option without its value"), (["slots", "--help=x"], "flag with a value"),
                       (["slots", "extra"], "stray argument")):
        rc, _, err = t.run(*args)
        c.expect("usage error exits 2: " + what, rc == 2 and err.startswith("zyn-token"), "%d %s" % (rc, err))


def token_life(c, t, d):
    rc, out, err = t.run("init", "--slot", "1", "--label", "admin, fips", "--so-pin-env", "SO")
    c.expect("init", rc == 0 and "created" in out, err)
    with open(d + "/user.pin", "w") as f:
        f.write(USER_PIN + "\n")
    rc, out, err = t.run("init-pin", "--slot", "1", "--so-pin-env", "SO", "--pin-file", d + "/user.pin")
    c.expect("init-pin with the PIN from a file", rc == 0, err)
    rc, out, _ = t.run("slots")
    fips = out[out.find("Slot 1:"):]
    c.expect("slots shows the label and the flags", "token label:   admin, fips" in fips and all(
        f in fips for f in ("login-required", "user-pin-initialized", "token-initialized")), out)

    for name in ("rsa.key", "rsa.crt", "ec.p8.der"):
        rc, out, err = t.run("import", "--slot", "1", "--file", d + "/" + name, "--pin-env", "UP")
        c.expect("import " + name, rc == 0 and "imported" in out, err)
    rc, out, err = t.run("list", "--slot", "1", "--pin-env", "UP")
    rows = [l.split() for l in out.splitlines()[1:-1]]
    kinds = sorted((r[0], r[1], r[2], r[3]) for r in rows)
    c.expect("list shows class, type, bits and label", kinds == [
        ("cert", "-", "-", "rsa.crt"), ("privkey", "EC", "256", "ec.p8.der"), ("privkey", "RSA", "2048", "rsa.key"),
        ("pubkey", "EC", "256", "ec.p8.der"), ("pubkey", "RSA", "2048", "rsa.key")], out + err)
    ids = {r[3] + "/" + r[0]: r[4] for r in rows}
    c.expect("a certificate and its key share the ID", ids.get("rsa.crt/cert") == ids.get("rsa.key/privkey")
             == ids.get("rsa.key/pubkey") and len(ids.get("rsa.crt/cert", "")) == 40, repr(ids))
    privkey_flags = [r[5] for r in rows if r[0] == "privkey"]
    c.expect("private keys are private and sensitive, not extractable",
             all("prv" in f and "sen" in f and "ext" not in f for f in privkey_flags), repr(privkey_flags))

    rc, _, err = t.run("export", "--slot", "1", "--label", "rsa.crt", "--class", "cert", "--der", "--out",
                       d + "/out.der", "--pin-env", "UP")
    c.expect("exported certificate is the imported one",
             rc == 0 and open(d + "/out.der", "rb").read() == open(d + "/rsa.der", "rb").read(), err)
    for label, original in (("rsa.key", "rsa.pub"), ("ec.p8.der", "ec.pub")):
        rc, out, err = t.run("export", "--slot", "1", "--label", label, "--class", "pubkey", "--pin-env", "UP")
        c.expect("exported public key of %s is the original" % label,
                 rc == 0 and out == open(d + "/" + original).read(), err)
    rc, _, err = t.run("export", "--slot", "1", "--label", "rsa.key", "--class", "privkey", "--pin-env", "UP")
    c.expect("a private key is not exported", rc == 1 and "no certificate or public key matches" in err, err)
    rc, _, err = t.run("export", "--slot", "1", "--id", ids.get("rsa.crt/cert", "00"), "--pin-env", "UP")
    c.expect("export of an ambiguous selection is refused", rc == 1 and "2 objects match" in err, err)

    rc, out, err = t.run("delete", "--slot", "1", "--label", "ec.p8.der", "--pin-env", "UP")
    c.expect("delete both objects of a label", rc == 0 and "2 objects deleted" in out, err)
    rc, out, _ = t.run("list", "--slot", "1", "--pin-env", "UP")
    c.expect("deleted objects are gone for good", "ec.p8.der" not in out and out.endswith("3 objects\n"), out)

    rc, _, err = t.run("change-pin", "--slot", "1", "--pin-env", "UP", "--new-pin-env", "NEW")
    c.expect("change the user PIN", rc == 0, err)
    rc, _, _ = t.run("list", "--slot", "1", "--pin-env", "UP")
    rc_new, out, _ = t.run("list", "--slot", "1", "--pin-env", "NEW")
    c.expect("only the new user PIN opens the token", rc == 1 and rc_new == 0 and "3 objects" in out)
    rc, _, err = t.run("change-pin", "--slot", "1", "--so", "--so-pin-env", "SO", "--new-pin-env", "UP")
    c.expect("change the security officer PIN", rc == 0, err)
    t.env["SO"], t.env["UP"] = USER_PIN, NEW_PIN


def lasting(keystore):
    """The keystore without what a login and its save rewrite anyway: the
    times of the last saves, the failed-login counters, the digest and the
    seal. Label, GUID, verifiers, wrapped keys and objects remain."""
    return keystore[:126] + keystore[178:356] + keystore[358:364] + keystore[444:]


def bad_input(c, t, d):
    """Each case fails with a clear message and exit 1 and leaves the keystore alone."""
    cases = [
        ("wrong PIN", ["list", "--slot", "1", "--pin-env", "WRONG"], "PIN_INCORRECT (0xa0): the PIN is wrong"),
        ("too short a new PIN", ["change-pin", "--slot", "1", "--pin-env", "UP", "--new-pin-env", "SHORT"], PIN_RULE),
        ("a new PIN repeating a byte", ["change-pin", "--slot", "1", "--pin-env", "UP", "--new-pin-env", "REPEAT"],
         PIN_RULE),
        ("missing PIN file", ["list", "--slot", "1", "--pin-file", d + "/none.pin"], "cannot read the PIN file"),
        ("unset PIN variable", ["list", "--slot", "1", "--pin-env", "NOT_SET_ANYWHERE"], "is not set"),
        ("missing import file", ["import", "--slot", "1", "--file", d + "/none.pem", "--pin-env", "UP"],
         "cannot read"),
        ("unreadable import file", ["import", "--slot", "1", "--file", d + "/garbage.pem", "--pin-env", "UP"],
         "holds no certificate, public key or unencrypted private key"),
        ("no such slot", ["list", "--slot", "9", "--pin-env", "UP"], "there is no such slot"),
        ("no slot given", ["list", "--pin-env", "UP"], "--slot N is needed"),
        ("slot not a number", ["list", "--slot", "1x", "--pin-env", "UP"], "--slot needs a number"),
        ("odd hexadecimal ID", ["delete", "--slot", "1", "--id", "abc", "--pin-env", "UP"], "even number"),
        ("nothing to delete", ["delete", "--slot", "1", "--label", "no such", "--pin-env", "UP"], "no object matches"),
        ("no PIN and no terminal", ["list", "--slot", "1"], "no terminal to ask on"),
    ]
    for what, args, message in cases:
        before = t.keystore()
        rc, _, err = t.run(*args)
        after = t.keystore()
        same = before is not None and after is not None and lasting(before) == lasting(after)
        c.expect("bad input: " + what, rc == 1 and message in err and same, "%d %r" % (rc, err))
    rc, _, err = t.run("init", "--slot", "0", "--label", "weak", "--so-pin-env", "SHORT")
    c.expect("bad input: init with too short a PIN creates nothing",
             rc == 1 and PIN_RULE in err and t.keystore(0) is None, err)
    rc, out, _ = t.run("list", "--slot", "1", "--pin-env", "UP")
    c.expect("objects intact after the bad input", rc == 0 and "3 objects" in out, out)


def damaged(data, at, value):
    return data[:at] + bytes([value]) + data[at + 1:]


def keystore_check(c, t, d):
    good = t.keystore()
    audit_before = open(t.path("Slot1.aud"), "rb").read()
    rc, out, err = t.run("check", "--slot", "1", "--pin-env", "UP", "--so-pin-env", "SO")
    c.expect("check a sound keystore with both PINs", rc == 0 and ": OK" in out and
             "user PIN and seal verified" in out and "security officer PIN and seal verified" in out, out + err)
    rc, out, err = t.run("check")
    c.expect("check without a slot: the keystores of the folder", rc == 0 and "Slot1.kst: OK" in out, out + err)
    c.expect("check writes nothing, not even an audit record",
             t.keystore() == good and open(t.path("Slot1.aud"), "rb").read() == audit_before)
    cases = [
        ("changed label", damaged(good, 40, good[40] ^ 1), [], "file digest does not match"),
        ("changed body", good + b"x", [], "file digest does not match"),
        ("changed magic", damaged(good, 0, ord("X")), [], "not a keystore"),
        ("truncated header", good[:1000], [], "shorter than the 4096-byte header"),
        ("garbled GUID", damaged(good, 64, ord("z")), [], "GUID"),
        ("forged seal", damaged(good, 400, good[400] ^ 1), ["--pin-env", "UP"], "seal does not match"),
        ("wrong PIN", good, ["--pin-env", "WRONG"], "user PIN does not match"),
    ]
    for what, data, extra, problem in cases:
        path = os.path.join(d, "case.kst")
        with open(path, "wb") as f:
            f.write(data)
        rc, out, err = t.run("check", "--file", path, *extra)
        c.expect("check finds: " + what, rc == 1 and "DAMAGED" in out and problem in out and "fail the check" in err,
                 out + err)
    counted = damaged(damaged(good, 356, 2), 357, 1)
    with open(os.path.join(d, "counted.kst"), "wb") as f:
        f.write(counted)
    rc, out, _ = t.run("check", "--file", os.path.join(d, "counted.kst"), "--pin-env", "UP")
    c.expect("failed-login counters lie outside the digest",
             rc == 0 and "failed logins: security officer 2, user 1" in out, out)
    rc, _, err = t.run("check", "--file", os.path.join(d, "none.kst"))
    c.expect("check of a missing file", rc == 1 and "cannot open" in _ + err, err)


def audit_table(c, t):
    rc, out, err = t.run("audit")
    lines = out.splitlines()
    c.expect("audit table", rc == 0 and lines[0].split() == ["time", "slot", "label", "role", "user", "function",
                                                              "result"] and "C_InitToken" in out, out + err)
    c.expect("a label with a comma stays in its column",
             re.search(r"\s1\s+admin, fips\s+None\s+\S+\s+C_InitToken\s+OK$", out, re.M) is not None, out)
    rc, out, _ = t.run("audit", "--result", "PIN_INCORRECT")
    rows = out.splitlines()[1:-1]
    c.expect("audit filtered by result", rc == 0 and rows and all(
        r.split()[-2:] == ["C_Login", "PIN_INCORRECT"] and " None " in r for r in rows), out)
    rc, out, _ = t.run("audit", "--slot", "1", "--function", "C_SetPIN")
    rows = out.splitlines()[1:-1]
    c.expect("audit filtered by slot and function",
             len(rows) >= 2 and all(r.split()[-2] == "C_SetPIN" for r in rows), out)
    rc, out, err = t.run("audit", "--file", t.path("none.aud"))
    c.expect("audit of a missing file", rc == 1 and "cannot read" in err, out + err)


def main():
    program = os.path.abspath(sys.argv[1])
    scratch = tempfile.mkdtemp(prefix="zyn-token-test-")
    c = Checks()
    try:
        root = os.path.join(scratch, "keystore")
        os.makedirs(root)
        make_fixtures(scratch)
        t = Tool(program, root)
        check_help(c, t)
        token_life(c, t, scratch)
        bad_input(c, t, scratch)
        keystore_check(c, t, scratch)
        audit_table(c, t)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    print("%d failed checks" % c.failures)
    return 1 if c.failures else 0


if __name__ == "__main__":
    sys.exit(main())
