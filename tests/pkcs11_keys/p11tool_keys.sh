#!/usr/bin/env bash
# GnuTLS's p11tool generating RSA-2048 and EC P-256 private keys in the token
# on both slots, then, in new processes, finding them and, on slot 1, running
# its sign and verify self-test on each (against the private key's parameters
# and the public key in the token). On slot 0, whose token does not ask for a
# login, p11tool's self-test does not log in and finds no token to sign with.
# Usage: p11tool_keys.sh <path to libpyl8zyns_64.so>
set -u
lib=$1
for tool in p11tool pkcs11-tool; do
  command -v $tool >/dev/null || { echo "SKIPPED: $tool is not installed"; exit 77; }
done
name=p11tool_keys
source "$(dirname "$0")/steps.sh"
export GNUTLS_PIN=$pin
p11=(p11tool --provider "$lib" --batch --login)

for slot in 0 1; do
  echo "== slot $slot"
  token="pkcs11:token=$name$slot"
  init_token "$slot"
  step "RSA-2048 key generated" "${p11[@]}" --generate-privkey=rsa --bits=2048 --label=rsa "$token"
  shows "RSA public key printed" "BEGIN PUBLIC KEY"
  step "EC P-256 key generated" "${p11[@]}" --generate-privkey=ecdsa --curve=secp256r1 --label=ec "$token"
  step "private keys listed by a new process" "${p11[@]}" --list-privkeys "$token"
  shows "RSA key found" "object=rsa"
  shows "EC key found" "object=ec"
  [ "$slot" = 1 ] || continue
  for key in rsa ec; do
    step "$key self-test" "${p11[@]}" --test-sign "$token;object=$key"
    shows "$key signature verified with the token's public key" "public key in the token... ok"
  done
done

finish
