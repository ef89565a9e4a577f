#!/usr/bin/python3
"""Drives one token life through C_GetFunctionList in a fresh keystore folder
and checks Slot0/Slot1 keystore and audit files byte by byte at each step; a
second process reads the stored objects back, a third tries logins against
keystores changed outside the library, others against a stored lock-out and a
locked keystore.

Usage: token_life.py <path to libpyl8zyns_64.so>
Exit 0 when every check passes, 1 on a failed check, 77 (skipped) when the
library has no C_GetFunctionList yet.
"""

import ctypes
import fcntl
import os
import pwd
import shutil
import subprocess
import sys
import tempfile
import time
import types

sys.dont_write_bytecode = True  # keeps the source folder clean when run from the build
import token_format as tf  # noqa: E402

SKIPPED = 77

CK_ULONG = ctypes.c_ulong
CK_RV = CK_ULONG
P = ctypes.c_void_p

FUNCTION_NAMES = """Initialize Finalize GetInfo GetFunctionList GetSlotList GetSlotInfo GetTokenInfo
GetMechanismList GetMechanismInfo InitToken InitPIN SetPIN OpenSession CloseSession CloseAllSessions
GetSessionInfo GetOperationState SetOperationState Login Logout CreateObject CopyObject DestroyObject
GetObjectSize GetAttributeValue SetAttributeValue FindObjectsInit FindObjects FindObjectsFinal EncryptInit
Encrypt EncryptUpdate EncryptFinal DecryptInit Decrypt DecryptUpdate DecryptFinal DigestInit Digest
DigestUpdate DigestKey DigestFinal SignInit Sign SignUpdate SignFinal SignRecoverInit SignRecover VerifyInit
Verify VerifyUpdate VerifyFinal VerifyRecoverInit VerifyRecover DigestEncryptUpdate DecryptDigestUpdate
SignEncryptUpdate DecryptVerifyUpdate GenerateKeyPair GenerateKey WrapKey UnwrapKey DeriveKey SeedRandom
GenerateRandom GetFunctionStatus CancelFunction WaitForSlotEvent""".split()
assert len(FUNCTION_NAMES) == 68


class CK_VERSION(ctypes.Structure):
    _fields_ = [("major", ctypes.c_ubyte), ("minor", ctypes.c_ubyte)]


class CK_FUNCTION_LIST(ctypes.Structure):
    _fields_ = [("version", CK_VERSION)] + [("C_" + n, P) for n in FUNCTION_NAMES]


class CK_ATTRIBUTE(ctypes.Structure):
    _fields_ = [("type", CK_ULONG), ("pValue", P), ("ulValueLen", CK_ULONG)]


PROTOTYPES = {
    "Initialize": [P], "Finalize": [P],
    "InitToken": [CK_ULONG, ctypes.c_char_p, CK_ULONG, ctypes.c_char_p],
    "InitPIN": [CK_ULONG, ctypes.c_char_p, CK_ULONG],
    "SetPIN": [CK_ULONG, ctypes.c_char_p, CK_ULONG, ctypes.c_char_p, CK_ULONG],
    "OpenSession": [CK_ULONG, CK_ULONG, P, P, ctypes.POINTER(CK_ULONG)],
    "CloseSession": [CK_ULONG],
    "Login": [CK_ULONG, CK_ULONG, ctypes.c_char_p, CK_ULONG],
    "Logout": [CK_ULONG],
    "CreateObject": [CK_ULONG, ctypes.POINTER(CK_ATTRIBUTE), CK_ULONG, ctypes.POINTER(CK_ULONG)],
    "GetAttributeValue": [CK_ULONG, CK_ULONG, ctypes.POINTER(CK_ATTRIBUTE), CK_ULONG],
    "FindObjectsInit": [CK_ULONG, ctypes.POINTER(CK_ATTRIBUTE), CK_ULONG],
    "FindObjects": [CK_ULONG, ctypes.POINTER(CK_ULONG), CK_ULONG, ctypes.POINTER(CK_ULONG)],
    "FindObjectsFinal": [CK_ULONG],
}

CKF_RW_SESSION, CKF_SERIAL_SESSION = 2, 4
CKU_SO, CKU_USER = 0, 1
CKO_DATA, CKO_SECRET_KEY, CKK_GENERIC_SECRET, CKK_AES = 0, 4, 0x10, 0x1F
CKA = {"CKA_CLASS": 0, "CKA_TOKEN": 1, "CKA_PRIVATE": 2, "CKA_LABEL": 3, "CKA_APPLICATION": 0x10,
       "CKA_VALUE": 0x11, "CKA_KEY_TYPE": 0x100, "CKA_SENSITIVE": 0x103, "CKA_START_DATE": 0x110,
       "CKA_VALUE_LEN": 0x161, "CKA_EXTRACTABLE": 0x162}
