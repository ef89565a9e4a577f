#!/usr/bin/env bash
# GnuTLS's p11tool driving the token in a fresh keystore folder: lists both
# tokens and their mechanisms, initialises the FIPS slot's token and its user PIN, then logs in
# (the FIPS token requires login once it has a keystore), writes a secret key,
# lists all objects, deletes the key and draws random bytes.
# Usage: p11tool_client.sh <path to libpyl8zyns_64.so>
# Exit 77 (skipped) when p11tool is missing or the library has no C_GetFunctionList yet.
set -u
lib=$1
if ! command -v p11tool >/dev/null; then
  echo "SKIPPED: p11tool is not installed (Debian package gnutls-bin)"; exit 77
fi
if command -v nm >/dev/null && ! nm -D --defined-only "$lib" | grep -qw C_GetFunctionList; then
  echo "SKIPPED: the library has no C_GetFunctionList"; exit 77
fi

root=$(mktemp -d /tmp/p11tool_client_XXXXXX)
trap 'rm -rf "$root"' EXIT
export ZYN_PKCS11_ROOT=$root
so_pin=So1Pin2P11tool3Ab
user_pin=Us3rP11toolPin9xZ
fips_url="pkcs11:token=ZYN_FIPS"
failures=0

p11=(p11tool --provider "$lib" --batch)
check() {  # check <what> <command...>: the command must succeed
  local what=$1; shift
  if "$@" >"$root/out" 2>&1; then echo "ok   $what"; else echo "FAIL $what"; sed 's/^/     /' "$root/out"; failures=$((failures + 1)); fi
}
run() {  # run <command...>: keeps the output whatever the exit code (p11tool fails on an empty listing)
  "$@" >"$root/out" 2>&1 || true
}
holds() {  # holds <what> <extended regex>: the last output must match
  if grep -Eq "$2" "$root/out"; then echo "ok   $1"; else echo "FAIL $1: no match for '$2' in:"; sed 's/^/     /' "$root/out"; failures=$((failures + 1)); fi
}
count() {  # count <what> <number> <extended regex>: lines of the last output that match
  local n; n=$(grep -Ec "$3" "$root/out")
  if [ "$n" -eq "$2" ]; then echo "ok   $1"; else echo "FAIL $1: $n lines match '$3'"; failures=$((failures + 1)); fi
}
lacks() {  # lacks <what> <extended regex>: the last output must not match
  if grep -Eq "$2" "$root/out"; then echo "FAIL $1: '$2' found in:"; sed 's/^/     /' "$root/out"; failures=$((failures + 1)); else echo "ok   $1"; fi
}

check "list tokens" "${p11[@]}" --list-tokens
holds "plain token listed" '^[[:space:]]*Label: ZYN$'
holds "FIPS token listed" '^[[:space:]]*Label: ZYN_FIPS$'
holds "manufacturer" 'Manufacturer: TOV'
holds "model" 'Model: ZYN Software'
holds "serial number" 'Serial: 00000000'

check "list plain mechanisms" "${p11[@]}" --list-mechanisms "pkcs11:token=ZYN"
count "115 plain mechanisms" 115 '^\[0x[0-9a-f]+\] '
check "list FIPS mechanisms" "${p11[@]}" --list-mechanisms "$fips_url"
count "51 FIPS mechanisms" 51 '^\[0x[0-9a-f]+\] '

check "initialise the FIPS token" env GNUTLS_SO_PIN=$so_pin "${p11[@]}" --initialize --label "p11tool fips" "$fips_url"
fips_url="pkcs11:token=p11tool%20fips"
check "list tokens after initialisation" "${p11[@]}" --list-tokens
holds "new label listed" 'Label: p11tool fips'
check "initialise the user PIN" env GNUTLS_SO_PIN=$so_pin GNUTLS_PIN=$user_pin "${p11[@]}" --initialize-pin "$fips_url"
check "list tokens after the user PIN" "${p11[@]}" --list-tokens
holds "FIPS token initialised with a user PIN and asks for login" 'Flags: RNG, Requires login$'
run env GNUTLS_PIN=$user_pin "${p11[@]}" --login --list-all "$fips_url"
holds "the new token holds no objects" 'No matching objects found'

check "write a secret key" env GNUTLS_PIN=$user_pin "${p11[@]}" --login --write --label "p11tool key" \
  --secret-key 00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff "$fips_url"
check "list all objects" env GNUTLS_PIN=$user_pin "${p11[@]}" --login --list-all "$fips_url"
holds "written key listed" 'Label: p11tool key'
holds "listed as a secret key" 'Type: Secret key'
holds "listed as private and sensitive" 'Flags: .*CKA_PRIVATE; .*CKA_SENSITIVE;'
run "${p11[@]}" --list-all "$fips_url"
lacks "private key hidden without login" 'p11tool key'
check "delete the key" env GNUTLS_PIN=$user_pin "${p11[@]}" --login --delete "$fips_url;object=p11tool%20key"
run env GNUTLS_PIN=$user_pin "${p11[@]}" --login --list-all "$fips_url"
holds "deleted key gone" 'No matching objects found'

check "random bytes" "${p11[@]}" --generate-random 32 "$fips_url"
if [ "$(wc -c <"$root/out")" -ne 32 ]; then echo "FAIL random bytes: not 32 bytes"; failures=$((failures + 1)); fi
check "keystore written" test -s "$root/Slot1.kst"

echo "$failures failed checks"
[ "$failures" -eq 0 ]
