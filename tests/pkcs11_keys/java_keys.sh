#!/usr/bin/env bash
# Java's SunPKCS11 provider (a source-launched check program) generating an
# RSA key pair and an AES key in the token on both slots, signing
# SHA256withRSA and encrypting AES/CBC/PKCS5Padding. On slot 1 the keys are
# token objects: a second JVM finds the AES key again and decrypts what the
# first left, and pkcs11-tool finds the RSA key pair. Slot 0's token asks for
# no login, so SunPKCS11 does not log in there: its keys are session keys,
# made public (CKA_PRIVATE FALSE) so that a session without a login sees them.
# Usage: java_keys.sh <path to libpyl8zyns_64.so> <TokenKeys.java>
set -u
lib=$1
program=$2
for tool in java pkcs11-tool; do
  command -v $tool >/dev/null || { echo "SKIPPED: $tool is not installed"; exit 77; }
done
name=java_keys
source "$(dirname "$0")/steps.sh"

for slot in 0 1; do
  echo "== slot $slot"
  init_token "$slot"
  mkdir -p "$root/$slot"
  printf 'name = zyn%s\nlibrary = %s\nslot = %s\n' "$slot" "$lib" "$slot" >"$root/$slot/p11.cfg"
  # On slot 1 generated keys are token objects, so the next process finds them.
  if [ "$slot" = 1 ]; then
    printf 'attributes(generate, *, *) = {\n  CKA_TOKEN = true\n}\n' >>"$root/$slot/p11.cfg"
  else
    printf 'attributes(generate, *, *) = {\n  CKA_PRIVATE = false\n}\n' >>"$root/$slot/p11.cfg"
  fi
  if [ "$slot" = 0 ]; then
    step "Java makes and uses session keys" java "$program" "$root/$slot/p11.cfg" "$pin" session "$root/$slot"
    continue
  fi
  step "Java makes and uses keys" java "$program" "$root/$slot/p11.cfg" "$pin" make "$root/$slot"
  step "a new JVM uses the AES key" java "$program" "$root/$slot/p11.cfg" "$pin" use "$root/$slot"
  step "pkcs11-tool lists the Java keys" pkcs11-tool --module "$lib" --slot "$slot" --login --pin "$pin" --list-objects
  shows "RSA private key found" "Private Key Object; RSA"
  shows "AES key found" "Secret Key Object; AES length 32"
done

finish
