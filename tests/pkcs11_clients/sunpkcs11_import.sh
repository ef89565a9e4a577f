#!/usr/bin/env bash
# The JDK's SunPKCS11 provider against the built library: the FIPS slot's
# token gets a user PIN from pkcs11-tool (the provider logs in only where the
# token asks for a login), then a source-launched Java program logs in,
# imports an AES key and reads its attributes back.
# Usage: sunpkcs11_import.sh <path to libpyl8zyns_64.so>
# Exit 77 (skipped) when java or pkcs11-tool is missing.
set -u
lib=$1
here=$(cd "$(dirname "$0")" && pwd)
for tool in java pkcs11-tool; do
  if ! command -v $tool >/dev/null; then echo "SKIPPED: $tool is not installed"; exit 77; fi
done
root=$(mktemp -d /tmp/zyn_java_client_XXXXXX)
trap 'rm -rf "$root"' EXIT
export ZYN_PKCS11_ROOT=$root
so_pin=Abcdefgh12345678
user_pin=Zyxwvuts98765432
tool() { pkcs11-tool --module "$lib" --slot 1 "$@" >"$root/out" 2>&1 || { echo "FAIL pkcs11-tool $*"; cat "$root/out"; exit 1; }; }
tool --init-token --label "java token" --so-pin "$so_pin"
tool --init-pin --so-pin "$so_pin" --pin "$user_pin"
printf 'name = zyn\nlibrary = %s\nslot = 1\n' "$lib" >"$root/zyn.cfg"
java "$here/AesImport.java" "$root/zyn.cfg" "$user_pin"
