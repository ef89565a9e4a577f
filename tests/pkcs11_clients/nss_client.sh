#!/usr/bin/env bash
# NSS's modutil and certutil with the token: the module added to a fresh NSS
# database with its settings given as module parameters (root= for the
# keystore folder, signature-format=pkcs11 for ECDSA as r || s), so NSS needs
# no environment. certutil lists the certificate stored with zyn-token,
# generates key pairs and self-signed RSA and EC certificates in the token,
# and a new certutil process finds them; openssl checks the self-signatures.
# Usage: nss_client.sh <libpyl8zyns_64.so> <zyn-token>
set -u
source "$(dirname "$0")/client_lib.sh"
skip_without modutil libnss3-tools
skip_without certutil libnss3-tools
prepare_token "nss token"
db=sql:$root/nssdb
mkdir "$root/nssdb"
nss() { env -u ZYN_PKCS11_ROOT -u ZYN_P11_SIGNATURE_FORMAT "$@"; }
check "certutil -N: a new database" certutil -N -d "$db" --empty-password
check "modutil -add with root= and signature-format= as module parameters" nss modutil -dbdir "$db" -add zyn \
  -libfile "$lib" -string "root=$root signature-format=pkcs11" -force
check "modutil -list" nss modutil -dbdir "$db" -list zyn
holds "module loaded with both slots" "Slot: ZYN .*\(FIPS\)"
holds "the token's label, read from the keystore in root=" "Token Name: nss token"
printf '%s\n' "$user_pin" >"$root/pin"
check "certutil -L -h all" nss certutil -L -h all -d "$db" -f "$root/pin"
holds "the stored certificate listed" "^nss token:rsa key +u,u,u"

head -c 64 /dev/urandom >"$root/noise"
token=(-h "nss token" -d "$db" -f "$root/pin" -z "$root/noise")
check "certutil -G: an RSA key pair made in the token" nss certutil -G "${token[@]}" -k rsa -g 2048
check "certutil -S: an RSA key and its self-signed certificate" nss certutil -S "${token[@]}" -n "nss rsa" \
  -s "CN=nss rsa" -x -t u,u,u -k rsa -g 2048
check "certutil -S: an EC key and its self-signed certificate" nss certutil -S "${token[@]}" -n "nss ec" \
  -s "CN=nss ec" -x -t u,u,u -k ec -q nistp256
check "certutil -K: the keys, in a new process" nss certutil -K -h "nss token" -d "$db" -f "$root/pin"
holds "the key pair of -G, without a certificate" "> rsa +[0-9a-f]{40} +\(orphan\)"
holds "the RSA key of -S with its certificate" "> rsa +[0-9a-f]{40} +nss token:nss rsa$"
holds "the EC key of -S with its certificate" "> ec +[0-9a-f]{40} +nss token:nss ec$"
for name in rsa ec; do
  check "certutil -L -a: the $name certificate" nss certutil -L -d "$db" -h "nss token" -f "$root/pin" \
    -n "nss token:nss $name" -a
  cp "$root/out" "$root/nss-$name.pem"
  check "openssl verifies the $name self-signature" openssl verify -CAfile "$root/nss-$name.pem" "$root/nss-$name.pem"
done
finish