CKR = {"OK": 0, "DEVICE_MEMORY": 0x31, "USER_NOT_LOGGED_IN": 0x101, "SESSION_HANDLE_INVALID": 0xB3, "PIN_INCORRECT": 0xA0, "PIN_LEN_RANGE": 0xA2, "SESSION_EXISTS": 0xB6}

SO_PIN = b"So1Pin2Check3Abcd"
USER_PIN = b"Us3rPinTokCheck9x"
USER_PIN2 = b"N3wUserPinValue7q"
WRONG_PIN = b"Wr0ngPinButValid8"
SHORT_PIN = b"Ab1Cd2Ef3Gh4Ij5"[:15]


def pin_ok(pin):
    """The token's PIN rules, to make sure the test's own PINs are acceptable."""
    s = pin.decode()
    return (len(pin) >= 16 and any(c.isupper() for c in s) and any(c.islower() for c in s)
            and any(c.isdigit() for c in s) and all(s.count(c) <= 3 for c in s)
            and all(not (s[i] == s[i + 1] == s[i + 2]) for i in range(len(s) - 2)))


assert all(pin_ok(p) for p in (SO_PIN, USER_PIN, USER_PIN2, WRONG_PIN))

# Labels as given to C_InitToken: a zero byte and everything after it become blanks.
LABEL0_ARG = b"files check\0" + b"J" * 20
LABEL0 = b"files check".ljust(32)
LABEL1 = b"fips check".ljust(32)
LABEL1B = b"fips again".ljust(32)

AES_KEY = bytes(range(0x40, 0x60))
AES_LABEL = ("CKA_LABEL", 14, b"aes key".hex())  # the key's label line as parsed
PUBLIC_VALUE = b"public value bytes"
PRIVATE_VALUE = b"private value \x00\xff\x10"
WRAP_LENGTHS = (1, 8, 17, 31, 33, 100)  # values of private secret keys, stored key-wrapped
OBJECTS = 4 + len(WRAP_LENGTHS)  # token objects on slot 0; more than 9 shows the count is hexadecimal
LARGE_VALUE = bytes(i * 7 % 256 for i in range(5000))  # makes the body span several 4096-byte blocks


class Token:
    def __init__(self, path):
        self.path = path
        self.lib = ctypes.CDLL(path)
        try:
            get_list = self.lib.C_GetFunctionList
        except AttributeError:
            raise LookupError("no C_GetFunctionList")
        get_list.argtypes = [ctypes.POINTER(ctypes.POINTER(CK_FUNCTION_LIST))]
        get_list.restype = CK_RV
        plist = ctypes.POINTER(CK_FUNCTION_LIST)()
        rv = get_list(ctypes.byref(plist))
        if rv != 0 or not plist:
            raise RuntimeError("C_GetFunctionList answered 0x%x" % rv)
        self.fl = plist.contents
        self.keep = []

    def call(self, name, *args):
        addr = getattr(self.fl, "C_" + name)
        fn = ctypes.CFUNCTYPE(CK_RV, *PROTOTYPES[name])(addr)
        return fn(*args)

    def template(self, attrs):
        arr = (CK_ATTRIBUTE * len(attrs))()
        for i, (name, value) in enumerate(attrs):
            if isinstance(value, bool):
                raw = bytes([int(value)])
            elif isinstance(value, int):
                raw = value.to_bytes(8, sys.byteorder)
            else:
                raw = value
            buf = ctypes.create_string_buffer(raw, len(raw))
            self.keep.append(buf)
            arr[i].type = CKA[name]
            arr[i].pValue = ctypes.cast(buf, P)
            arr[i].ulValueLen = len(raw)
        return arr

    def open_session(self, slot, rw):
        h = CK_ULONG(0)
        flags = CKF_SERIAL_SESSION | (CKF_RW_SESSION if rw else 0)
        return self.call("OpenSession", slot, flags, None, None, ctypes.byref(h)), h.value

    def login(self, h, user, pin):
        return self.call("Login", h, user, pin, len(pin))

    def create(self, h, attrs):
        obj = CK_ULONG(0)
        return self.call("CreateObject", h, self.template(attrs), len(attrs), ctypes.byref(obj))

    def find_value(self, h, label):
        """The CKA_VALUE of the one object with this label, or None."""
        t = self.template([("CKA_LABEL", label)])
        if self.call("FindObjectsInit", h, t, 1) != 0:
            return None
        found, n = (CK_ULONG * 4)(), CK_ULONG(0)
        rv = self.call("FindObjects", h, found, 4, ctypes.byref(n))
        self.call("FindObjectsFinal", h)
        if rv != 0 or n.value != 1:
            return None
        buf = ctypes.create_string_buffer(8192)
        attr = (CK_ATTRIBUTE * 1)()
        attr[0].type, attr[0].pValue, attr[0].ulValueLen = CKA["CKA_VALUE"], ctypes.cast(buf, P), 8192
        if self.call("GetAttributeValue", h, found[0], attr, 1) != 0:
            return None
        return buf.raw[:attr[0].ulValueLen]


