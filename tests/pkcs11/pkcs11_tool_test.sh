#!/usr/bin/env bash
# OpenSC's pkcs11-tool driving the token in a fresh keystore folder: lists
# slots and mechanisms, initialises the token and the user PIN, writes, lists,
# reads and deletes a data object, imports an RSA public key and lists it with
# its size and usage, changes the user PIN and draws random bytes. Every pkcs11-tool run is a process of its own, so each step finds
# what the previous one stored in the keystore.
# Usage: pkcs11_tool_test.sh <path to libpyl8zyns_64.so>
set -u
lib=$1
if ! command -v pkcs11-tool >/dev/null; then
  echo "SKIPPED: pkcs11-tool is not installed (Debian package opensc)"; exit 77
fi
root=$(mktemp -d /tmp/zyn_pkcs11_tool_XXXXXX)
trap 'rm -rf "$root"' EXIT
export ZYN_PKCS11_ROOT=$root
so_pin=Abcdefgh12345678
user_pin=Zyxwvuts98765432
new_pin=Qwertyui13572468
failures=0

tool() { pkcs11-tool --module "$lib" --slot 0 "$@"; }
step() {  # step <what> <command...>: the command must succeed; its output is kept
  local what=$1; shift
  if "$@" >"$root/out" 2>&1; then echo "ok   $what"; else echo "FAIL $what"; sed 's/^/     /' "$root/out"; failures=$((failures + 1)); fi
}
refused() {  # refused <what> <command...>: the command must fail
  local what=$1; shift
  if "$@" >"$root/out" 2>&1; then echo "FAIL $what (succeeded)"; failures=$((failures + 1)); else echo "ok   $what"; fi
}
shows() {  # shows <what> <extended regex>: the last output must match
  if grep -Eq "$2" "$root/out"; then echo "ok   $1"; else echo "FAIL $1: no match for '$2' in:"; sed 's/^/     /' "$root/out"; failures=$((failures + 1)); fi
}
lacks() {
  if grep -Eq "$2" "$root/out"; then echo "FAIL $1: '$2' found in:"; sed 's/^/     /' "$root/out"; failures=$((failures + 1)); else echo "ok   $1"; fi
}

step "list slots" pkcs11-tool --module "$lib" --list-slots
shows "both slots" "Slot 1 \(0x1\): ZYN .*\(FIPS\)"
step "list mechanisms" tool --list-mechanisms
shows "mechanisms listed" "SHA256"
step "init token" tool --init-token --label "tool token" --so-pin "$so_pin"
step "token listed" pkcs11-tool --module "$lib" --list-token-slots
shows "new label" "token label +: tool token"
step "init user PIN" tool --init-pin --so-pin "$so_pin" --pin "$user_pin"
printf 'stored by pkcs11-tool\n' >"$root/data.in"
step "write a data object" tool --login --pin "$user_pin" --write-object "$root/data.in" --type data --label "tool data"
step "list objects (second process)" tool --login --pin "$user_pin" --list-objects
shows "data object found" "label: +'tool data'"
step "read the data object" tool --login --pin "$user_pin" --read-object --type data --label "tool data" -o "$root/data.out"
if cmp -s "$root/data.in" "$root/data.out"; then echo "ok   value read back"; else echo "FAIL value read back"; failures=$((failures + 1)); fi
openssl genrsa -out "$root/rsa.pem" 2048 2>/dev/null && openssl rsa -in "$root/rsa.pem" -pubout -outform DER -out "$root/rsa.der" 2>/dev/null
step "import an RSA public key" tool --login --pin "$user_pin" --write-object "$root/rsa.der" --type pubkey --label "tool rsa"
step "list public keys (second process)" tool --login --pin "$user_pin" --list-objects --type pubkey
shows "RSA key listed with its size" "Public Key Object; RSA 2048 bits"
shows "RSA key listed with its default usage" "Usage: +encrypt, verify, wrap"
step "change the user PIN" tool --login --pin "$user_pin" --change-pin --new-pin "$new_pin"
refused "old PIN refused" tool --login --pin "$user_pin" --list-objects
step "list objects with the new PIN" tool --login --pin "$new_pin" --list-objects
shows "data object found again" "label: +'tool data'"
step "delete the data object" tool --login --pin "$new_pin" --delete-object --type data --label "tool data"
step "list objects after deletion" tool --login --pin "$new_pin" --list-objects
lacks "data object gone" "tool data"
step "generate random bytes" tool --generate-random 32 --output-file "$root/random"
if [ "$(stat -c %s "$root/random" 2>/dev/null)" = 32 ]; then echo "ok   32 random bytes"; else echo "FAIL 32 random bytes"; failures=$((failures + 1)); fi

# Public objects (a certificate and its public key) are listed by the next
# processes without a PIN: pkcs11-tool, ssh-keygen -D and NSS's certutil.
if openssl req -x509 -newkey rsa:2048 -nodes -keyout "$root/key.pem" -out "$root/cert.pem" -subj /CN=zyn -days 2 \
     >/dev/null 2>&1 && openssl x509 -in "$root/cert.pem" -outform der -out "$root/cert.der" \
     && openssl rsa -in "$root/key.pem" -pubout -outform der -out "$root/pub.der" 2>/dev/null; then
  step "write a certificate" tool --login --pin "$new_pin" --write-object "$root/cert.der" --type cert --label zcert --id 01
  step "write its public key" tool --login --pin "$new_pin" --write-object "$root/pub.der" --type pubkey --label zpub --id 01
  step "list objects without a login" tool --list-objects
  shows "certificate listed without a PIN" "label: +zcert"
  if command -v ssh-keygen >/dev/null; then
    step "ssh-keygen -D" ssh-keygen -D "$lib"
    shows "public key listed by ssh-keygen" "^ssh-rsa .* zpub"
  fi
  if command -v certutil >/dev/null && command -v modutil >/dev/null; then
    mkdir -p "$root/nss"
    step "NSS database" certutil -N -d "sql:$root/nss" --empty-password
    step "module added to NSS" sh -c "echo | modutil -dbdir 'sql:$root/nss' -add zyn -libfile '$lib' -force"
    step "certutil -L -h all" certutil -L -h all -d "sql:$root/nss"
    shows "certificate listed by certutil" ":zcert"
  fi
fi

if [ "$(stat -c %a "$root/Slot0.kst")" = 600 ]; then echo "ok   keystore 0600"; else echo "FAIL keystore permissions"; failures=$((failures + 1)); fi
grep -q ',C_SetPIN,OK$' "$root/Slot0.aud" && grep -q ',None,.*,C_Login,PIN_INCORRECT$' "$root/Slot0.aud" \
  && echo "ok   audit lines" || { echo "FAIL audit lines"; cat "$root/Slot0.aud"; failures=$((failures + 1)); }
if grep -aq -e "$user_pin" -e "$new_pin" -e "$so_pin" "$root"/Slot0.*; then echo "FAIL a PIN reached a file"; failures=$((failures + 1)); else echo "ok   no PIN in the files"; fi
echo "$failures failed checks"
[ "$failures" -eq 0 ]
