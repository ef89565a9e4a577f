#!/usr/bin/env bash
# Java's SunPKCS11 provider with the token on the FIPS slot, configured as
# README shows: keytool -list logs in and finds the RSA key with its
# certificate (stored with zyn-token) as one private key entry; keytool
# -genkeypair has the provider make RSA and EC key pairs in the token (the
# attributes blocks make them token objects with sensitive private keys) and
# sign their certificates there, and a new keytool process finds them;
# openssl checks the self-signatures.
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
attributes(generate, CKO_PRIVATE_KEY, *) = {
  CKA_SENSITIVE = true
  CKA_EXTRACTABLE = false
}
CFG
keytool=(keytool -storetype PKCS11 -providerClass sun.security.pkcs11.SunPKCS11 -providerArg "$root/zyn-java.cfg"
  -storepass "$user_pin")
check "keytool -list" "${keytool[@]}" -list
holds "the key with its certificate" "^rsa key, PrivateKeyEntry"
check "keytool -genkeypair: an RSA key pair in the token" "${keytool[@]}" -genkeypair -providerName SunPKCS11-ZYN \
  -alias "java rsa" -keyalg RSA -keysize 2048 -dname "CN=java rsa"
check "keytool -genkeypair: an EC key pair in the token" env ZYN_P11_SIGNATURE_FORMAT=pkcs11 "${keytool[@]}" \
  -genkeypair -providerName SunPKCS11-ZYN -alias "java ec" -keyalg EC -groupname secp256r1 -dname "CN=java ec"
check "keytool -list: the new keys, in a new process" "${keytool[@]}" -list
holds "the RSA key pair with its certificate" "^java rsa, PrivateKeyEntry"
holds "the EC key pair with its certificate" "^java ec, PrivateKeyEntry"
check "zyn-token list" "$zyn_token" list --slot 1 --pin-env UP
# SunPKCS11 gives a key the bytes of its alias as CKA_ID.
holds "the RSA private key: a sensitive token object" "^privkey +RSA +2048 +6a61766120727361 +tok,prv,sen,"
holds "the EC private key: a sensitive token object" "^privkey +EC +256 +6a617661206563 +tok,prv,sen,"
for name in rsa ec; do
  check "keytool -exportcert: the $name certificate" "${keytool[@]}" -exportcert -rfc -alias "java $name"
  cp "$root/out" "$root/java-$name.pem"
  check "openssl verifies the $name self-signature" openssl verify -CAfile "$root/java-$name.pem" \
    "$root/java-$name.pem"
done
finish