class Run:
    """Collects check results; every failure is printed with its step."""

    def __init__(self, root):
        self.root = root
        self.failures = 0
        self.start = time.time()
        self.user = pwd.getpwuid(os.getuid()).pw_name
        if os.geteuid() != os.getuid():
            self.user += "(%s)" % pwd.getpwuid(os.geteuid()).pw_name

    def expect(self, step, ok, detail=""):
        if not ok:
            self.failures += 1
            print("FAIL %s %s" % (step, detail))

    def rv(self, step, got, want):
        self.expect(step, got == CKR[want], "returned 0x%x, expected %s" % (got, want))

    def problems(self, step, problems):
        for p in problems:
            self.expect(step, False, p)
        if not problems:
            print("ok   %s" % step)

    def read(self, name):
        with open(os.path.join(self.root, name), "rb") as f:
            return f.read()

    def keystore(self, step, slot, label, **want):
        """Checks SlotN.kst against the layout and the wanted field values;
        returns (file bytes, decoded header)."""
        name = "Slot%d.kst" % slot
        path = os.path.join(self.root, name)
        problems = []
        if not os.path.exists(path):
            self.expect(step, False, "%s does not exist" % name)
            return b"", {}
        mode = os.stat(path).st_mode & 0o7777
        if mode != 0o600:
            problems.append("%s has mode %o, not 600" % (name, mode))
        data = self.read(name)
        info = tf.check_header(data, problems, label, self.start, time.time())
        for key, value in want.items():
            if key == "objects":
                continue
            if info.get(key) != value:
                problems.append("%s is %r, expected %r" % (key, info.get(key), value))
        body = data[tf.HEADER_LEN:]
        objects = tf.parse_body(body, problems)
        tf.check_attr_forms(objects, problems)
        info["objects"] = objects
        if info.get("object_count") != len(objects):
            problems.append("header counts %r objects, body holds %d" % (info.get("object_count"), len(objects)))
        if "objects" in want:
            texts = sorted("\n".join("<ATTR=%s:%d=%s>" % a for a in obj) for obj in objects)
            if texts != sorted(want["objects"]):
                problems.append("object blocks differ:\n  found    %r\n  expected %r" % (texts, want["objects"]))
        self.problems("%s: %s" % (step, name), problems)
        return data, info

    def child(self, tok, mode, step):
        """Runs this script in another process in the given mode; returns its PID."""
        child = subprocess.Popen([sys.executable, os.path.abspath(__file__), tok.path, mode])
        self.expect(step, child.wait() == 0, "exit code %d" % child.returncode)
        return child.pid

    def no_secrets(self, step, secrets):
        problems = []
        for name in sorted(os.listdir(self.root)):
            tf.check_no_secrets(self.read(name), secrets, name, problems)
        self.problems("%s: no PIN or PIN hash in the files" % step, problems)

    def audit(self, step, slot, records):
        name = "Slot%d.aud" % slot
        problems = []
        path = os.path.join(self.root, name)
        if not os.path.exists(path):
            self.expect(step, False, "%s does not exist" % name)
            return
        mode = os.stat(path).st_mode & 0o777
        umask = os.umask(0)
        os.umask(umask)
        if mode not in (0o600, 0o666 & ~umask):
            problems.append("%s has mode %o" % (name, mode))
        expected = [dict(dict(pid=os.getpid()), **r, slot=slot, user_name=self.user) for r in records]
        tf.check_audit(self.read(name).decode("latin-1"), expected, problems, self.start, time.time())
        self.problems("%s: %s" % (step, name), problems)


# The defaults a data object carries for the attributes its creator left out,
# in the order they are added; the empty ones have no text form.
DATA_DEFAULTS = [("CKA_PRIVATE", "bool", 0), ("CKA_MODIFIABLE", "bool", 1)]

# The defaults an imported secret key gets, in the order they are added.
SECRET_DEFAULTS = ["CKA_TRUSTED", "CKA_ENCRYPT", "CKA_DECRYPT", "CKA_WRAP", "CKA_UNWRAP", "CKA_SIGN", "CKA_VERIFY",
                   "CKA_DERIVE", "CKA_LOCAL", "CKA_NEVER_EXTRACTABLE", "CKA_ALWAYS_SENSITIVE", "CKA_MODIFIABLE",
                   "CKA_WRAP_WITH_TRUSTED"]


def block(*attrs):
    """Expected text of one data object block, attributes as (name, kind, value):
    the creator's attributes in order, then the defaults of those it left out."""
    given = {a[0] for a in attrs}
    return "\n".join(tf.attr_text(*a) for a in list(attrs) + [d for d in DATA_DEFAULTS if d[0] not in given])


def differs_only_at(a, b, offsets):
    return len(a) == len(b) and all(x == y for i, (x, y) in enumerate(zip(a, b)) if i not in offsets)


