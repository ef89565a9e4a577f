#!/usr/bin/env bash
# NSS's modutil and certutil with the token: the module added to a fresh NSS
# database with its keystore folder given as a module parameter (root=), so
# NSS needs no environment; certutil lists the certificate stored with
# zyn-token.
# Usage: nss_client.sh <libpyl8zyns_64.so> <zyn-token>
set -u
source "$(dirname "$0")/client_lib.sh"
skip_without modutil libnss3-tools
skip_without certutil libnss3-tools
prepare_token "nss token"
db=sql:$root/nssdb
mkdir "$root/nssdb"
check "certutil -N: a new database" certutil -N -d "$db" --empty-password
check "modutil -add with root= as module parameter" env -u ZYN_PKCS11_ROOT modutil -dbdir "$db" -add zyn \
  -libfile "$lib" -string "root=$root" -force
check "modutil -list" env -u ZYN_PKCS11_ROOT modutil -dbdir "$db" -list zyn
holds "module loaded with both slots" "Slot: ZYN .*\(FIPS\)"
holds "the token's label, read from the keystore in root=" "Token Name: nss token"
printf '%s\n' "$user_pin" >"$root/pin"
check "certutil -L -h all" env -u ZYN_PKCS11_ROOT certutil -L -h all -d "$db" -f "$root/pin"
holds "the stored certificate listed" "^nss token:rsa key +u,u,u"
finish
