#!/usr/bin/env bash
# OpenSSH with the token: ssh-add -s hands the library to a private ssh-agent,
# which logs in with the PIN (from an askpass program) and offers the keys
# stored with zyn-token; ssh-add -L lists them. ssh-keygen -D never logs in,
# so it lists the keys only where the token shows public objects before a
# login; the check says so when it does not.
# Usage: ssh_client.sh <libpyl8zyns_64.so> <zyn-token>
set -u
source "$(dirname "$0")/client_lib.sh"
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

if pkcs11-tool --module "$lib" --slot 1 --list-objects --type pubkey 2>/dev/null | grep -q "Public Key Object"; then
  check "ssh-keygen -D" ssh-keygen -D "$lib"
  listed "ssh-keygen -D lists both public keys"
else
  echo "not yet ssh-keygen -D: the token shows its public objects only after a login"
fi
finish