def data_objects():
    """The token data objects of the run, attributes as (name, kind, value)."""
    public = [("CKA_CLASS", "class", "CKO_DATA"), ("CKA_TOKEN", "bool", 1), ("CKA_PRIVATE", "bool", 0),
              ("CKA_LABEL", "bytes", b"public note"), ("CKA_APPLICATION", "bytes", b"tokcheck"),
              ("CKA_VALUE", "bytes", PUBLIC_VALUE)]
    private = [("CKA_CLASS", "class", "CKO_DATA"), ("CKA_TOKEN", "bool", 1), ("CKA_PRIVATE", "bool", 1),
               ("CKA_LABEL", "bytes", b"private note"), ("CKA_VALUE", "bytes", PRIVATE_VALUE)]
    large = [("CKA_CLASS", "class", "CKO_DATA"), ("CKA_TOKEN", "bool", 1), ("CKA_LABEL", "bytes", b"large note"),
             ("CKA_VALUE", "bytes", LARGE_VALUE)]
    return [public, private, large]


def template_of(attrs):
    return [(n, CKO_DATA if k == "class" else (bool(v) if k == "bool" else v)) for n, k, v in attrs]


def wrapped_secret(n):
    """A private, readable generic secret: its value is encrypted in the file
    yet can be read back after the next login."""
    return [("CKA_CLASS", CKO_SECRET_KEY), ("CKA_KEY_TYPE", CKK_GENERIC_SECRET), ("CKA_TOKEN", True),
            ("CKA_PRIVATE", True), ("CKA_SENSITIVE", False), ("CKA_EXTRACTABLE", True),
            ("CKA_LABEL", b"secret %d" % n), ("CKA_VALUE", secret_value(n))]


def secret_value(n):
    return bytes((0xA5 + 3 * i) % 256 for i in range(n))


def block_texts(objects):
    return ["\n".join("<ATTR=%s:%d=%s>" % x for x in obj) for obj in objects]


def slot0_roles(t, r, s):
    """A new keystore with the SO PIN, then the user PIN set by the SO."""
    r.rv("C_Initialize", t.call("Initialize", None), "OK")
    r.expect("C_Initialize writes no file", os.listdir(r.root) == [], str(os.listdir(r.root)))

    # Slot 0: a new keystore holds the SO PIN only.
    r.rv("C_InitToken slot 0", t.call("InitToken", 0, SO_PIN, len(SO_PIN), LABEL0_ARG), "OK")
    a, ha = r.keystore("after C_InitToken", 0, LABEL0, so_set=1, user_set=0, so_saved=None, user_saved=None,
                       object_count=0, so_fails=0, user_fails=0, objects=[])
    if not a:
        return False
    s.ha = ha
    s.guid = guid = ha["guid"]
    r.expect("after C_InitToken: empty body", len(a) == tf.HEADER_LEN, "file is %d bytes" % len(a))
    r.expect("after C_InitToken: SO verifier", tf.field(a, "so_verifier") == tf.pin_verifier(SO_PIN, guid),
             "verifier is not the PIN hash of the SO PIN hash under the file's GUID")

    # Refusals by handle or login state: only the login with a bad handle is
    # audited, and it is recorded for slot 0.
    bad = 0x5A5A5A5A
    r.rv("C_Login, bad handle", t.login(bad, CKU_SO, SO_PIN), "SESSION_HANDLE_INVALID")
    r.rv("C_Logout, bad handle", t.call("Logout", bad), "SESSION_HANDLE_INVALID")
    r.rv("C_InitPIN, bad handle", t.call("InitPIN", bad, USER_PIN, len(USER_PIN)), "SESSION_HANDLE_INVALID")
    rv, h = t.open_session(0, rw=True)
    r.rv("C_OpenSession slot 0", rv, "OK")
    s.h = h
    r.rv("C_Logout, nobody logged in", t.call("Logout", h), "USER_NOT_LOGGED_IN")
    r.rv("C_Login SO", t.login(h, CKU_SO, SO_PIN), "OK")
    r.rv("C_InitPIN", t.call("InitPIN", h, USER_PIN, len(USER_PIN)), "OK")
    b, hb = r.keystore("after C_InitPIN", 0, LABEL0, so_set=1, user_set=1, user_saved=None, object_count=0,
                       guid=guid, created=ha["created"], so_fails=0, user_fails=0)
    r.expect("after C_InitPIN: SO save time written", hb.get("so_saved") is not None)
    r.expect("after C_InitPIN: user verifier", tf.field(b, "user_verifier") == tf.pin_verifier(USER_PIN, guid))
    for f in ("so_verifier", "so_wrapped"):
        r.expect("after C_InitPIN: %s unchanged" % f, tf.field(b, f) == tf.field(a, f))
    r.rv("C_Logout SO", t.call("Logout", h), "OK")
    c, hc = r.keystore("after SO logout", 0, LABEL0, so_set=1, user_set=1, user_saved=None, guid=guid)
    for f in ("so_verifier", "so_wrapped", "user_verifier", "user_wrapped"):
        r.expect("after SO logout: %s unchanged" % f, tf.field(c, f) == tf.field(b, f))
    s.c, s.hc = c, hc
    return True


