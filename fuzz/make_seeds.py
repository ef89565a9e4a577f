#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets into fuzz/corpus/.

Keys and parameters come from the openssl command line tool and from the
known-answer PKCS #8 keys in tests/data; Kyber and Dilithium inputs from the
built library's export table. Run from the source tree after a build:
    fuzz/make_seeds.py build/lib64/libpyl8zyns_64.so
Seeds made once are kept in the tree; rerunning replaces them with new keys.
"""
import ctypes
import pathlib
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


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    der_seeds()
    pq_seeds(sys.argv[1])
