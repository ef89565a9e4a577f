#!/usr/bin/env bash
# Java's SunPKCS11 provider with the token on the FIPS slot, configured as
# README shows: keytool -list logs in and finds the RSA key with its
# certificate (stored with zyn-token) as one private key entry.
# Usage: java_client.sh <libpyl8zyns_64.so> <zyn-token>
set -u
source "$(dirname "$0")/client_lib.sh"
skip_without keytool default-jre-headless
prepare_token "java token"
cat >"$root/zyn-java.cfg" <<CFG
name = ZYN
library = $lib
slot = 1
attributes(generate, *, *) = {
  CKA_TOKEN = true
}
CFG
check "keytool -list" keytool -list -storetype PKCS11 -providerClass sun.security.pkcs11.SunPKCS11 \
  -providerArg "$root/zyn-java.cfg" -storepass "$user_pin"
holds "the key with its certificate" "^rsa key, PrivateKeyEntry"
finish
