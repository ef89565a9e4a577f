#!/usr/bin/python3
"""Imports key pairs into a token with C_CreateObject, as a client does until
the token generates keys: an RSA, an EC P-256 and a DSA key pair from PEM
files, and an AES key, each with an ID and a label.

Usage: import_keys.py <library> <slot> <user PIN> <folder with rsa.pem ec.pem dsa.pem>
"""
import sys

import PyKCS11
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import dsa, ec, rsa


def big(n):
    return list(n.to_bytes((n.bit_length() + 7) // 8 or 1, "big"))


def load(path):
    with open(path, "rb") as f:
        return serialization.load_pem_private_key(f.read(), password=None)


def common(cls, key_type, ident, label):
    return [(PyKCS11.CKA_CLASS, cls), (PyKCS11.CKA_KEY_TYPE, key_type), (PyKCS11.CKA_TOKEN, True),
            (PyKCS11.CKA_ID, ident), (PyKCS11.CKA_LABEL, label)]


def rsa_pair(key, ident, label):
    pn, priv = key.public_key().public_numbers(), key.private_numbers()
    private = common(PyKCS11.CKO_PRIVATE_KEY, PyKCS11.CKK_RSA, ident, label) + [
        (PyKCS11.CKA_PRIVATE, True), (PyKCS11.CKA_SENSITIVE, True), (PyKCS11.CKA_ALWAYS_AUTHENTICATE, False),
        (PyKCS11.CKA_SIGN, True),
        (PyKCS11.CKA_DECRYPT, True), (PyKCS11.CKA_MODULUS, big(pn.n)), (PyKCS11.CKA_PUBLIC_EXPONENT, big(pn.e)),
        (PyKCS11.CKA_PRIVATE_EXPONENT, big(priv.d)), (PyKCS11.CKA_PRIME_1, big(priv.p)),
        (PyKCS11.CKA_PRIME_2, big(priv.q)), (PyKCS11.CKA_EXPONENT_1, big(priv.dmp1)),
        (PyKCS11.CKA_EXPONENT_2, big(priv.dmq1)), (PyKCS11.CKA_COEFFICIENT, big(priv.iqmp))]
    public = common(PyKCS11.CKO_PUBLIC_KEY, PyKCS11.CKK_RSA, ident, label) + [
        (PyKCS11.CKA_VERIFY, True), (PyKCS11.CKA_ENCRYPT, True), (PyKCS11.CKA_MODULUS, big(pn.n)),
        (PyKCS11.CKA_PUBLIC_EXPONENT, big(pn.e)), (PyKCS11.CKA_MODULUS_BITS, key.key_size)]
    return private, public


def ec_pair(key, ident, label):
    params = list(bytes.fromhex("06082a8648ce3d030107"))  # P-256
    point = key.public_key().public_bytes(serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)
    private = common(PyKCS11.CKO_PRIVATE_KEY, PyKCS11.CKK_EC, ident, label) + [
        (PyKCS11.CKA_PRIVATE, True), (PyKCS11.CKA_SENSITIVE, True), (PyKCS11.CKA_ALWAYS_AUTHENTICATE, False),
        (PyKCS11.CKA_SIGN, True),
        (PyKCS11.CKA_EC_PARAMS, params), (PyKCS11.CKA_VALUE, big(key.private_numbers().private_value))]
    public = common(PyKCS11.CKO_PUBLIC_KEY, PyKCS11.CKK_EC, ident, label) + [
        (PyKCS11.CKA_VERIFY, True), (PyKCS11.CKA_EC_PARAMS, params),
        (PyKCS11.CKA_EC_POINT, [0x04, len(point)] + list(point))]
    return private, public


def dsa_pair(key, ident, label):
    pub = key.public_key().public_numbers()
    p = pub.parameter_numbers
    domain = [(PyKCS11.CKA_PRIME, big(p.p)), (PyKCS11.CKA_SUBPRIME, big(p.q)), (PyKCS11.CKA_BASE, big(p.g))]
    private = common(PyKCS11.CKO_PRIVATE_KEY, PyKCS11.CKK_DSA, ident, label) + domain + [
        (PyKCS11.CKA_PRIVATE, True), (PyKCS11.CKA_SENSITIVE, True), (PyKCS11.CKA_ALWAYS_AUTHENTICATE, False),
        (PyKCS11.CKA_SIGN, True),
        (PyKCS11.CKA_VALUE, big(key.private_numbers().x))]
    public = common(PyKCS11.CKO_PUBLIC_KEY, PyKCS11.CKK_DSA, ident, label) + domain + [
        (PyKCS11.CKA_VERIFY, True), (PyKCS11.CKA_VALUE, big(pub.y))]
    return private, public


def main():
    library, slot, pin, folder = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    lib = PyKCS11.PyKCS11Lib()
    lib.load(library)
    session = lib.openSession(slot, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
    session.login(pin)
    made = [rsa_pair(load(folder + "/rsa.pem"), [1], "rsa"), ec_pair(load(folder + "/ec.pem"), [2], "ec"),
            dsa_pair(load(folder + "/dsa.pem"), [3], "dsa")]
    for private, public in made:
        session.createObject(private)
        try:
            session.createObject(public)
        except PyKCS11.PyKCS11Error:
            # A token that fills CKA_MODULUS_BITS itself may refuse it from the creator.
            session.createObject([a for a in public if a[0] != PyKCS11.CKA_MODULUS_BITS])
    session.createObject(common(PyKCS11.CKO_SECRET_KEY, PyKCS11.CKK_AES, [4], "aes") + [
        (PyKCS11.CKA_VALUE, list(range(16))), (PyKCS11.CKA_ENCRYPT, True), (PyKCS11.CKA_DECRYPT, True),
        (PyKCS11.CKA_SIGN, True), (PyKCS11.CKA_VERIFY, True)])
    session.logout()
    session.closeSession()


if __name__ == "__main__":
    main()
