#!/usr/bin/env bash
# p11-kit with the token registered by a module file whose x-init-reserved
# line names the keystore folder (root=): p11-kit list-modules sees the token
# made with zyn-token without any environment. GnuTLS's p11tool finds the
# module through p11-kit too, but starts it with arguments of its own, which
# carry no x-init-reserved text: it needs ZYN_PKCS11_ROOT. p11-kit reads a
# user's module files except as root, so as root the clients run as nobody.
# Usage: p11kit_client.sh <libpyl8zyns_64.so> <zyn-token>
set -u
source "$(dirname "$0")/client_lib.sh"
skip_without p11-kit p11-kit
skip_without p11tool gnutls-bin
prepare_token "p11-kit token"
home=$root/home
mkdir -p "$home/.config/pkcs11/modules"
printf 'module: %s\nx-init-reserved: root=%s signature-format=pkcs11\n' "$lib" "$root" >"$home/.config/pkcs11/modules/zyn.module"
as_user=()
if [ "$(id -u)" -eq 0 ]; then
  chmod -R a+rX "$root"
  chown -R 65534:65534 "$root"
  as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
fi
p11kit() { (cd "$home" && env -u ZYN_PKCS11_ROOT HOME="$home" "${as_user[@]}" "$@"); }
with_root() { (cd "$home" && env HOME="$home" "${as_user[@]}" "$@"); }
check "p11-kit list-modules" p11kit p11-kit list-modules
holds "the module from the user's module file" "^zyn: $lib"
holds "the token label from the keystore in root=" "token: p11-kit token"
check "p11tool --list-tokens through p11-kit" with_root p11tool --list-tokens
holds "p11tool sees the token" "Label: p11-kit token"
check "p11tool --list-all with a login" with_root env GNUTLS_PIN="$user_pin" p11tool --login --list-all \
  "pkcs11:token=p11-kit%20token"
holds "the private key through p11-kit" "Type: Private key \(RSA-2048\)"
holds "the certificate through p11-kit" "Type: X.509 Certificate"
finish
