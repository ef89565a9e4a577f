/* A tour of the library: bring up the crypto module, hash, derive a key,
 * compress and restore a buffer. The keystore folder named on the command
 * line is where the token keeps its files. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#include "pkcs11/pkcs11.h"
#include "pylzyns.h"

/* Pads the label to 23 columns so that the hex digits line up. The longest label passed here,
   "AES-256-GCM ciphertext", has 22 characters and still leaves one space. */
static void PrintHex(const char *label, const unsigned char *p, size_t n) {
  printf("%-23s", label);
  for (size_t i = 0; i < n; i++) printf("%02x", p[i]);
  printf("\n");
}

static int Sha256(FacadeContext *zyn, const char *text) {
  const EVP_MD *md = ZYN_EVP_get_digestbyname(zyn, "SHA256");
  EVP_MD_CTX *ctx = ZYN_EVP_MD_CTX_new(zyn);
  unsigned char digest[32];
  unsigned int len = 0;
  /* The chain stops at the first step that fails, so a null digest or context never reaches
     DigestInit. The digest buffer holds exactly the 32 bytes of SHA-256, and len receives the
     count that PrintHex uses. */
  int ok = md != NULL && ctx != NULL && ZYN_EVP_DigestInit(zyn, ctx, md) == 1 &&
           ZYN_EVP_DigestUpdate(zyn, ctx, text, strlen(text)) == 1 && ZYN_EVP_DigestFinal(zyn, ctx, digest, &len) == 1;
  /* Freed before ok is looked at, so the failure return below does not leak the context. */
  if (ctx != NULL) ZYN_EVP_MD_CTX_free(zyn, ctx);
  if (!ok) return printf("SHA-256: not available from this module\n"), 0;
  PrintHex("SHA-256(\"abc\")", digest, len);
  return 1;
}

/* Encrypts 13 bytes and decrypts them again in one context, with the same key, IV and additional
   data on both sides. It succeeds only when the decrypted bytes match the message. */
static int AesGcmRoundTrip(FacadeContext *zyn) {
  const char *msg = "hello, module";
  size_t len = strlen(msg), n = 0, f = 0;
  unsigned char key[32], iv[12], ct[64], pt[64], tag[16];
  ZYN_RAND_bytes(zyn, key, sizeof(key));
  ZYN_AES_GCM_GenerateIV(zyn, iv, sizeof(iv));
  ZYN_AES_GCM_CTX *g = ZYN_AES_GCM_CTX_new(zyn);
  /* The second Init restarts the context for decryption after EncryptFinal has ended the first
     pass. n holds what the update call wrote, so each final call continues at ct + n or pt + n;
     DecryptUpdate overwrites the n left by encryption. The tag from EncryptFinal is handed to
     DecryptFinal, and any result other than 1 ends the chain before memcmp reads pt. */
  int ok = g != NULL && ZYN_AES_GCM_Init(zyn, g, iv, sizeof(iv), key, sizeof(key)) == 1 &&
           ZYN_AES_GCM_EncryptUpdate(zyn, g, (const unsigned char *)"aad", 3, (const unsigned char *)msg, len, ct,
                                     &n) == 1 &&
           ZYN_AES_GCM_EncryptFinal(zyn, g, ct + n, &f, tag) == 1 &&
           ZYN_AES_GCM_Init(zyn, g, iv, sizeof(iv), key, sizeof(key)) == 1 &&
           ZYN_AES_GCM_DecryptUpdate(zyn, g, (const unsigned char *)"aad", 3, ct, len, pt, &n) == 1 &&
           ZYN_AES_GCM_DecryptFinal(zyn, g, pt + n, &f, tag, sizeof(tag)) == 1 && memcmp(pt, msg, len) == 0;
  if (g != NULL) ZYN_AES_GCM_CTX_free(zyn, g);
  if (!ok) return printf("AES-GCM: round trip failed\n"), 0;
  PrintHex("AES-256-GCM ciphertext", ct, len);
  PrintHex("AES-256-GCM tag", tag, sizeof(tag));
  /* pt has no terminating zero, so the precision argument limits the print to the 13 message
     bytes. */
  printf("AES-256-GCM decrypted: \"%.*s\", tag verified\n", (int)len, pt);
  return 1;
}

