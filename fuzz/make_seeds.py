#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets into fuzz/corpus/.

Keys and parameters come from the openssl command line tool and from the
known-answer PKCS #8 keys in tests/data; Kyber and Dilithium inputs from the
built library's export table; keystores from OpenSC's pkcs11-tool driving the
built library; object texts and templates are written out here. Run from the source tree after a build:
    fuzz/make_seeds.py build/lib64/libpyl8zyns_64.so
Seeds made once are kept in the tree; rerunning replaces them with new keys.
"""
import ctypes
import os
import pathlib
import struct
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
CORPUS = ROOT / "fuzz" / "corpus"

# The decoder numbers of der_import_fuzz.cpp's table.
PKCS8, RSA_PRIV, DSA_PRIV, EC_PRIV, RSA_PUB, DSA_PUB, PUBKEY, DH_PARAMS, DSA_PARAMS, DSA_PUBLIC_KEY, \
    DSA_PRIVATE_KEY, DSA_PUBKEY, ECDSA_SIG, EC_PRIVATE_KEY, EC_PARAMETERS, ECPK_PARAMETERS, DSA_SIG = range(17)


def openssl(*args, stdin=None):
    return subprocess.run(["openssl", *args], input=stdin, capture_output=True, check=True).stdout


def write(target, name, data):
    folder = CORPUS / target
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_bytes(bytes(data))


def der_seeds():
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        rsa, dsa, ec = tmp / "rsa.pem", tmp / "dsa.pem", tmp / "ec.pem"
        openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-out", str(rsa))
        openssl("dsaparam", "-genkey", "-out", str(dsa), "1024")
        openssl("ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", str(ec))
        dh = openssl("dhparam", "-outform", "DER", stdin=openssl("genpkey", "-genparam", "-algorithm", "DH",
                                                                  "-pkeyopt", "group:ffdhe2048"))
        seeds = {
            "rsa_pkcs8": (PKCS8, openssl("pkcs8", "-topk8", "-nocrypt", "-outform", "DER", "-in", str(rsa))),
            "dsa_pkcs8": (PKCS8, openssl("pkcs8", "-topk8", "-nocrypt", "-outform", "DER", "-in", str(dsa))),
            "rsa_private": (RSA_PRIV, openssl("rsa", "-traditional", "-outform", "DER", "-in", str(rsa))),
            "dsa_private": (DSA_PRIV, openssl("dsa", "-outform", "DER", "-in", str(dsa))),
            "ec_private": (EC_PRIV, openssl("ec", "-outform", "DER", "-in", str(ec))),
            "rsa_public": (RSA_PUB, openssl("rsa", "-RSAPublicKey_out", "-outform", "DER", "-in", str(rsa))),
            "rsa_spki": (PUBKEY, openssl("pkey", "-pubout", "-outform", "DER", "-in", str(rsa))),
            "ec_spki": (PUBKEY, openssl("pkey", "-pubout", "-outform", "DER", "-in", str(ec))),
            "dh_params": (DH_PARAMS, dh),
            "dsa_params": (DSA_PARAMS, openssl("dsaparam", "-outform", "DER", "-in", str(dsa))),
            "dsa_private_key": (DSA_PRIVATE_KEY, openssl("dsa", "-outform", "DER", "-in", str(dsa))),
            "dsa_spki": (DSA_PUBKEY, openssl("dsa", "-pubout", "-outform", "DER", "-in", str(dsa))),
            "ecdsa_sig": (ECDSA_SIG, openssl("dgst", "-sha256", "-sign", str(ec), stdin=b"message")),
            "ec_private_key": (EC_PRIVATE_KEY, openssl("ec", "-outform", "DER", "-in", str(ec))),
            "ec_named_curve": (EC_PARAMETERS, openssl("ecparam", "-name", "prime256v1", "-outform", "DER")),
            "ec_explicit_curve": (ECPK_PARAMETERS, openssl("ecparam", "-name", "prime256v1", "-param_enc",
                                                           "explicit", "-outform", "DER")),
            "dsa_sig": (DSA_SIG, openssl("dgst", "-sha256", "-sign", str(dsa), stdin=b"message")),
        }
    for line in (ROOT / "tests" / "data" / "pkcs8_keys.txt").read_text().splitlines():
        if line.startswith("name = "):
            name = line[7:].strip()
        elif line.startswith("pkcs8 = "):
            seeds[name + "_pkcs8"] = (PKCS8, bytes.fromhex(line[8:].strip()))
    for name, (decoder, der) in seeds.items():
        write("der_import", name, bytes([decoder, 0]) + der)


class ExportEntry(ctypes.Structure):
    _fields_ = [("name", ctypes.c_char_p), ("function", ctypes.c_void_p)]


def export_function(lib, name, restype, *argtypes):
    lib.pyl_exp_init.restype = ctypes.POINTER(ExportEntry)
    rows = lib.pyl_exp_init()
    i = 0
    while rows[i].name is not None:
        if rows[i].name == name.encode():
            return ctypes.CFUNCTYPE(restype, *argtypes)(rows[i].function)
        i += 1
    raise KeyError(name)


def pq_seeds(library):
    lib = ctypes.CDLL(library)
    buf = ctypes.c_char_p
    u32, u64p = ctypes.c_uint32, ctypes.POINTER(ctypes.c_uint64)
    kem_keypair = export_function(lib, "crypto_kem_keypair", ctypes.c_int, buf, buf, u32)
    kem_enc = export_function(lib, "crypto_kem_enc", ctypes.c_int, buf, buf, buf, u32)
    for k in (2, 3, 4):
        pk, sk = ctypes.create_string_buffer(352 * k + 32), ctypes.create_string_buffer(768 * k + 96)
        ct, ss = ctypes.create_string_buffer(352 * k + 96), ctypes.create_string_buffer(32)
        assert kem_keypair(pk, sk, k) == 0 and kem_enc(ct, ss, pk, k) == 0
        write("kyber_decaps", "rank%d_valid" % k, bytes([k, 0]) + ct.raw + sk.raw)
        write("kyber_decaps", "rank%d_own_key" % k, bytes([k, 1]) + ct.raw)

    sign_keypair = export_function(lib, "crypto_sign_keypair", ctypes.c_int, buf, buf, u32)
    sign = export_function(lib, "crypto_sign", ctypes.c_int, buf, u64p, buf, ctypes.c_uint64, buf, u32)
    sizes = {q: export_function(lib, q, u32, u32) for q in
             ("to_DIL_CRYPTO_PUBLICKEYBYTES", "to_DIL_CRYPTO_SECRETKEYBYTES", "to_DIL_CRYPTO_BYTES")}
    message = b"a message to sign"
    for mode in range(4):
        pk = ctypes.create_string_buffer(sizes["to_DIL_CRYPTO_PUBLICKEYBYTES"](mode))
        sk = ctypes.create_string_buffer(sizes["to_DIL_CRYPTO_SECRETKEYBYTES"](mode))
        sm = ctypes.create_string_buffer(len(message) + sizes["to_DIL_CRYPTO_BYTES"](mode))
        sm_len = ctypes.c_uint64()
        assert sign_keypair(pk, sk, mode) == 0
        assert sign(sm, ctypes.byref(sm_len), message, len(message), sk, mode) == 0
        write("dilithium_verify", "mode%d_valid" % mode, bytes([mode, 0]) + pk.raw + sm.raw[:sm_len.value])
        write("dilithium_verify", "mode%d_sign_and_change" % mode, bytes([mode, 2, 7, 0, 1]) + message)


def keystore_seeds(library):
    so_pin, user_pin = "Abcdefgh12345678", "Zyxwvuts98765432"
    with tempfile.TemporaryDirectory() as tmp:
        env = dict(os.environ, ZYN_PKCS11_ROOT=tmp)
        tool = ["pkcs11-tool", "--module", library, "--slot", "0"]
        run = lambda *args: subprocess.run(tool + list(args), env=env, capture_output=True, check=True)
        run("--init-token", "--so-pin", so_pin, "--label", "seed token")
        write("keystore_load", "initialised", b"\x01" + (pathlib.Path(tmp) / "Slot0.kst").read_bytes())
        run("--login", "--login-type", "so", "--so-pin", so_pin, "--init-pin", "--pin", user_pin)
        data = pathlib.Path(tmp) / "data"
        data.write_bytes(b"seed data")
        run("--login", "--pin", user_pin, "--write-object", str(data), "--type", "data", "--label", "public")
        run("--login", "--pin", user_pin, "--write-object", str(data), "--type", "data", "--label", "private",
            "--private")
        keystore = (pathlib.Path(tmp) / "Slot0.kst").read_bytes()
    write("keystore_load", "two_objects_public", b"\x00" + keystore)
    write("keystore_load", "two_objects_logged_in", b"\x03" + keystore)


def object_text_seeds():
    data = "<OBJ attrs=0002>\n<ATTR=CKA_CLASS:8=CKO_DATA>\n<ATTR=CKA_LABEL:4=6869>\n</OBJ>\n"
    secret = ("<OBJ attrs=0006>\n<ATTR=CKA_CLASS:14=CKO_SECRET_KEY>\n<ATTR=CKA_KEY_TYPE:7=CKK_AES>\n"
              "<ATTR=CKA_TOKEN:1=1>\n<ATTR=CKA_VALUE_LEN:16=0000000000000020>\n<ATTR=CKA_LABEL:6=616263>\n"
              "<ATTR=CKA_ID:6=00ff10>\n</OBJ>\n")
    sensitive = ("<OBJ attrs=0005>\n<ATTR=CKA_CLASS:14=CKO_SECRET_KEY>\n<ATTR=CKA_KEY_TYPE:7=CKK_AES>\n"
                 "<ATTR=CKA_TOKEN:1=1>\n<ATTR=CKA_SENSITIVE:1=1>\n<ATTR=CKA_VALUE:64=" + "5a" * 32 + ">\n</OBJ>\n")
    rsa = ("<OBJ attrs=0005>\n<ATTR=CKA_CLASS:15=CKO_PRIVATE_KEY>\n<ATTR=CKA_KEY_TYPE:7=CKK_RSA>\n"
           "<ATTR=CKA_PRIVATE:1=1>\n<ATTR=CKA_MODULUS:8=c3a5e1f7>\n<ATTR=CKA_PRIVATE_EXPONENT:8=01020304>\n</OBJ>\n")
    # First byte: no protection, or the master key under format version 2, 3 or 4.
    seeds = {"data": (0, data), "secret_key": (0, secret), "two_objects": (0, data + secret),
             "sensitive_v2": (1, sensitive), "sensitive_v3": (2, sensitive), "sensitive_v4": (3, sensitive),
             "private_rsa_v4": (3, rsa)}
    for name, (protection, text) in seeds.items():
        write("object_text", name, bytes([protection]) + text.encode())


def create_template_seeds():
    # The selectors index create_template_fuzz.cpp's table of attribute types.
    CLASS, KEY_TYPE, TOKEN, PRIVATE, LABEL, VALUE, SENSITIVE, EXTRACTABLE = range(8)
    ulong = lambda v: struct.pack("<Q", v)
    entry = lambda sel, value, null=False: bytes([sel, len(value) | (0x80 if null else 0)]) + value
    rw = 8  # state byte: login state (mod 5) plus the read/write bit
    seeds = {
        "data_object": bytes([rw | 2]) + entry(CLASS, ulong(0)) + entry(LABEL, b"label") + entry(VALUE, b"value")
        + b"\xff" + entry(LABEL, b"new"),
        "aes_key": bytes([rw | 3]) + entry(CLASS, ulong(4)) + entry(KEY_TYPE, ulong(0x1f)) + entry(VALUE, b"k" * 32)
        + entry(SENSITIVE, b"\x01") + b"\xff" + entry(EXTRACTABLE, b"\x00"),
        "token_object": bytes([rw | 3]) + entry(CLASS, ulong(0)) + entry(TOKEN, b"\x01") + entry(PRIVATE, b"\x01")
        + b"\xff" + entry(TOKEN, b"\x00"),
        "value_missing": bytes([rw | 2]) + entry(CLASS, ulong(0)) + entry(LABEL, b"abcde", null=True),
        "class_twice": bytes([rw | 2]) + entry(CLASS, ulong(0)) + entry(CLASS, ulong(1)),
    }
    for name, data in seeds.items():
        write("create_template", name, data)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    der_seeds()
    pq_seeds(sys.argv[1])
    keystore_seeds(sys.argv[1])
    object_text_seeds()
    create_template_seeds()
