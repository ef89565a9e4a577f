// OperationContext: the state of a session's active cryptographic operation
// (cipher, digest, signing or verification), and its clean-up.
//
// One mechanism field serves every operation: each C_*Init overwrites it. A
// digest may run beside a cipher operation; signing and verification release
// both. The context belongs to its session and is not locked: a session is
// driven by one thread at a time.
#pragma once

#include <stdint.h>

#include "pkcs11/pkcs11.h"
#include "pylzyns.h"

struct MechanismEntry;

// What the cipher part holds.
enum class CipherKind : uint8_t { kNone, kEvp, kGcm, kRsaPkcs, kRsaRaw };

// KeyCache keeps the session's last converted library key, reused while the
// key object's key attributes stay byte for byte as they were: converting a
// key costs more than a signature with it.
struct KeyCache {
  EVP_PKEY *pkey;
  uint8_t *fingerprint;  // the attributes it was built from; wiped when dropped
  size_t fingerprint_len;
  size_t order_len;  // group order length of a DSA or EC key; 0 until needed
};

struct OperationContext {
  const MechanismEntry *mechanism;  // the active operation's table row, or null
  // Cipher part.
  const EVP_CIPHER *cipher;
  EVP_CIPHER_CTX *cipher_ctx;
  ZYN_AES_GCM_CTX *gcm_ctx;
  uint8_t gcm_pending[16];  // ciphertext held back during GCM decryption
  uint32_t gcm_pending_len;
  CipherKind cipher_kind;
  // Digest part (also the digest half of signing).
  const EVP_MD *digest;
  EVP_MD_CTX *digest_ctx;
  // Key part.
  EVP_PKEY *pkey;
  EC_KEY *ec_key;
  HMAC_CTX *hmac_ctx;
  CMAC_CTX *cmac_ctx;
  uint32_t out_len;  // GCM tag length, MAC or signature length
  // Direction and form of the operation.
  uint8_t encrypting;        // cipher: 1 encrypt, 0 decrypt
  uint8_t signing;           // sign/verify: 1 sign, 0 verify
  uint8_t pkcs11_signature;  // DSA/ECDSA signatures as r || s instead of DER
  uint8_t cipher_block;      // block size of cipher (1 for stream modes)
  uint8_t cipher_padding;    // the cipher pads (the _CBC_PAD mechanisms)
  uint8_t pkey_borrowed;     // pkey belongs to key_cache
  uint64_t cipher_fed;       // bytes given to the library cipher since the start
  // Kept between operations, dropped with the session: the last converted
  // key, a digest context to start the next digest on, and the last digest
  // looked up by name.
  KeyCache key_cache;
  EVP_MD_CTX *spare_digest_ctx;
  const char *last_digest_name;
  const EVP_MD *last_digest;
};

// Bits of OperationCleanup's keep mask; other bits are ignored.
constexpr unsigned kKeepCipher = 0x1;
constexpr unsigned kKeepDigest = 0x2;

// OperationCleanup releases the parts of an operation: the cipher part unless
// kKeepCipher, the digest part unless kKeepDigest, always the key part; when
// neither part is kept the mechanism is cleared too. out_len is reset unless
// the cipher part is kept. ctx is the slot's facade context.
void OperationCleanup(FacadeContext *ctx, OperationContext *op, unsigned keep);

// OperationContextRelease ends every operation and drops the key cache (the
// session's release).
void OperationContextRelease(FacadeContext *ctx, OperationContext *op);

// KeyCacheDrop frees the cached key and wipes its fingerprint.
void KeyCacheDrop(FacadeContext *ctx, KeyCache *cache);
