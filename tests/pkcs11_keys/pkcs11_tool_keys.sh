#!/usr/bin/env bash
# OpenSC's pkcs11-tool making keys in the token on both slots: an AES key,
# RSA-2048 and EC key pairs (several named curves), each found again and used
# by later pkcs11-tool processes; an AES key wrapped and unwrapped under
# another and an ECDH secret derived. The openssl command checks the
# signatures on the public keys read back from the token (EC public keys
# through PyKCS11: this pkcs11-tool cannot export 384-bit curves' keys),
# unwraps what the token wrapped and derives the same secret.
# Usage: pkcs11_tool_keys.sh <path to libpyl8zyns_64.so>
set -u
lib=$1
for tool in pkcs11-tool openssl; do
  command -v $tool >/dev/null || { echo "SKIPPED: $tool is not installed"; exit 77; }
done
name=tool_keys
source "$(dirname "$0")/steps.sh"
/usr/bin/python3 -c 'import PyKCS11, cryptography' 2>/dev/null || { echo "SKIPPED: python3-pykcs11 or python3-cryptography missing"; exit 77; }
export_ec='
import sys, PyKCS11
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.serialization import load_der_public_key
lib_path, slot, pin, key_id, out = sys.argv[1:]
lib = PyKCS11.PyKCS11Lib(); lib.load(lib_path)
session = lib.openSession(int(slot)); session.login(pin)
key = session.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_PUBLIC_KEY), (PyKCS11.CKA_ID, bytes.fromhex(key_id))])[0]
point, params = (bytes(v) for v in session.getAttributeValue(key, [PyKCS11.CKA_EC_POINT, PyKCS11.CKA_EC_PARAMS]))
point = point[3:] if point[1] == 0x81 else point[2:]
def der(tag, body): return bytes([tag]) + (bytes([len(body)]) if len(body) < 128 else bytes([0x81, len(body)])) + body
spki = der(0x30, der(0x30, bytes.fromhex("06072a8648ce3d0201") + params) + der(0x03, b"\x00" + point))
open(out, "wb").write(load_der_public_key(spki).public_bytes(serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo))
'
head -c 1000 /dev/urandom >data
iv=000102030405060708090a0b0c0d0e0f
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out peer.pem 2>/dev/null
openssl pkey -in peer.pem -pubout -outform DER -out peer_pub.der
openssl dgst -sha256 -binary data >data.sha256

for slot in 0 1; do
  echo "== slot $slot"
  u() { pkcs11-tool --module "$lib" --slot "$slot" --login --pin "$pin" "$@"; }
  init_token "$slot"

  step "AES-256 key generated" u --keygen --key-type AES:32 --label aes --id 20
  shows "AES key is local and 32 bytes" "AES length 32"
  step "AES key encrypts" u --encrypt -m AES-CBC-PAD --iv 000102030405060708090a0b0c0d0e0f --id 20 -i data -o data.enc
  step "AES key decrypts" u --decrypt -m AES-CBC-PAD --iv 000102030405060708090a0b0c0d0e0f --id 20 -i data.enc -o data.dec
  same "AES round trip" data data.dec

  step "RSA-2048 key pair generated" u --keypairgen --key-type rsa:2048 --label rsa --id 21
  shows "RSA public key has 2048 bits" "RSA 2048 bits"
  step "RSA signature by the token" u --sign -m SHA256-RSA-PKCS --id 21 -i data -o rsa.sig
  step "RSA signature verified by the token" u --verify -m SHA256-RSA-PKCS --id 21 -i data --signature-file rsa.sig
  step "RSA public key read back" u --read-object --type pubkey --id 21 -o rsa_pub.der
  step "RSA signature verified by openssl" openssl dgst -sha256 -keyform DER -verify rsa_pub.der -signature rsa.sig data
  step "RSA encryption by openssl" openssl pkeyutl -encrypt -keyform DER -pubin -inkey rsa_pub.der -in data.sha256 -out rsa.enc
  step "RSA decryption by the token" u --decrypt -m RSA-PKCS --id 21 -i rsa.enc -o rsa.dec
  same "RSA decryption matches" data.sha256 rsa.dec

  curves="prime256v1 secp384r1 secp521r1"
  [ "$slot" = 0 ] && curves="$curves secp256k1 brainpoolP256r1 brainpoolP384r1"
  n=30
  for curve in $curves; do
    n=$((n + 1))
    step "EC $curve key pair generated" u --keypairgen --key-type "EC:$curve" --label "ec $curve" --id $n
    step "EC $curve signature by the token" u --sign -m ECDSA --signature-format openssl --id $n -i data.sha256 -o ec.sig
    step "EC $curve signature verified by the token" u --verify -m ECDSA --signature-format openssl --id $n -i data.sha256 --signature-file ec.sig
    step "EC $curve public key read back" /usr/bin/python3 -c "$export_ec" "$lib" "$slot" "$pin" $n ec_pub.pem
    step "EC $curve signature verified by openssl" openssl pkeyutl -verify -pubin -inkey ec_pub.pem -in data.sha256 -sigfile ec.sig
  done

  step "wrapping key generated" u --keygen --key-type AES:32 --id 40 --label kek --usage-wrap --extractable
  kek=$(grep -Eo 'VALUE: +[0-9a-f]+' "$root/out" | awk '{print $2}')
  step "key to wrap generated" u --keygen --key-type AES:16 --id 41 --label target --extractable
  target=$(grep -Eo 'VALUE: +[0-9a-f]+' "$root/out" | awk '{print $2}')
  step "key wrapped" u --wrap -m AES-CBC-PAD --iv "$iv" --id 40 --application-id 41 -o wrapped
  openssl enc -d -aes-256-cbc -K "$kek" -iv "$iv" -in wrapped -out unwrapped 2>/dev/null
  /usr/bin/python3 -c 'import sys; sys.stdout.buffer.write(bytes.fromhex(sys.argv[1]))' "$target" >target
  same "openssl unwraps the wrapped key" unwrapped target
  step "key unwrapped" u --unwrap -m AES-CBC-PAD --iv "$iv" --id 40 -i wrapped --key-type AES: --application-id 42 --application-label unwrapped
  step "unwrapped key decrypts what the wrapped key encrypted" u --encrypt -m AES-CBC-PAD --iv "$iv" --id 41 -i data -o by_target
  step "unwrapped key decrypts" u --decrypt -m AES-CBC-PAD --iv "$iv" --id 42 -i by_target -o by_unwrapped
  same "unwrapped key is the wrapped key" data by_unwrapped

  step "EC key pair for derivation" u --keypairgen --key-type EC:prime256v1 --id 43 --label ecdh --usage-derive
  step "ECDH secret derived by the token" u --derive -m ECDH1-DERIVE --id 43 -i peer_pub.der -o secret
  step "token's ECDH public key read back" /usr/bin/python3 -c "$export_ec" "$lib" "$slot" "$pin" 43 ecdh_pub.pem
  step "ECDH secret derived by openssl" openssl pkeyutl -derive -inkey peer.pem -peerkey ecdh_pub.pem -out osecret
  same "both secrets agree" secret osecret

  step "keys listed by a new process" u --list-objects
  shows "AES key found again" "label: +aes"
  shows "RSA private key found again" "Private Key Object; RSA"
  shows "EC key found again" "label: +ec prime256v1"
  step "a key pair with a modulus too small is refused" bash -c "! pkcs11-tool --module '$lib' --slot $slot --login --pin $pin --keypairgen --key-type rsa:256 --id 29"
done

finish
