#!/usr/bin/env bash
# OpenSSH with the token: ssh-add -s hands the library to a private ssh-agent,
# which logs in with the PIN (from an askpass program) and offers the keys
# stored with zyn-token; ssh-add -L lists them, ssh-keygen -D lists them
# without a login, and each key signs through the agent (ECDSA in the PKCS#11
# signature form, which OpenSSH expects).
# Usage: ssh_client.sh <libpyl8zyns_64.so> <zyn-token>
set -u
source "$(dirname "$0")/client_lib.sh"
export ZYN_P11_SIGNATURE_FORMAT=pkcs11
skip_without ssh-agent openssh-client
skip_without ssh-keygen openssh-client
prepare_token "ssh token"
ssh-keygen -y -f "$root/rsa.key" | cut -d' ' -f1,2 >"$root/rsa.ssh"
ssh-keygen -y -f "$root/ec.key" | cut -d' ' -f1,2 >"$root/ec.ssh"
listed() {  # listed <what>: both public keys are in the last output
  if grep -qF "$(cat "$root/rsa.ssh")" "$root/out" && grep -qF "$(cat "$root/ec.ssh")" "$root/out"; then
    echo "ok   $1"; else echo "FAIL $1:"; sed 's/^/     /' "$root/out"; failures=$((failures + 1)); fi
}

printf '#!/bin/sh\necho %s\n' "$user_pin" >"$root/askpass"
chmod 700 "$root/askpass"
ssh-agent -D -a "$root/agent.sock" -P "$lib" >"$root/agent.log" 2>&1 &
agent=$!
cleanup_hook() { kill "$agent" 2>/dev/null; }
for _ in $(seq 50); do [ -S "$root/agent.sock" ] && break; sleep 0.1; done
export SSH_AUTH_SOCK=$root/agent.sock SSH_ASKPASS=$root/askpass SSH_ASKPASS_REQUIRE=force DISPLAY=:0
check "ssh-add -s: the agent logs in" ssh-add -s "$lib"
check "ssh-add -L" ssh-add -L
listed "the agent offers both stored keys"

check "ssh-keygen -D: the public keys without a login" ssh-keygen -D "$lib"
listed "ssh-keygen -D lists both public keys"

# A signature through the agent with each key, checked by ssh-keygen.
printf 'signed through the agent\n' >"$root/msg"
n=0
while read -r key; do
  n=$((n + 1))
  printf '%s\n' "$key" >"$root/key$n.pub"
  printf 'me %s\n' "$key" >"$root/allowed$n"
  check "ssh-keygen -Y sign with agent key $n (${key%% *})" ssh-keygen -Y sign -f "$root/key$n.pub" -n file "$root/msg"
  check "the signature of agent key $n verifies" sh -c \
    'ssh-keygen -Y verify -f "$1" -I me -n file -s "$2.sig" <"$2"' sh "$root/allowed$n" "$root/msg"
  rm -f "$root/msg.sig"
done < <(ssh-add -L)
[ "$n" -eq 2 ] || { echo "FAIL two agent keys to sign with, found $n"; failures=$((failures + 1)); }
finish
