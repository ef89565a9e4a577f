#!/usr/bin/env bash
# OpenSSL's pkcs11 engine signs with the token's RSA and EC keys, named by
# pkcs11: URIs, reaching the token through p11-kit (a user module file whose
# x-init-reserved line names the keystore folder and asks for ECDSA
# signatures as r || s); openssl verifies with the public keys. The engine
# makes itself OpenSSL's default in that process, so this also shows that the
# crypto module keeps its own key handling. p11-kit reads a user's module
# files except as root, so as root the engine runs as nobody.
# Usage: engine_client.sh <libpyl8zyns_64.so> <zyn-token>
set -u
source "$(dirname "$0")/client_lib.sh"
skip_without p11-kit p11-kit
engine=$(find /usr/lib/*/engines-3 -name pkcs11.so 2>/dev/null | head -1)
if [ -z "$engine" ]; then echo "SKIPPED: the pkcs11 engine is not installed (Debian package libengine-pkcs11-openssl)"; exit 77; fi
prepare_token "engine token"
home=$root/home
mkdir -p "$home/.config/pkcs11/modules"
printf 'module: %s\nx-init-reserved: root=%s signature-format=pkcs11\n' "$lib" "$root" >"$home/.config/pkcs11/modules/zyn.module"
for key in rsa ec; do openssl pkey -in "$root/$key.key" -pubout -out "$root/$key.pub"; done
printf 'signed by the engine\n' | openssl dgst -sha256 -binary >"$root/digest"
as_user=()
if [ "$(id -u)" -eq 0 ]; then
  chmod -R a+rX "$root"
  chown -R 65534:65534 "$root"
  as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
fi
for key in rsa ec; do
  check "openssl pkeyutl -sign with the $key key's pkcs11: URI" \
    env -u ZYN_PKCS11_ROOT -u ZYN_P11_SIGNATURE_FORMAT HOME="$home" "${as_user[@]}" \
    openssl pkeyutl -engine pkcs11 -keyform engine -sign \
    -inkey "pkcs11:token=engine%20token;object=$key%20key;type=private;pin-value=$user_pin" \
    -in "$root/digest" -out "$root/$key.sig"
  check "the $key signature verifies" openssl pkeyutl -verify -pubin -inkey "$root/$key.pub" -in "$root/digest" \
    -sigfile "$root/$key.sig"
done
finish
