#!/usr/bin/python3
"""Debian's PyKCS11 driving the token on both slots in a fresh keystore folder:
slot and token information, token and PIN initialisation, login, a token data
object created, found, read, kept across logins and destroyed, random bytes.

Usage: pykcs11_client.py <path to libpyl8zyns_64.so>
Exit 0 on success, 1 on a failed check, 77 (skipped) when PyKCS11 is missing
or the library has no C_GetFunctionList yet.
"""

import ctypes
import os
import shutil
import sys
import tempfile

SKIPPED = 77
SO_PIN = "So1Pin2Client3Abc"
USER_PIN = "Us3rPinClient9xyZ"
LABELS = {0: "ZYN", 1: "ZYN_FIPS"}
NEW_LABELS = {0: "pykcs11 plain", 1: "pykcs11 fips"}


class Checks:
    def __init__(self):
        self.failures = 0

    def expect(self, what, ok, detail=""):
        print("%s %s %s" % ("ok  " if ok else "FAIL", what, detail if not ok else ""))
        if not ok:
            self.failures += 1


def data_object(PyKCS11, slot, private):
    return [(PyKCS11.CKA_CLASS, PyKCS11.CKO_DATA), (PyKCS11.CKA_TOKEN, PyKCS11.CK_TRUE),
            (PyKCS11.CKA_PRIVATE, PyKCS11.CK_TRUE if private else PyKCS11.CK_FALSE),
            (PyKCS11.CKA_LABEL, "client note %d" % slot), (PyKCS11.CKA_APPLICATION, "pykcs11"),
            (PyKCS11.CKA_VALUE, b"value of slot %d \x00\x01\xfe" % slot)]


def as_text(value):
    """PyKCS11 answers text attributes as str, byte attributes as a tuple of ints."""
    return value if isinstance(value, str) else bytes(value).decode("latin-1")


def find_notes(PyKCS11, session, slot):
    return session.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_DATA),
                                (PyKCS11.CKA_LABEL, "client note %d" % slot)])


def aes_known_answer(PyKCS11, session, slot, c):
    """A sensitive AES token key survives its encrypted form in the keystore:
    after logout and login it still gives the FIPS-197 AES-256 known answer."""
    session.createObject([(PyKCS11.CKA_CLASS, PyKCS11.CKO_SECRET_KEY), (PyKCS11.CKA_KEY_TYPE, PyKCS11.CKK_AES),
                          (PyKCS11.CKA_TOKEN, PyKCS11.CK_TRUE), (PyKCS11.CKA_SENSITIVE, PyKCS11.CK_TRUE),
                          (PyKCS11.CKA_ENCRYPT, PyKCS11.CK_TRUE), (PyKCS11.CKA_LABEL, "kat key"),
                          (PyKCS11.CKA_VALUE, bytes(range(32)))])
    session.logout()
    session.login(USER_PIN, PyKCS11.CKU_USER)
    keys = session.findObjects([(PyKCS11.CKA_LABEL, "kat key")])
    c.expect("slot %d: sensitive key kept across logins" % slot, len(keys) == 1, repr(keys))
    if not keys:
        return
    try:
        out = bytes(session.encrypt(keys[0], bytes.fromhex("00112233445566778899aabbccddeeff"),
                                    PyKCS11.Mechanism(PyKCS11.CKM_AES_ECB)))
        c.expect("slot %d: stored AES key gives the known answer" % slot,
                 out.hex() == "8ea2b7ca516745bfeafc49904b496089", out.hex())
    except PyKCS11.PyKCS11Error as err:
        if err.value != PyKCS11.CKR_FUNCTION_NOT_SUPPORTED:
            raise
        print("skip slot %d: AES encryption is not offered yet" % slot)
    session.destroyObject(keys[0])