static int DeriveKey(FacadeContext *zyn) {
  const unsigned char secret[] = "input keying material";
  const unsigned char info[] = "demo key";
  unsigned char key[32];
  const EVP_MD *md = ZYN_EVP_get_digestbyname(zyn, "SHA256");
  /* No salt is given. The sizeof - 1 lengths keep the string terminators out of the derivation: 21
     bytes of secret and 8 of info. Counting the terminators in would give a different key. Failure
     is reported by a null return. */
  if (ZYN_HKDF(zyn, md, NULL, 0, secret, sizeof(secret) - 1, info, sizeof(info) - 1, key, sizeof(key)) == NULL) {
    return printf("HKDF: not available from this module\n"), 0;
  }
  PrintHex("HKDF-SHA-256 key", key, sizeof(key));
  return 1;
}

static int CompressAndRestore(void) {
  char input[4096], restored[4096];
  unsigned char packed[8192];
  /* The 8-character pattern repeats 512 times to fill 4096 bytes, which gives deflate highly
     redundant input. The array has no terminator and is handled by size only. */
  for (size_t i = 0; i < sizeof(input); i++) input[i] = "pylzyns "[i % 8];
  z_stream s;
  /* zlib reads zalloc, zfree and opaque during init; zeroed fields select its default allocator. */
  memset(&s, 0, sizeof(s));
  if (pylzyns_deflateInit(&s, 9) != Z_OK) return 0;
  s.next_in = (unsigned char *)input;
  s.avail_in = sizeof(input);
  s.next_out = packed;
  s.avail_out = sizeof(packed);
  /* One call with Z_FINISH is enough because all the input is present and packed is twice its
     size, more than deflate needs even for incompressible data. */
  int rc = pylzyns_deflate(&s, Z_FINISH);
  /* Taken from avail_out before the memset below clears the stream for reuse by inflate. */
  size_t packed_len = sizeof(packed) - s.avail_out;
  pylzyns_deflateEnd(&s);
  /* Only Z_STREAM_END means that the whole stream, trailer included, was written; Z_OK here would
     mean that output was still pending. */
  if (rc != Z_STREAM_END) return 0;
  memset(&s, 0, sizeof(s));
  if (pylzyns_inflateInit(&s) != Z_OK) return 0;
  s.next_in = packed;
  s.avail_in = (unsigned)packed_len;
  s.next_out = (unsigned char *)restored;
  s.avail_out = sizeof(restored);
  rc = pylzyns_inflate(&s, Z_FINISH);
  pylzyns_inflateEnd(&s);
  int same = rc == Z_STREAM_END && memcmp(input, restored, sizeof(input)) == 0;
  printf("zlib: %zu bytes -> %zu bytes -> restored %s\n", sizeof(input), packed_len, same ? "intact" : "DIFFERENT");
  return same;
}

/* Encrypts and decrypts with AES-GCM and signs and verifies with
 * HMAC-SHA-256 through PKCS#11, with session keys made by C_CreateObject. */