def slot0_objects(t, r, s):
    """Data objects and a sensitive AES key saved at logout, then a wrong PIN,
    a login that loads them again and a user PIN change."""
    h, guid, c, hc = s.h, s.guid, s.c, s.hc
    r.rv("C_Login user", t.login(h, CKU_USER, USER_PIN), "OK")
    objects = data_objects()
    for attrs in objects:
        label = next(v for n, k, v in attrs if n == "CKA_LABEL")
        r.rv("C_CreateObject %r" % label, t.create(h, template_of(attrs)), "OK")
    key_attrs = [("CKA_CLASS", CKO_SECRET_KEY), ("CKA_KEY_TYPE", CKK_AES), ("CKA_TOKEN", True),
                 ("CKA_PRIVATE", True), ("CKA_SENSITIVE", True), ("CKA_EXTRACTABLE", False),
                 ("CKA_LABEL", b"aes key"), ("CKA_VALUE", AES_KEY), ("CKA_VALUE_LEN", 32),
                 ("CKA_START_DATE", b"20260101")]
    r.rv("C_CreateObject sensitive AES key", t.create(h, key_attrs), "OK")
    for n in WRAP_LENGTHS:
        r.rv("C_CreateObject private %d-byte secret" % n, t.create(h, wrapped_secret(n)), "OK")
    r.rv("C_Logout user", t.call("Logout", h), "OK")

    d, hd = r.keystore("after user logout", 0, LABEL0, so_set=1, user_set=1, guid=guid, object_count=OBJECTS,
                       so_saved=hc.get("so_saved"), user_fails=0)
    r.expect("after user logout: user save time written", hd.get("user_saved") is not None)
    for f in ("so_verifier", "so_wrapped", "user_verifier", "user_wrapped"):
        r.expect("after user logout: %s unchanged" % f, tf.field(d, f) == tf.field(c, f))
    plain_blocks = sorted(block(*attrs) for attrs in objects)
    blocks = block_texts(hd.get("objects", []))
    r.expect("data objects written in their text form", sorted(b for b in blocks if "CKO_DATA" in b) == plain_blocks,
             "\n  found    %r\n  expected %r" % (sorted(b for b in blocks if "CKO_DATA" in b), plain_blocks))
    key_blocks = [obj for obj in hd.get("objects", []) if AES_LABEL in obj]
    r.expect("one AES key block", len(key_blocks) == 1, "found %d" % len(key_blocks))
    key_value = None
    if key_blocks:
        kb = key_blocks[0]
        values = [x for x in kb if x[0] == "CKA_VALUE"]
        rest = [x for x in kb if x[0] != "CKA_VALUE"]
        want_rest = [tuple(x) for x in [("CKA_CLASS", 14, "CKO_SECRET_KEY"), ("CKA_KEY_TYPE", 7, "CKK_AES"),
                                        ("CKA_TOKEN", 1, "1"), ("CKA_PRIVATE", 1, "1"), ("CKA_SENSITIVE", 1, "1"),
                                        ("CKA_EXTRACTABLE", 1, "0"), ("CKA_LABEL", 14, b"aes key".hex()),
                                        ("CKA_VALUE_LEN", 16, "%016x" % 32)]]
        defaults = {"CKA_TRUSTED": "0", "CKA_DERIVE": "0", "CKA_LOCAL": "0", "CKA_NEVER_EXTRACTABLE": "0",
                    "CKA_ALWAYS_SENSITIVE": "0", "CKA_WRAP_WITH_TRUSTED": "0"}
        want_rest += [(n, 1, defaults.get(n, "1")) for n in SECRET_DEFAULTS]
        r.expect("AES key block: attributes in order, date left out, then the defaults", [x[0] for x in kb] ==
                 ["CKA_CLASS", "CKA_KEY_TYPE", "CKA_TOKEN", "CKA_PRIVATE", "CKA_SENSITIVE", "CKA_EXTRACTABLE",
                  "CKA_LABEL", "CKA_VALUE", "CKA_VALUE_LEN"] + SECRET_DEFAULTS, str([x[0] for x in kb]))
        r.expect("AES key block: plain attributes", rest == want_rest, "%r" % rest)
        r.expect("AES key value key-wrapped (40 bytes)", len(values) == 1 and values[0][1] == 80,
                 "%r" % values)
        if values:
            key_value = values[0][2]
            r.expect("AES key value is not the plain key", AES_KEY.hex() not in key_value)
    for n in WRAP_LENGTHS:
        label = ("CKA_LABEL", 2 * len(b"secret %d" % n), (b"secret %d" % n).hex())
        values = [x for obj in hd.get("objects", []) if label in obj for x in obj if x[0] == "CKA_VALUE"]
        size = values[0][1] // 2 if len(values) == 1 else 0
        r.expect("private %d-byte secret stored wrapped" % n, size >= n + 8 and size % 8 == 0, "%r" % values)
    r.no_secrets("after user logout", [("the AES key", AES_KEY)] +
                 [("a private secret", secret_value(n)) for n in WRAP_LENGTHS if n >= 8])

    # A wrong PIN counts in byte 357 only, outside the digest.
    r.rv("C_Login user, wrong PIN", t.login(h, CKU_USER, WRONG_PIN), "PIN_INCORRECT")
    e, _ = r.keystore("after wrong user PIN", 0, LABEL0, user_fails=1, guid=guid)
    r.expect("after wrong user PIN: only byte 357 changed", differs_only_at(d, e, {357}))

    # The objects come back at the next login; a user PIN change leaves the SO fields alone.
    r.rv("C_Login user again", t.login(h, CKU_USER, USER_PIN), "OK")
    r.expect("private data object read back", t.find_value(h, b"private note") == PRIVATE_VALUE)
    for n in WRAP_LENGTHS:
        r.expect("private %d-byte secret read back" % n, t.find_value(h, b"secret %d" % n) == secret_value(n))
    r.rv("C_SetPIN user", t.call("SetPIN", h, USER_PIN, len(USER_PIN), USER_PIN2, len(USER_PIN2)), "OK")
    f, hf = r.keystore("after C_SetPIN", 0, LABEL0, user_fails=0, so_fails=0, guid=guid, object_count=OBJECTS)
    for name in ("so_verifier", "so_wrapped", "so_set"):
        r.expect("after C_SetPIN: %s unchanged" % name, tf.field(f, name) == tf.field(e, name))
    r.expect("after C_SetPIN: new user verifier", tf.field(f, "user_verifier") == tf.pin_verifier(USER_PIN2, guid))
    r.expect("after C_SetPIN: user wrapped key changed", tf.field(f, "user_wrapped") != tf.field(e, "user_wrapped"))
    key_after = [x[2] for obj in hf.get("objects", []) if AES_LABEL in obj for x in obj if x[0] == "CKA_VALUE"]
    r.expect("after C_SetPIN: same master key, same wrapped AES value", key_value is not None and
             key_after == [key_value], "%r vs %r" % (key_after, key_value))
    r.rv("C_Logout user again", t.call("Logout", h), "OK")
    r.rv("C_CloseSession slot 0", t.call("CloseSession", h), "OK")
    s.f, s.hf = f, hf