def exercise_slot(PyKCS11, lib, slot, c):
    info = lib.getSlotInfo(slot)
    c.expect("slot %d: description starts with ZYN" % slot, info.slotDescription.startswith("ZYN "),
             repr(info.slotDescription))
    c.expect("slot %d: token present" % slot, info.flags & PyKCS11.CKF_TOKEN_PRESENT != 0)
    tok = lib.getTokenInfo(slot)
    c.expect("slot %d: token label" % slot, tok.label.strip() == LABELS[slot], repr(tok.label))
    c.expect("slot %d: manufacturer and model" % slot,
             tok.manufacturerID.strip() == "TOV" and tok.model.strip() == "ZYN Software", repr(tok.model))
    c.expect("slot %d: PIN lengths" % slot, (tok.ulMinPinLen, tok.ulMaxPinLen) == (16, 32))
    c.expect("slot %d: no keystore, no login required" % slot, tok.flags & PyKCS11.CKF_LOGIN_REQUIRED == 0)

    lib.initToken(slot, SO_PIN, NEW_LABELS[slot])
    tok = lib.getTokenInfo(slot)
    c.expect("slot %d: label after C_InitToken" % slot, tok.label.strip() == NEW_LABELS[slot], repr(tok.label))
    c.expect("slot %d: initialised, no user PIN yet" % slot,
             tok.flags & PyKCS11.CKF_TOKEN_INITIALIZED and not tok.flags & PyKCS11.CKF_USER_PIN_INITIALIZED,
             hex(tok.flags))
    if slot == 1:
        c.expect("slot 1: login required once the keystore exists", tok.flags & PyKCS11.CKF_LOGIN_REQUIRED != 0)

    rw = PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION
    session = lib.openSession(slot, rw)
    session.login(SO_PIN, PyKCS11.CKU_SO)
    session.initPin(USER_PIN)
    session.logout()
    c.expect("slot %d: user PIN initialised" % slot,
             lib.getTokenInfo(slot).flags & PyKCS11.CKF_USER_PIN_INITIALIZED != 0)

    try:
        session.login("Wr0ngPinButValid8", PyKCS11.CKU_USER)
        c.expect("slot %d: wrong PIN refused" % slot, False, "login succeeded")
    except PyKCS11.PyKCS11Error as err:
        c.expect("slot %d: wrong PIN refused" % slot, err.value == PyKCS11.CKR_PIN_INCORRECT, str(err))
    c.expect("slot %d: one failure counts low" % slot,
             lib.getTokenInfo(slot).flags & PyKCS11.CKF_USER_PIN_COUNT_LOW != 0)

    session.login(USER_PIN, PyKCS11.CKU_USER)
    c.expect("slot %d: session state after user login" % slot,
             session.getSessionInfo().state == PyKCS11.CKS_RW_USER_FUNCTIONS)
    handle = session.createObject(data_object(PyKCS11, slot, private=(slot == 1)))
    found = find_notes(PyKCS11, session, slot)
    c.expect("slot %d: created object found" % slot, len(found) == 1 and found[0].value() == handle.value(),
             repr(found))
    value, label = session.getAttributeValue(handle, [PyKCS11.CKA_VALUE, PyKCS11.CKA_LABEL])
    c.expect("slot %d: value and label read back" % slot,
             bytes(value) == b"value of slot %d \x00\x01\xfe" % slot and as_text(label) == "client note %d" % slot,
             repr((value, label)))
    session.logout()

    # The object was saved at logout and comes back at the next login.
    session.login(USER_PIN, PyKCS11.CKU_USER)
    found = find_notes(PyKCS11, session, slot)
    c.expect("slot %d: object kept across logins" % slot, len(found) == 1, repr(found))
    if found:
        value = session.getAttributeValue(found[0], [PyKCS11.CKA_VALUE])[0]
        c.expect("slot %d: stored value intact" % slot, bytes(value) == b"value of slot %d \x00\x01\xfe" % slot)
        session.destroyObject(found[0])
    c.expect("slot %d: destroyed object gone" % slot, find_notes(PyKCS11, session, slot) == [])
    session.logout()
    session.login(USER_PIN, PyKCS11.CKU_USER)
    c.expect("slot %d: destruction kept across logins" % slot, find_notes(PyKCS11, session, slot) == [])

    aes_known_answer(PyKCS11, session, slot, c)
    first, second = bytes(session.generateRandom(32)), bytes(session.generateRandom(32))
    c.expect("slot %d: random bytes" % slot, len(first) == 32 and len(second) == 32 and first != second
             and len(set(first)) > 4, first.hex())
    session.logout()
    session.closeSession()


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    try:
        import PyKCS11
    except ImportError:
        print("SKIPPED: PyKCS11 is not installed (Debian package python3-pykcs11)")
        return SKIPPED
    if not hasattr(ctypes.CDLL(sys.argv[1]), "C_GetFunctionList"):
        print("SKIPPED: the library has no C_GetFunctionList")
        return SKIPPED
    root = tempfile.mkdtemp(prefix="pykcs11_client_")
    os.environ["ZYN_PKCS11_ROOT"] = root
    c = Checks()
    try:
        lib = PyKCS11.PyKCS11Lib()
        lib.load(sys.argv[1])
        info = lib.getInfo()
        # The library texts are zero-filled, not blank-padded.
        c.expect("library information", info.manufacturerID.rstrip("\0") == "TOV" and
                 info.libraryDescription.rstrip("\0") == "ZYN (FIPS)" and
                 tuple(info.cryptokiVersion) == (2, 20), repr((info.manufacturerID, info.libraryDescription)))
        slots = lib.getSlotList()
        c.expect("two slots", list(slots) == [0, 1], repr(slots))
        for slot in (0, 1):
            try:
                exercise_slot(PyKCS11, lib, slot, c)
            except PyKCS11.PyKCS11Error as err:
                c.expect("slot %d: no PKCS#11 error" % slot, False, str(err))
        c.expect("keystore, journal and audit files written",
                 sorted(os.listdir(root)) == ["Slot0.aud", "Slot0.jnl", "Slot0.kst",
                                              "Slot1.aud", "Slot1.jnl", "Slot1.kst"],
                 repr(sorted(os.listdir(root))))
        def pending(n):
            with open(os.path.join(root, "Slot%d.jnl" % n), "rb") as journal:
                return journal.read(8) == b"ZYNJRNL2"
        c.expect("no journal left pending between saves", not pending(0) and not pending(1), "")
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print("%d failed checks" % c.failures)
    return 1 if c.failures else 0


if __name__ == "__main__":
    sys.exit(main())