static int TokenCryptoDemo(CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE s) {
  CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
  CK_KEY_TYPE aes = CKK_AES, generic = CKK_GENERIC_SECRET;
  CK_BBOOL yes = CK_TRUE;
  CK_BYTE aes_value[16], mac_value[32], iv[12], aad[] = "header";
  CK_BYTE msg[] = "signed and sealed by the token", sealed[64], opened[64], mac[32];
  /* The lengths leave out the string terminator, so msg_len is 30. The other three are in-out
     values: they hold the buffer capacity before the call and the bytes written after it.
     sealed_len becomes 46, the 30 message bytes plus a 16-byte tag. */
  CK_ULONG msg_len = sizeof msg - 1, sealed_len = sizeof sealed, opened_len = sizeof opened, mac_len = sizeof mac;
  CK_OBJECT_HANDLE aes_key, mac_key;
  p11->C_GenerateRandom(s, aes_value, sizeof aes_value);
  p11->C_GenerateRandom(s, mac_value, sizeof mac_value);
  p11->C_GenerateRandom(s, iv, sizeof iv);
  /* Template entries point at the locals above, which must stay alive and unchanged until
     C_CreateObject returns. Each usage flag permits one kind of operation, so this key can encrypt
     and decrypt but is not marked for signing. */
  CK_ATTRIBUTE aes_templ[] = {{CKA_CLASS, &secret, sizeof secret},
                              {CKA_KEY_TYPE, &aes, sizeof aes},
                              {CKA_VALUE, aes_value, sizeof aes_value},
                              {CKA_ENCRYPT, &yes, 1},
                              {CKA_DECRYPT, &yes, 1}};
  CK_ATTRIBUTE mac_templ[] = {{CKA_CLASS, &secret, sizeof secret},
                              {CKA_KEY_TYPE, &generic, sizeof generic},
                              {CKA_VALUE, mac_value, sizeof mac_value},
                              {CKA_SIGN, &yes, 1},
                              {CKA_VERIFY, &yes, 1}};
  /* The 5 is the number of entries in each template and must follow any change to the arrays. */
  if (p11->C_CreateObject(s, aes_templ, 5, &aes_key) != CKR_OK ||
      p11->C_CreateObject(s, mac_templ, 5, &mac_key) != CKR_OK) {
    return printf("token keys: not created\n"), 0;
  }
  /* The additional data is the 6 bytes of "header" without the terminator, and the last field
     gives the tag length in bits: 128 bits are 16 bytes. */
  CK_GCM_PARAMS gcm = {iv, sizeof iv, aad, sizeof aad - 1, 128};
  CK_MECHANISM gcm_mech = {CKM_AES_GCM, &gcm, sizeof gcm}, hmac_mech = {CKM_SHA256_HMAC, NULL, 0};
  /* Encryption and decryption share one mechanism, so IV, additional data and tag length agree.
     The single-call C_Encrypt ends its operation, which is why decryption needs an init of its
     own. rv keeps the first error and skips the calls after it. */
  CK_RV rv = p11->C_EncryptInit(s, &gcm_mech, aes_key);
  if (rv == CKR_OK) rv = p11->C_Encrypt(s, msg, msg_len, sealed, &sealed_len);
  if (rv == CKR_OK) rv = p11->C_DecryptInit(s, &gcm_mech, aes_key);
  if (rv == CKR_OK) rv = p11->C_Decrypt(s, sealed, sealed_len, opened, &opened_len);
  printf("C_Encrypt AES-GCM:    0x%lx, %lu bytes with the tag\n", rv, sealed_len);
  /* The length is compared first, so memcmp reads only bytes that C_Decrypt has written. */
  if (rv != CKR_OK || opened_len != msg_len || memcmp(opened, msg, msg_len) != 0) return 0;
  printf("C_Decrypt AES-GCM:    \"%.*s\"\n", (int)opened_len, opened);
  rv = p11->C_SignInit(s, &hmac_mech, mac_key);
  if (rv == CKR_OK) rv = p11->C_Sign(s, msg, msg_len, mac, &mac_len);
  if (rv != CKR_OK) return printf("C_Sign HMAC-SHA-256:  0x%lx\n", rv), 0;
  PrintHex("C_Sign HMAC-SHA-256:", mac, mac_len);
  rv = p11->C_VerifyInit(s, &hmac_mech, mac_key);
  if (rv == CKR_OK) rv = p11->C_Verify(s, msg, msg_len, mac, mac_len);
  printf("C_Verify:             0x%lx\n", rv);
  /* Flipping one bit keeps the length right, so the check must fail on the value and not on the
     size. The verify operation ended with the previous C_Verify, hence the new C_VerifyInit. */
  mac[0] ^= 1;
  p11->C_VerifyInit(s, &hmac_mech, mac_key);
  CK_RV changed = p11->C_Verify(s, msg, msg_len, mac, mac_len);
  printf("C_Verify, changed:    0x%lx (CKR_SIGNATURE_INVALID)\n", changed);
  /* Both halves count: the genuine MAC must be accepted and the changed one refused with exactly
     this code. Another error would not show that the comparison works. */
  return rv == CKR_OK && changed == CKR_SIGNATURE_INVALID;
}