def slot1(t, r, s):
    """Refusals are audited too; re-initialisation keeps the GUID and draws a new master key."""
    guid = s.guid
    r.rv("C_InitToken slot 1", t.call("InitToken", 1, SO_PIN, len(SO_PIN), LABEL1), "OK")
    g, hg = r.keystore("slot 1 after C_InitToken", 1, LABEL1, so_set=1, user_set=0, object_count=0)
    guid1 = hg.get("guid", b"")
    r.expect("slot 1 has its own GUID", guid1 != guid)
    rv, h1 = t.open_session(1, rw=False)
    r.rv("C_OpenSession slot 1", rv, "OK")
    r.rv("C_Login SO slot 1, wrong PIN", t.login(h1, CKU_SO, WRONG_PIN), "PIN_INCORRECT")
    g2, _ = r.keystore("slot 1 after wrong SO PIN", 1, LABEL1, so_fails=1)
    r.expect("slot 1 after wrong SO PIN: only byte 356 changed", differs_only_at(g, g2, {356}))
    r.rv("C_Login user slot 1, 15-byte PIN", t.login(h1, CKU_USER, SHORT_PIN), "PIN_LEN_RANGE")
    r.rv("C_InitToken slot 1 with a session open", t.call("InitToken", 1, SO_PIN, len(SO_PIN), LABEL1B),
         "SESSION_EXISTS")
    r.rv("C_CloseSession slot 1", t.call("CloseSession", h1), "OK")
    r.rv("C_InitToken slot 1 again", t.call("InitToken", 1, SO_PIN, len(SO_PIN), LABEL1B), "OK")
    k, _ = r.keystore("slot 1 after second C_InitToken", 1, LABEL1B, so_set=1, user_set=0, so_fails=0,
                       object_count=0, guid=guid1)
    r.expect("slot 1 re-initialised: new master key", tf.field(k, "so_wrapped") != tf.field(g, "so_wrapped"))
    s.hg = hg


def finalize_and_reopen(t, r, s):
    """C_Finalize saves nothing; a second process finds the objects again under
    the changed user PIN."""
    before = {n: r.read(n) for n in os.listdir(r.root)}
    r.rv("C_Finalize", t.call("Finalize", None), "OK")
    after = {n: r.read(n) for n in os.listdir(r.root)}
    r.expect("C_Finalize with nobody logged in changes no file", before == after)

    s.reopen_pid = r.child(t, "--reopen", "second process reads the stored objects")
    m, _ = r.keystore("after the second process", 0, LABEL0, guid=s.guid, object_count=OBJECTS, user_fails=0,
                       objects=block_texts(s.hf.get("objects", [])))
    for name in ("so_verifier", "so_wrapped", "user_verifier", "user_wrapped", "created"):
        r.expect("after the second process: %s unchanged" % name, tf.field(m, name) == tf.field(s.f, name))


