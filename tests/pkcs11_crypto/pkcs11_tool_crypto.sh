#!/usr/bin/env bash
# OpenSC's pkcs11-tool doing cryptography with the token on both slots, with
# keys imported by C_CreateObject, and the openssl command checking its
# results: its self-test (--test --login --allow-sw), digests, signatures both
# ways (the public key read back from the token), AES-CBC-PAD against
# openssl enc, HMAC against openssl dgst.
# Usage: pkcs11_tool_crypto.sh <path to libpyl8zyns_64.so> <import_keys.py>
set -u
lib=$1
importer=$2
for tool in pkcs11-tool openssl; do
  command -v $tool >/dev/null || { echo "SKIPPED: $tool is not installed"; exit 77; }
done
/usr/bin/python3 -c 'import PyKCS11, cryptography' 2>/dev/null || { echo "SKIPPED: python3-pykcs11 or python3-cryptography missing"; exit 77; }
root=$(mktemp -d /tmp/zyn_tool_crypto_XXXXXX)
trap 'rm -rf "$root"' EXIT
export ZYN_PKCS11_ROOT=$root
so_pin=Abcdefgh12345678
pin=Zyxwvuts98765432
failures=0
cd "$root"

step() {  # step <what> <command...>: the command must succeed; its output is kept
  local what=$1; shift
  if "$@" >"$root/out" 2>&1; then echo "ok   $what"; else echo "FAIL $what"; sed 's/^/     /' "$root/out"; failures=$((failures + 1)); fi
}
shows() {
  if grep -Eq "$2" "$root/out"; then echo "ok   $1"; else echo "FAIL $1: no match for '$2' in:"; sed 's/^/     /' "$root/out"; failures=$((failures + 1)); fi
}
hex() { od -An -tx1 -v "$1" | tr -d ' \n'; }
lacks() {
  if grep -Eq "$2" "$root/out"; then echo "FAIL $1: '$2' found in:"; sed 's/^/     /' "$root/out"; failures=$((failures + 1)); else echo "ok   $1"; fi
}

openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa.pem 2>/dev/null
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.pem 2>/dev/null
openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:2048 -out dsa_params.pem 2>/dev/null
openssl genpkey -paramfile dsa_params.pem -out dsa.pem 2>/dev/null
openssl pkey -in dsa.pem -pubout -out dsa_pub.pem
head -c 1000 /dev/urandom >data
rs_to_der='
import sys
from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature
raw = open(sys.argv[1], "rb").read()
half = len(raw) // 2
der = encode_dss_signature(int.from_bytes(raw[:half], "big"), int.from_bytes(raw[half:], "big"))
open(sys.argv[2], "wb").write(der)
'
aes_key=000102030405060708090a0b0c0d0e0f
iv=0f0e0d0c0b0a09080706050403020100

for slot in 0 1; do
  echo "== slot $slot"
  t() { pkcs11-tool --module "$lib" --slot "$slot" "$@"; }
  u() { t --login --pin "$pin" "$@"; }
  step "init token" t --init-token --label "crypto $slot" --so-pin "$so_pin"
  step "init user PIN" t --init-pin --so-pin "$so_pin" --pin "$pin"
  step "import keys" /usr/bin/python3 "$importer" "$lib" "$slot" "$pin" "$root"
  step "self-test" u --test --allow-sw
  shows "self-test reports no errors" "^No errors"
  lacks "self-test prints no error or warning" "error:|failed|warning"
  shows "self-test signed with RSA" "SHA256-RSA-PKCS: OK"

  step "SHA256 digest" u --hash -m SHA256 -i data -o digest
  [ "$(hex digest)" = "$(openssl dgst -sha256 -r data | cut -d' ' -f1)" ] && echo "ok   digest matches" \
    || { echo "FAIL digest matches"; failures=$((failures + 1)); }
  step "read RSA public key" u --read-object --type pubkey --id 01 -o rsa_pub.der
  openssl pkey -pubin -inform DER -in rsa_pub.der -out rsa_pub.pem
  step "read EC public key" u --read-object --type pubkey --id 02 -o ec_pub.der
  openssl pkey -pubin -inform DER -in ec_pub.der -out ec_pub.pem
  rsa_mechanisms="SHA256-RSA-PKCS SHA384-RSA-PKCS"
  [ "$slot" = 0 ] && rsa_mechanisms="$rsa_mechanisms SHA256-RSA-PKCS-PSS"  # the FIPS slot offers no PSS
  for m in $rsa_mechanisms; do
    opts=(); case $m in *PSS) opts=(-sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:-1);; esac
    md=sha${m:3:3}
    step "$m signature by the token" u --sign -m "$m" --id 01 -i data -o sig
    step "$m verified by openssl" openssl dgst "-$md" "${opts[@]}" -verify rsa_pub.pem -signature sig data
    step "$m signature by openssl" openssl dgst "-$md" "${opts[@]}" -sign rsa.pem -out osig data
    step "$m verified by the token" u --verify -m "$m" --id 01 -i data --signature-file osig
  done
  step "ECDSA-SHA1 signature by the token" u --sign -m ECDSA-SHA1 --id 02 -i data -o sig --signature-format openssl
  step "ECDSA-SHA1 verified by openssl" openssl dgst -sha1 -verify ec_pub.pem -signature sig data
  step "ECDSA-SHA1 signature by openssl" openssl dgst -sha1 -sign ec.pem -out osig data
  step "ECDSA-SHA1 verified by the token" u --verify -m ECDSA-SHA1 --id 02 -i data --signature-file osig --signature-format openssl
  printf 'tampered' >>data.bad; cat data >>data.bad
  step "ECDSA-SHA1 of other data" u --verify -m ECDSA-SHA1 --id 02 -i data.bad --signature-file osig --signature-format openssl
  shows "ECDSA-SHA1 of other data refused" "Invalid signature"
  # pkcs11-tool passes DSA signatures on as they are: r || s here.
  step "DSA-SHA1 signature by the token" u --sign -m DSA-SHA1 --id 03 -i data -o sig
  step "DSA-SHA1 signature to DER" /usr/bin/python3 -c "$rs_to_der" sig sig.der
  step "DSA-SHA1 verified by openssl" openssl dgst -sha1 -verify dsa_pub.pem -signature sig.der data
  step "AES-CBC-PAD encryption" u --encrypt -m AES-CBC-PAD --id 04 --iv "$iv" -i data -o sealed
  step "openssl decrypts it" sh -c "openssl enc -d -aes-128-cbc -K $aes_key -iv $iv -in sealed | cmp - data"
  openssl enc -aes-128-cbc -K "$aes_key" -iv "$iv" -in data -out osealed
  step "AES-CBC-PAD decryption of openssl's" u --decrypt -m AES-CBC-PAD --id 04 --iv "$iv" -i osealed -o opened
  step "plaintext back" cmp opened data
  step "SHA256-HMAC" u --sign -m SHA256-HMAC --id 04 -i data -o mac
  [ "$(hex mac)" = "$(openssl dgst -sha256 -mac HMAC -macopt hexkey:$aes_key -r data | cut -d' ' -f1)" ] \
    && echo "ok   HMAC matches" || { echo "FAIL HMAC matches"; failures=$((failures + 1)); }
  rm -f data.bad
done
echo "$failures failed checks"
[ "$failures" -eq 0 ]