/* Generates an RSA and two EC key pairs and two AES keys in the token (session
 * objects), signs with the RSA key, wraps one AES key under the other with AES
 * key wrap and unwraps it again, and derives the same ECDH secret from both
 * sides of the two EC pairs. */
static int KeyManagementDemo(CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE s) {
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  CK_ULONG bits = 2048, aes_len = 32;
  /* The public exponent is a big-endian number: 1 * 65536 + 0 * 256 + 1 = 65537. */
  CK_BYTE f4[] = {1, 0, 1}, p256[] = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
  CK_MECHANISM rsa_gen = {CKM_RSA_PKCS_KEY_PAIR_GEN, NULL, 0}, ec_gen = {CKM_EC_KEY_PAIR_GEN, NULL, 0};
  CK_MECHANISM aes_gen = {CKM_AES_KEY_GEN, NULL, 0}, sign = {CKM_SHA256_RSA_PKCS, NULL, 0};
  CK_MECHANISM wrap = {0x2109 /* CKM_AES_KEY_WRAP */, NULL, 0};
  CK_ATTRIBUTE rsa_pub[] = {
      {CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_PUBLIC_EXPONENT, f4, sizeof f4}, {CKA_VERIFY, &yes, 1}};
  CK_ATTRIBUTE rsa_priv[] = {{CKA_SIGN, &yes, 1}};
  CK_ATTRIBUTE ec_pub[] = {{CKA_EC_PARAMS, p256, sizeof p256}};
  CK_ATTRIBUTE ec_priv[] = {{CKA_DERIVE, &yes, 1}};
  /* Both AES keys are made from this template. CKA_VALUE_LEN counts bytes, so 32 gives AES-256.
     The key must be extractable to be wrapped, and also not sensitive for its CKA_VALUE to be read
     in the comparison below. */
  CK_ATTRIBUTE aes[] = {{CKA_VALUE_LEN, &aes_len, sizeof aes_len},
                        {CKA_WRAP, &yes, 1},
                        {CKA_UNWRAP, &yes, 1},
                        {CKA_SENSITIVE, &no, 1},
                        {CKA_EXTRACTABLE, &yes, 1}};
  CK_OBJECT_HANDLE rsa_h[2], ec_a[2], ec_b[2], kek, key, unwrapped, secret_a, secret_b;
  /* The handle arrays hold the public key at index 0 and the private key at index 1, here and for
     the EC pairs. Signing therefore uses rsa_h[1] and verifying rsa_h[0]. */
  CK_RV rv = p11->C_GenerateKeyPair(s, &rsa_gen, rsa_pub, 3, rsa_priv, 1, &rsa_h[0], &rsa_h[1]);
  printf("C_GenerateKeyPair RSA-2048: 0x%lx\n", rv);
  /* An RSA signature is as long as the modulus: 2048 / 8 = 256 bytes, so sig has no spare room. A
     larger key needs a larger buffer. */
  CK_BYTE msg[] = "signed by a key the token made", sig[256];
  CK_ULONG sig_len = sizeof sig;
  if (rv == CKR_OK) rv = p11->C_SignInit(s, &sign, rsa_h[1]);
  if (rv == CKR_OK) rv = p11->C_Sign(s, msg, sizeof msg - 1, sig, &sig_len);
  if (rv == CKR_OK) rv = p11->C_VerifyInit(s, &sign, rsa_h[0]);
  if (rv == CKR_OK) rv = p11->C_Verify(s, msg, sizeof msg - 1, sig, sig_len);
  printf("C_Sign, C_Verify:     0x%lx, %lu-byte signature\n", rv, sig_len);
  if (rv != CKR_OK) return 0;

  rv = p11->C_GenerateKey(s, &aes_gen, aes, 5, &kek);
  if (rv == CKR_OK) rv = p11->C_GenerateKey(s, &aes_gen, aes, 5, &key);
  printf("C_GenerateKey AES-256: 0x%lx\n", rv);
  CK_BYTE wrapped[64], value[32], again[32];
  CK_ULONG wrapped_len = sizeof wrapped;
  CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
  CK_KEY_TYPE aes_type = CKK_AES, generic = CKK_GENERIC_SECRET;
  /* No CKA_VALUE_LEN is given, because the length follows from the wrapped data. CKA_SENSITIVE is
     switched off so that the value can be read back. */
  CK_ATTRIBUTE unwrap_templ[] = {
      {CKA_CLASS, &secret, sizeof secret}, {CKA_KEY_TYPE, &aes_type, sizeof aes_type}, {CKA_SENSITIVE, &no, 1}};
  CK_ATTRIBUTE read_value = {CKA_VALUE, value, sizeof value}, read_again = {CKA_VALUE, again, sizeof again};
  /* AES key wrap adds 8 bytes of integrity data, so the 32-byte key becomes 40 bytes and fits in
     the 64-byte buffer. */
  if (rv == CKR_OK) rv = p11->C_WrapKey(s, &wrap, kek, key, wrapped, &wrapped_len);
  printf("C_WrapKey AES-KW:     0x%lx, %lu bytes\n", rv, wrapped_len);
  if (rv == CKR_OK) rv = p11->C_UnwrapKey(s, &wrap, kek, wrapped, wrapped_len, unwrap_templ, 3, &unwrapped);
  if (rv == CKR_OK) rv = p11->C_GetAttributeValue(s, key, &read_value, 1);
  if (rv == CKR_OK) rv = p11->C_GetAttributeValue(s, unwrapped, &read_again, 1);
  /* The handles differ even for equal keys, so the plain values are compared. Testing rv first
     keeps memcmp away from arrays that were never filled. */
  int same_key = rv == CKR_OK && memcmp(value, again, sizeof value) == 0;
  printf("C_UnwrapKey:          0x%lx, %s\n", rv, same_key ? "the same key" : "A DIFFERENT KEY");
  if (!same_key) return 0;

  rv = p11->C_GenerateKeyPair(s, &ec_gen, ec_pub, 1, ec_priv, 1, &ec_a[0], &ec_a[1]);
  if (rv == CKR_OK) rv = p11->C_GenerateKeyPair(s, &ec_gen, ec_pub, 1, ec_priv, 1, &ec_b[0], &ec_b[1]);
  printf("C_GenerateKeyPair P-256 (twice): 0x%lx\n", rv);
  /* An uncompressed P-256 point takes 65 bytes, or 67 with a DER octet string header, so 80 bytes
     hold either form. */
  CK_BYTE point_a[80], point_b[80], shared_a[32], shared_b[32];
  CK_ATTRIBUTE read_a = {CKA_EC_POINT, point_a, sizeof point_a}, read_b = {CKA_EC_POINT, point_b, sizeof point_b};
  if (rv == CKR_OK) rv = p11->C_GetAttributeValue(s, ec_a[0], &read_a, 1);
  if (rv == CKR_OK) rv = p11->C_GetAttributeValue(s, ec_b[0], &read_b, 1);
  /* C_GetAttributeValue replaces ulValueLen with the real length, so these structures must be
     built after the two reads; earlier they would carry the capacity of 80. CKD_NULL asks for the
     raw shared secret without a key derivation step. After a failed read they are filled but not
     used. */
  CK_ECDH1_DERIVE_PARAMS with_b = {CKD_NULL, 0, NULL, read_b.ulValueLen, point_b};
  CK_ECDH1_DERIVE_PARAMS with_a = {CKD_NULL, 0, NULL, read_a.ulValueLen, point_a};
  CK_MECHANISM derive_b = {CKM_ECDH1_DERIVE, &with_b, sizeof with_b},
               derive_a = {CKM_ECDH1_DERIVE, &with_a, sizeof with_a};
  CK_ATTRIBUTE secret_templ[] = {
      {CKA_CLASS, &secret, sizeof secret}, {CKA_KEY_TYPE, &generic, sizeof generic}, {CKA_SENSITIVE, &no, 1}};
  /* Each side combines its own private key with the other side's public point, which gives the
     same secret by the rules of Diffie-Hellman. Pairing a private key with its own point would
     test nothing. */
  if (rv == CKR_OK) rv = p11->C_DeriveKey(s, &derive_b, ec_a[1], secret_templ, 3, &secret_a);
  if (rv == CKR_OK) rv = p11->C_DeriveKey(s, &derive_a, ec_b[1], secret_templ, 3, &secret_b);
  CK_ATTRIBUTE read_sa = {CKA_VALUE, shared_a, sizeof shared_a}, read_sb = {CKA_VALUE, shared_b, sizeof shared_b};
  if (rv == CKR_OK) rv = p11->C_GetAttributeValue(s, secret_a, &read_sa, 1);
  if (rv == CKR_OK) rv = p11->C_GetAttributeValue(s, secret_b, &read_sb, 1);
  /* The raw secret is one coordinate on the curve, 32 bytes for P-256; the length test catches a
     shorter value before the arrays are compared. */
  int agree = rv == CKR_OK && read_sa.ulValueLen == 32 && memcmp(shared_a, shared_b, 32) == 0;
  printf("C_DeriveKey ECDH:     0x%lx, %s\n", rv, agree ? "both sides agree" : "THE SIDES DISAGREE");
  if (agree) PrintHex("ECDH secret:", shared_a, 32);
  return agree;
}