def secrets_and_audit(r, s):
    """No PIN or PIN hash in any file; the audit lines of every call above."""
    guid, guid1 = s.guid, s.hg.get("guid", b"")
    secrets = []
    for pin in (SO_PIN, USER_PIN, USER_PIN2, WRONG_PIN):
        secrets += [("a PIN", pin), ("a SHA-256 of a PIN", tf.hashlib.sha256(pin).digest())]
        for gd in (guid, guid1):
            secrets.append(("a PIN hash", tf.pin_hash(pin, gd)))
    r.no_secrets("end of run", secrets)

    g0 = s.ha["guid_text"]
    g1 = s.hg.get("guid_text", "")
    r.audit("end of run", 0, [
        dict(guid_text=g0, label=LABEL0, user_type=0, function="C_InitToken", result="OK"),
        dict(guid_text=g0, label=LABEL0, user_type=0, function="C_Login", result="SESSION_HANDLE_INVALID"),
        dict(guid_text=g0, label=LABEL0, user_type=2, function="C_Login", result="OK"),
        dict(guid_text=g0, label=LABEL0, user_type=2, function="C_InitPIN", result="OK"),
        dict(guid_text=g0, label=LABEL0, user_type=2, function="C_Logout", result="OK"),
        dict(guid_text=g0, label=LABEL0, user_type=1, function="C_Login", result="OK"),
        dict(guid_text=g0, label=LABEL0, user_type=1, function="C_Logout", result="OK"),
        dict(guid_text=g0, label=LABEL0, user_type=0, function="C_Login", result="PIN_INCORRECT"),
        dict(guid_text=g0, label=LABEL0, user_type=1, function="C_Login", result="OK"),
        dict(guid_text=g0, label=LABEL0, user_type=1, function="C_SetPIN", result="OK"),
        dict(guid_text=g0, label=LABEL0, user_type=1, function="C_Logout", result="OK"),
        dict(guid_text=g0, label=LABEL0, user_type=1, function="C_Login", result="OK", pid=s.reopen_pid),
        dict(guid_text=g0, label=LABEL0, user_type=1, function="C_Logout", result="OK", pid=s.reopen_pid),
    ])
    r.audit("end of run", 1, [
        dict(guid_text=g1, label=LABEL1, user_type=0, function="C_InitToken", result="OK"),
        dict(guid_text=g1, label=LABEL1, user_type=0, function="C_Login", result="PIN_INCORRECT"),
        dict(guid_text=g1, label=LABEL1, user_type=0, function="C_Login", result="PIN_LEN_RANGE"),
        dict(guid_text=g1, label=LABEL1, user_type=0, function="C_InitToken", result="SESSION_EXISTS"),
        dict(guid_text=g1, label=LABEL1B, user_type=2, function="C_InitToken", result="OK"),
    ])



