/*
 * Frees the library objects a session's operation holds and resets the fields for the next one.
 * OperationCleanup nulls what it frees, so a repeated call frees nothing twice.
 * OperationContextRelease also drops what outlives single operations.
 */
#include "token/operation_context.h"

#include <cstdlib>

#include "secure.h"

void OperationCleanup(FacadeContext *ctx, OperationContext *op, unsigned keep) {
  if (op == nullptr) return;
  if ((keep & kKeepCipher) == 0) {
    if (op->cipher_ctx != nullptr) {
      ZYN_EVP_CIPHER_CTX_cleanup(ctx, op->cipher_ctx);
      ZYN_EVP_CIPHER_CTX_free(ctx, op->cipher_ctx);
    }
    if (op->gcm_ctx != nullptr) ZYN_AES_GCM_CTX_free(ctx, op->gcm_ctx);
    op->cipher_ctx = nullptr;
    op->gcm_ctx = nullptr;
    op->cipher = nullptr;
    // Held-back ciphertext is wiped, and its length reset, so none reaches the next operation.
    zyn::SecureZero(op->gcm_pending, sizeof(op->gcm_pending));
    op->gcm_pending_len = 0;
    op->cipher_block = 0;
    op->cipher_kind = CipherKind::kNone;
    op->cipher_padding = 0;
    op->cipher_fed = 0;
  }
  if ((keep & kKeepDigest) == 0) {
    if (op->digest_ctx != nullptr) {
      // Cleaned for the next digest of the session; one is kept.
      ZYN_EVP_MD_CTX_cleanup(ctx, op->digest_ctx);
      if (op->spare_digest_ctx == nullptr) {
        op->spare_digest_ctx = op->digest_ctx;
      } else {
        ZYN_EVP_MD_CTX_free(ctx, op->digest_ctx);
      }
    }
    // Cleared on both paths: the context now belongs to the spare slot or is freed.
    op->digest_ctx = nullptr;
    op->digest = nullptr;
  }
  // A borrowed key is freed by KeyCacheDrop, so here only the pointer is forgotten.
  if (op->pkey != nullptr && !op->pkey_borrowed) ZYN_EVP_PKEY_free(ctx, op->pkey);
  op->pkey_borrowed = 0;
  if (op->ec_key != nullptr) ZYN_EC_KEY_free(ctx, op->ec_key);
  if (op->hmac_ctx != nullptr) ZYN_HMAC_CTX_free(ctx, op->hmac_ctx);
  if (op->cmac_ctx != nullptr) ZYN_CMAC_CTX_free(ctx, op->cmac_ctx);
  op->pkey = nullptr;
  op->ec_key = nullptr;
  op->hmac_ctx = nullptr;
  op->cmac_ctx = nullptr;
  op->signing = 0;
  op->pkcs11_signature = 0;
  // With kKeepDigest alone, the mechanism stays while out_len goes to 0.
  if ((keep & (kKeepCipher | kKeepDigest)) == 0) op->mechanism = nullptr;
  if ((keep & kKeepCipher) == 0) op->out_len = 0;
}

void KeyCacheDrop(FacadeContext *ctx, KeyCache *cache) {
  if (cache->pkey != nullptr) ZYN_EVP_PKEY_free(ctx, cache->pkey);
  if (cache->fingerprint != nullptr) {
    // Wiped while the pointer and length are still there; the cache is then reset to empty.
    zyn::SecureZero(cache->fingerprint, cache->fingerprint_len);
    free(cache->fingerprint);
  }
  *cache = KeyCache{};
}

void OperationContextRelease(FacadeContext *ctx, OperationContext *op) {
  if (op == nullptr) return;
  // Runs before the cache is dropped, so pkey no longer points at a cached key, and before the
  // spare is freed, since cleanup may just have filled it.
  OperationCleanup(ctx, op, 0);
  KeyCacheDrop(ctx, &op->key_cache);
  if (op->spare_digest_ctx != nullptr) ZYN_EVP_MD_CTX_free(ctx, op->spare_digest_ctx);
  op->spare_digest_ctx = nullptr;
  op->last_digest_name = nullptr;
  op->last_digest = nullptr;
}