/* Signs a SHA-256 digest with ECDSA P-256 through PKCS#11 and verifies it;
 * the key pair is made with the library's own EC functions and imported. */
static int TokenEcdsaDemo(CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE s) {
  StatusRecord status;
  /* This needs a context of its own, because main has already cleaned up the one it used. It is
     released before the PKCS#11 calls start. */
  FacadeContext *zyn = ZYN_Init(&status, NULL);
  int attach = ZYN_Attach(zyn, &status);
  /* Results 0 and 1 leave a module attached; for others, such as -2, no key is created and ok
     becomes 0. */
  EC_KEY *ec = attach == 0 || attach == 1 ? ZYN_EC_KEY_new_by_curve_name(zyn, 415 /* P-256 */) : NULL;
  /* The point is stored as a DER octet string: tag 0x04, length 65, then the 65 bytes of the
     uncompressed point, 67 in all. */
  CK_BYTE scalar[32], point[67] = {0x04, 65}, params[] = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
  /* ZYN_i2o_ECPublicKey moves the pointer it is given past its output, so it gets a separate
     cursor that starts behind the two header bytes. */
  unsigned char *cursor = point + 2;
  const BIGNUM *d = NULL;
  int ok = ec != NULL && ZYN_EC_KEY_generate_key(zyn, ec) == 1 && ZYN_i2o_ECPublicKey(zyn, ec, &cursor) == 65 &&
           (d = ZYN_EC_KEY_get0_private_key(zyn, ec)) != NULL && ZYN_BN_num_bits(zyn, d) > 0;
  if (ok) {
    memset(scalar, 0, sizeof scalar);
    /* BN_bn2bin writes no leading zeros, so the number is right-aligned in the cleared 32 bytes.
       With 248 bits, (248 + 7) / 8 = 31 bytes are written from offset 1 and scalar[0] stays 0;
       with 250 bits all 32 are used. */
    ZYN_BN_bn2bin(zyn, d, scalar + sizeof scalar - (ZYN_BN_num_bits(zyn, d) + 7) / 8);
  }
  /* d belongs to ec and dies with it, so it must be copied to scalar first. The result is tested
     only after both releases, so the failure path frees them too. */
  if (ec != NULL) ZYN_EC_KEY_free(zyn, ec);
  ZYN_Cleanup(zyn, &status);
  if (!ok) return printf("ECDSA: no key pair\n"), 0;
  CK_OBJECT_CLASS priv_class = CKO_PRIVATE_KEY, pub_class = CKO_PUBLIC_KEY;
  CK_KEY_TYPE ec_type = CKK_EC;
  CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE priv_templ[] = {{CKA_CLASS, &priv_class, sizeof priv_class},
                               {CKA_KEY_TYPE, &ec_type, sizeof ec_type},
                               {CKA_EC_PARAMS, params, sizeof params},
                               {CKA_VALUE, scalar, sizeof scalar},
                               {CKA_SIGN, &yes, 1}};
  CK_ATTRIBUTE pub_templ[] = {{CKA_CLASS, &pub_class, sizeof pub_class},
                              {CKA_KEY_TYPE, &ec_type, sizeof ec_type},
                              {CKA_EC_PARAMS, params, sizeof params},
                              {CKA_EC_POINT, point, sizeof point},
                              {CKA_VERIFY, &yes, 1}};
  CK_OBJECT_HANDLE priv, pub;
  CK_BYTE msg[] = "signed by the token with ECDSA", digest[32], sig[128];
  CK_ULONG digest_len = sizeof digest, sig_len = sizeof sig;
  /* CKM_ECDSA signs a finished digest and does no hashing itself, so the message goes through
     C_Digest first and the same 32 bytes are used to sign and to verify. */
  CK_MECHANISM sha256 = {CKM_SHA256, NULL, 0}, ecdsa = {CKM_ECDSA, NULL, 0};
  CK_RV rv = p11->C_CreateObject(s, priv_templ, 5, &priv);
  if (rv == CKR_OK) rv = p11->C_CreateObject(s, pub_templ, 5, &pub);
  if (rv == CKR_OK) rv = p11->C_DigestInit(s, &sha256);
  if (rv == CKR_OK) rv = p11->C_Digest(s, msg, sizeof msg - 1, digest, &digest_len);
  if (rv == CKR_OK) rv = p11->C_SignInit(s, &ecdsa, priv);
  if (rv == CKR_OK) rv = p11->C_Sign(s, digest, digest_len, sig, &sig_len);
  if (rv != CKR_OK) return printf("C_Sign ECDSA:         0x%lx\n", rv), 0;
  PrintHex("C_Sign ECDSA (DER):", sig, sig_len);
  rv = p11->C_VerifyInit(s, &ecdsa, pub);
  if (rv == CKR_OK) rv = p11->C_Verify(s, digest, digest_len, sig, sig_len);
  printf("C_Verify ECDSA:       0x%lx\n", rv);
  explicit_bzero(scalar, sizeof scalar);
  return rv == CKR_OK;
}