def other_processes(t, r):
    """Logins of new processes against changed, lock-out and locked keystores."""
    r.child(t, "--tamper", "tampered keystores refused at login")

    # The failure counter in the file outlives the process: six failures lock the next one out.
    path0 = os.path.join(r.root, "Slot0.kst")
    good = r.read("Slot0.kst")
    with open(path0, "wb") as out:
        out.write(put(good, 357, 6))
    r.child(t, "--lockout", "six failures in the file lock the user out of a new process")
    with open(path0, "wb") as out:
        out.write(good)

    # While this process holds a write lock on the keystore, another one cannot log in.
    with open(path0, "r+b") as held:
        fcntl.lockf(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
        r.child(t, "--locked", "login refused while another process writes the keystore")


def life(t, r):
    s = types.SimpleNamespace()
    if not slot0_roles(t, r, s):
        return
    slot0_objects(t, r, s)
    slot1(t, r, s)
    finalize_and_reopen(t, r, s)
    secrets_and_audit(r, s)
    other_processes(t, r)


def reopen(tok):
    """Second process: log in with the changed user PIN and read the data objects back."""
    ok = tok.call("Initialize", None) == 0
    rv, h = tok.open_session(0, rw=True)
    ok = ok and rv == 0 and tok.login(h, CKU_USER, USER_PIN2) == 0
    ok = ok and tok.find_value(h, b"private note") == PRIVATE_VALUE and tok.find_value(h, b"public note") == PUBLIC_VALUE
    ok = ok and tok.find_value(h, b"large note") == LARGE_VALUE
    ok = tok.call("Logout", h) == 0 and ok
    ok = tok.call("Finalize", None) == 0 and ok
    return 0 if ok else 1


def forge_object(data):
    """A data object appended with a matching count and digest but no new seal."""
    forged = (block(("CKA_CLASS", "class", "CKO_DATA"), ("CKA_TOKEN", "bool", 1), ("CKA_LABEL", "bytes", b"forged"))
              + "\n")
    body = data[tf.HEADER_LEN:] + ("<OBJ attrs=0003>\n%s</OBJ>\n" % forged).encode()
    count = int(tf.field(data, "object_count"), 16) + 1
    out = bytearray(data[:tf.HEADER_LEN] + body)
    out[178:194] = b"%016x" % count
    out[364:396] = tf.file_digest(bytes(out))
    return bytes(out)


def put(data, offset, value):
    return data[:offset] + bytes([value]) + data[offset + 1:]


def flip(data, offset):
    return put(data, offset, data[offset] ^ 0x01)


# Changes made to a good keystore outside the library and the answer of the
# next user login: the digest covers all but the counters, the digest and the seal.
TAMPER_CASES = [
    ("label byte", lambda d: flip(d, 40), "DEVICE_MEMORY"),
    ("GUID text", lambda d: flip(d, 70), "DEVICE_MEMORY"),
    ("SO verifier", lambda d: flip(d, 200), "DEVICE_MEMORY"),
    ("object count", lambda d: flip(d, 193), "DEVICE_MEMORY"),
    ("body byte", lambda d: flip(d, tf.HEADER_LEN + 5), "DEVICE_MEMORY"),
    ("stored digest", lambda d: flip(d, 370), "DEVICE_MEMORY"),
    ("seal", lambda d: flip(d, 400), "DEVICE_MEMORY"),
    ("object added, digest recomputed", forge_object, "DEVICE_MEMORY"),
    ("file cut below the header", lambda d: d[:4000], "DEVICE_MEMORY"),
    ("reserved byte at 1000", lambda d: flip(d, 1000), "DEVICE_MEMORY"),
    ("reserved byte 360 set to 0x90 (digested)", lambda d: put(d, 360, 0x90), "DEVICE_MEMORY"),
    ("reserved byte 360 set to 0x10 (not digested)", lambda d: put(d, 360, 0x10), "OK"),
    ("SO failure count", lambda d: flip(d, 356), "OK"),
    ("user failure count", lambda d: put(d, 357, 2), "OK"),
]


def tamper(tok, root):
    """Third process: each changed keystore is written over the good one and a
    user login is tried; the good file is put back after each case."""
    path = os.path.join(root, "Slot0.kst")
    with open(path, "rb") as f:
        good = f.read()
    failures = 0
    if tok.call("Initialize", None) != 0:
        return 1
    rv, h = tok.open_session(0, rw=True)
    for what, change, want in TAMPER_CASES:
        with open(path, "wb") as f:
            f.write(change(good))
        got = tok.login(h, CKU_USER, USER_PIN2)
        ok = got == CKR[want]
        print("%s tampered %s: login returned 0x%x, expected %s" % ("ok  " if ok else "FAIL", what, got, want))
        failures += not ok
        if got == 0:
            tok.call("Logout", h)
        with open(path, "wb") as f:
            f.write(good)
    ok = tok.login(h, CKU_USER, USER_PIN2) == 0 and tok.find_value(h, b"public note") == PUBLIC_VALUE
    print("%s good keystore put back: login and objects" % ("ok  " if ok else "FAIL"))
    failures += not ok
    tok.call("Logout", h)
    tok.call("Finalize", None)
    return 1 if failures else 0


def login_once(tok, what, want):
    """New process: one user login with the right PIN on slot 0."""
    tok.call("Initialize", None)
    rv, h = tok.open_session(0, rw=True)
    got = tok.login(h, CKU_USER, USER_PIN2)
    print("%s %s: login returned 0x%x, expected 0x%x" % ("ok  " if got == want else "FAIL", what, got, want))
    tok.call("Finalize", None)
    return 0 if got == want else 1


def main():
    if len(sys.argv) == 3 and sys.argv[2] == "--locked":
        # The wait for the lock is bounded: after it the login answers a device error.
        return login_once(Token(sys.argv[1]), "keystore locked by another process", 0x30)
    if len(sys.argv) == 3 and sys.argv[2] == "--lockout":
        return login_once(Token(sys.argv[1]), "user failure count 6 in the file", 0xA4)
    if len(sys.argv) == 3 and sys.argv[2] == "--reopen":
        return reopen(Token(sys.argv[1]))
    if len(sys.argv) == 3 and sys.argv[2] == "--tamper":
        return tamper(Token(sys.argv[1]), os.environ["ZYN_PKCS11_ROOT"])
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    root = tempfile.mkdtemp(prefix="token_files_")
    os.environ["ZYN_PKCS11_ROOT"] = root
    try:
        try:
            tok = Token(sys.argv[1])
        except LookupError as err:
            print("SKIPPED: %s" % err)
            return SKIPPED
        run = Run(root)
        life(tok, run)
        print("%d failed checks" % run.failures)
        return 1 if run.failures else 0
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
