// HMAC and CMAC: entries 127-131 and 179-183.
#include <openssl/cmac.h>
#include <openssl/hmac.h>

#include "module.h"

using zyn::mod::OurCipher;
using zyn::mod::OurDigest;
using zyn::mod::ThreadDigest;

// Computes keyed message authentication codes with OpenSSL's HMAC and CMAC contexts. A context is
// created, initialised, fed data in one or more updates, finalised and freed by its matching free
// function. Init swaps the caller's digest or cipher for the module's own algorithm object before
// OpenSSL sees it.
HMAC_CTX *Mod_HMAC_CTX_new(void) { return HMAC_CTX_new(); }

void Mod_HMAC_CTX_free(HMAC_CTX *ctx) { HMAC_CTX_free(ctx); }

// The old HMAC_Init: a key together with a digest starts afresh; a null
// digest keeps the one set before (a null key keeps the key).
int Mod_HMAC_Init(HMAC_CTX *ctx, const void *key, int len, const EVP_MD *md) {
  if (ctx == nullptr || len < 0 || (key == nullptr && len > 0)) return 0;
  // ThreadDigest expects one of the module's digests, so OurDigest must run first. Null passes
  // through both, which is why the next check needs md to tell an unknown digest from an omitted
  // one.
  const EVP_MD *ours = ThreadDigest(OurDigest(md));
  if (md != nullptr && ours == nullptr) return 0;
  // With only a key or only a digest, a reset would lose the half being kept.
  if (key != nullptr && ours != nullptr && HMAC_CTX_reset(ctx) != 1) return 0;
  return HMAC_Init_ex(ctx, key, len, ours, nullptr);
}

int Mod_HMAC_Update(HMAC_CTX *ctx, const unsigned char *data, size_t len) {
  if (ctx == nullptr || HMAC_CTX_get_md(ctx) == nullptr || (data == nullptr && len != 0)) return 0;
  return HMAC_Update(ctx, data, len);
}

int Mod_HMAC_Final(HMAC_CTX *ctx, unsigned char *md, unsigned int *len) {
  if (ctx == nullptr || md == nullptr || HMAC_CTX_get_md(ctx) == nullptr) return 0;
  return HMAC_Final(ctx, md, len);
}

CMAC_CTX *Mod_CMAC_CTX_new(void) { return CMAC_CTX_new(); }

void Mod_CMAC_CTX_free(CMAC_CTX *ctx) { CMAC_CTX_free(ctx); }

int Mod_CMAC_Init(CMAC_CTX *ctx, const void *key, size_t key_len, const EVP_CIPHER *cipher) {
  if (ctx == nullptr || (key == nullptr && key_len != 0)) return 0;
  const EVP_CIPHER *ours = OurCipher(cipher);
  if (cipher != nullptr && ours == nullptr) return 0;
  return CMAC_Init(ctx, key, key_len, ours, nullptr);
}

int Mod_CMAC_Update(CMAC_CTX *ctx, const void *data, size_t dlen) {
  if (ctx == nullptr || (data == nullptr && dlen != 0)) return 0;
  return CMAC_Update(ctx, data, dlen);
}

int Mod_CMAC_Final(CMAC_CTX *ctx, unsigned char *out, size_t *poutlen) {
  // A null out is let through: OpenSSL then reports just the length.
  if (ctx == nullptr || poutlen == nullptr) return 0;
  return CMAC_Final(ctx, out, poutlen);
}