/* Initialises the token of slot 0 in the keystore folder, logs in, stores a
 * data object, finds it again after a new login and shows the audit lines. */
static int TokenDemo(const char *keystore) {
  CK_FUNCTION_LIST_PTR p11;
  CK_UTF8CHAR so_pin[] = "Abcdefgh12345678", user_pin[] = "Zyxwvuts98765432", label[32];
  CK_SESSION_HANDLE s;
  CK_OBJECT_CLASS cls = CKO_DATA;
  CK_BBOOL yes = CK_TRUE;
  char name[] = "demo note", value[] = "kept in the keystore", buf[64] = {0}, path[4200], line[512];
  CK_ATTRIBUTE obj[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_TOKEN, &yes, sizeof yes},
                        {CKA_LABEL, name, sizeof name - 1},
                        {CKA_VALUE, value, sizeof value - 1}};
  /* One byte less than the zeroed buffer is offered, so the value read back is always terminated
     for the print below. */
  CK_ATTRIBUTE read = {CKA_VALUE, buf, sizeof buf - 1};
  CK_OBJECT_HANDLE h, found[4];
  CK_ULONG n = 0;
  /* A token label is 32 characters, padded with blanks and without a terminator; "demo token"
     fills the first 10. */
  memset(label, ' ', sizeof label);
  memcpy(label, "demo token", 10);
  if (C_GetFunctionList(&p11) != CKR_OK || p11->C_Initialize(NULL) != CKR_OK) return 0;
  /* PKCS#11 refuses to initialise a token that has open sessions, so this comes before
     C_OpenSession. Only the security officer may set the user PIN, hence the first login, and the
     officer must log out before the user can log in. */
  printf("C_InitToken:          0x%lx\n", p11->C_InitToken(0, so_pin, 16, label));
  p11->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, NULL, NULL, &s);
  p11->C_Login(s, CKU_SO, so_pin, 16);
  printf("C_InitPIN:            0x%lx\n", p11->C_InitPIN(s, user_pin, 16));
  p11->C_Logout(s);
  printf("C_Login (user):       0x%lx\n", p11->C_Login(s, CKU_USER, user_pin, 16));
  printf("C_CreateObject:       0x%lx\n", p11->C_CreateObject(s, obj, 4, &h));
  p11->C_Logout(s); /* saves the token object to the keystore */
  p11->C_Login(s, CKU_USER, user_pin, 16);
  /* The ECDSA demo is skipped when the first one fails, whereas the &= below runs key management
     in either case. */
  int crypto_ok = TokenCryptoDemo(p11, s) && TokenEcdsaDemo(p11, s);
  crypto_ok &= KeyManagementDemo(p11, s);
  /* The search template is the single label entry of obj, so objects match by label alone. */
  p11->C_FindObjectsInit(s, &obj[2], 1);
  p11->C_FindObjects(s, found, 4, &n);
  p11->C_FindObjectsFinal(s);
  if (n == 1 && p11->C_GetAttributeValue(s, found[0], &read, 1) == CKR_OK) {
    printf("found after new login: \"%s\"\n", buf);
  }
  p11->C_Logout(s);
  p11->C_CloseSession(s);
  p11->C_Finalize(NULL);
  /* The folder name is used only to find the audit file; it is not passed to any PKCS#11 call
     above. */
  snprintf(path, sizeof path, "%s/Slot0.aud", keystore);
  FILE *audit = fopen(path, "r");
  if (audit == NULL) return 0;
  printf("%s:\n", path);
  while (fgets(line, sizeof line, audit)) fputs(line, stdout);
  fclose(audit);
  /* The codes of the setup calls are only printed. A failure among them shows up here through n or
     crypto_ok. */
  return n == 1 && crypto_ok;
}

