// Base64 encoding and decoding: entries 47-54, 177, 178.
#include "module.h"

EVP_ENCODE_CTX *Mod_EVP_ENCODE_CTX_new(void) { return EVP_ENCODE_CTX_new(); }

// OpenSSL's function returns nothing; this entry reports 1 even for a null context.
int Mod_EVP_ENCODE_CTX_free(EVP_ENCODE_CTX *ctx) {
  EVP_ENCODE_CTX_free(ctx);
  return 1;
}

void Mod_EVP_EncodeInit(EVP_ENCODE_CTX *ctx) {
  if (ctx != nullptr) EVP_EncodeInit(ctx);
}

void Mod_EVP_EncodeUpdate(EVP_ENCODE_CTX *ctx, unsigned char *out, int *out_len, const unsigned char *in, int in_len) {
  // Cleared ahead of the checks, so a refused call reports no output; the function has no other
  // way to signal it.
  if (out_len != nullptr) *out_len = 0;
  if (ctx == nullptr || out == nullptr || out_len == nullptr || in_len < 0 || (in == nullptr && in_len > 0)) return;
  (void)EVP_EncodeUpdate(ctx, out, out_len, in, in_len);
}

void Mod_EVP_EncodeFinal(EVP_ENCODE_CTX *ctx, unsigned char *out, int *outl) {
  if (outl != nullptr) *outl = 0;
  if (ctx == nullptr || out == nullptr || outl == nullptr) return;
  // Writes out the last partial line still held in the context, so skipping this call loses the
  // tail of the data.
  EVP_EncodeFinal(ctx, out, outl);
}

void Mod_EVP_DecodeInit(EVP_ENCODE_CTX *ctx) {
  if (ctx != nullptr) EVP_DecodeInit(ctx);
}

int Mod_EVP_DecodeUpdate(EVP_ENCODE_CTX *ctx, unsigned char *out, int *outl, const unsigned char *in, int inl) {
  if (outl != nullptr) *outl = 0;
  if (ctx == nullptr || out == nullptr || outl == nullptr || inl < 0 || (in == nullptr && inl > 0)) return -1;
  // OpenSSL answers 1 when more data may follow, 0 at the end of the data and -1 on error.
  return EVP_DecodeUpdate(ctx, out, outl, in, inl);
}

int Mod_EVP_DecodeFinal(EVP_ENCODE_CTX *ctx, unsigned char *out, int *outl) {
  if (outl != nullptr) *outl = 0;
  if (ctx == nullptr || out == nullptr || outl == nullptr) return -1;
  return EVP_DecodeFinal(ctx, out, outl);
}

int Mod_EVP_EncodeBlock(unsigned char *t, const unsigned char *f, int n) {
  if (t == nullptr || n < 0 || (f == nullptr && n > 0)) return -1;
  // Three bytes become four characters plus a final zero byte: 5 bytes give 8 characters and need
  // a 9-byte buffer.
  return EVP_EncodeBlock(t, f, n);
}

int Mod_EVP_DecodeBlock(unsigned char *t, const unsigned char *f, int n) {
  if (t == nullptr || n < 0 || (f == nullptr && n > 0)) return -1;
  // Padding counts as output: 8 characters ending in one equals sign return 6, of which 5 are
  // data.
  return EVP_DecodeBlock(t, f, n);
}
