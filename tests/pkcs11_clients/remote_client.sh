#!/usr/bin/env bash
# The token served to other programs by p11-kit's remote protocol: p11-kit
# server holds the library and one token on a private socket; pkcs11-tool
# reaches it through p11-kit-client.so, with no access to the keystore
# folder itself: lists the token, logs in, lists the objects, signs with the
# RSA key (openssl checks the signature), draws random bytes.
# Usage: remote_client.sh <libpyl8zyns_64.so> <zyn-token>
set -u
source "$(dirname "$0")/client_lib.sh"
skip_without p11-kit p11-kit
skip_without pkcs11-tool opensc
client=$(find /usr/lib/*/pkcs11 /usr/lib/pkcs11 -name p11-kit-client.so 2>/dev/null | head -1)
if [ -z "$client" ]; then echo "SKIPPED: p11-kit-client.so is not installed (Debian package p11-kit-modules)"; exit 77; fi
prepare_token "remote token"
p11-kit server -f -n "$root/server.sock" --provider "$lib" "pkcs11:token=remote%20token" \
  >"$root/server.log" 2>&1 </dev/null &
server=$!
cleanup_hook() { kill "$server" 2>/dev/null; }
for _ in $(seq 100); do [ -S "$root/server.sock" ] && break; sleep 0.1; done
remote() { env -u ZYN_PKCS11_ROOT P11_KIT_SERVER_ADDRESS="unix:path=$root/server.sock" \
  pkcs11-tool --module "$client" "$@"; }
check "list the remote token" remote --list-token-slots
holds "the served token" "token label +: remote token"
check "log in and list the objects" remote --login --pin "$user_pin" --list-objects
holds "the RSA key" "label: +rsa key"
holds "the EC key" "label: +ec key"
holds "the certificate" "Certificate Object"
openssl pkey -in "$root/rsa.key" -pubout -out "$root/rsa.pub"
printf 'signed on the server\n' >"$root/msg"
check "sign with the remote RSA key" remote --login --pin "$user_pin" --sign -m SHA256-RSA-PKCS --label "rsa key" \
  -i "$root/msg" -o "$root/msg.sig"
check "the remote signature verifies" openssl dgst -sha256 -verify "$root/rsa.pub" -signature "$root/msg.sig" "$root/msg"
check "random bytes" remote --generate-random 32 --output-file "$root/random"
if [ "$(stat -c %s "$root/random" 2>/dev/null)" = 32 ]; then echo "ok   32 random bytes"; else echo "FAIL 32 random bytes"; failures=$((failures + 1)); fi
finish