int main(int argc, char **argv) {
  const char *keystore = argc > 1 ? argv[1] : ".";
  StatusRecord status;
  char dir[256] = "", version[64] = "";
  pylzyns_path(dir, sizeof(dir));
  printf("library directory:    %s\n", dir);
  printf("keystore folder:      %s\n", keystore);

  FacadeContext *zyn = ZYN_Init(&status, NULL);
  /* Must come before ZYN_Attach, which reads the mode from the context to decide which module
     generation to try first. */
  ZYN_SetValue(zyn, &status, ZYN_FIPS_APPROVED_MODE, "off");
  int attach = ZYN_Attach(zyn, &status);
  printf("attach:               %d (%d, %d, \"%s\")\n", attach, status.major, status.minor, status.description);
  /* Also works after a failed attach, when the library answers with its own version. */
  ZYN_GetValue(zyn, &status, ZYN_VALUE_VERSION, version, sizeof(version));
  printf("module version:       %s\n", version);

  int ok = 1;
  if (attach == 0 || attach == 1) {
    /* &= lets the remaining demos run after a failure while ok still remembers it. */
    ok &= Sha256(zyn, "abc");
    ok &= AesGcmRoundTrip(zyn);
    ok &= DeriveKey(zyn);
  }
  /* Needs no context, so it runs whatever the attach result was. */
  ok &= CompressAndRestore();
  ZYN_Cleanup(zyn, &status);
  ok &= TokenDemo(keystore);
  return ok ? 0 : 1;
}
