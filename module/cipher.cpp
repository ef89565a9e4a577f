// Symmetric ciphers and DES helpers: entries 8, 22-40, 122, 234, 235, 237,
// 260, 263, 266, 301.
#include <openssl/des.h>
#include <openssl/rand.h>

#include "module.h"

using zyn::mod::FetchCipher;
using zyn::mod::LibCtx;
using zyn::mod::OurCipher;
using zyn::mod::OurDigest;
using zyn::mod::ThreadCipher;

const EVP_CIPHER *Mod_EVP_get_cipherbyname(const char *name) { return FetchCipher(name); }

EVP_CIPHER_CTX *Mod_EVP_CIPHER_CTX_new(void) { return EVP_CIPHER_CTX_new(); }

// Answers 1 for a null context too, since freeing null does nothing.
int Mod_EVP_CIPHER_CTX_free(EVP_CIPHER_CTX *ctx) {
  EVP_CIPHER_CTX_free(ctx);
  return 1;
}

// Resets the context rather than just zeroing it, so state from earlier use is released. It must
// therefore be one made by Mod_EVP_CIPHER_CTX_new, not raw memory.
void Mod_EVP_CIPHER_CTX_init(EVP_CIPHER_CTX *ctx) {
  if (ctx != nullptr) EVP_CIPHER_CTX_reset(ctx);
}

int Mod_EVP_CIPHER_CTX_cleanup(EVP_CIPHER_CTX *ctx) {
  if (ctx == nullptr) return 0;
  return EVP_CIPHER_CTX_reset(ctx);
}

// Call this after an init that names the cipher and before the one that brings the key, as the key
// is read at the length in force then.
int Mod_EVP_CIPHER_CTX_set_key_length(EVP_CIPHER_CTX *x, int keylen) {
  if (x == nullptr || keylen <= 0) return 0;
  return EVP_CIPHER_CTX_set_key_length(x, keylen);
}

int Mod_EVP_CIPHER_CTX_set_padding(EVP_CIPHER_CTX *c, int pad) {
  if (c == nullptr) return 0;
  return EVP_CIPHER_CTX_set_padding(c, pad);
}

int Mod_EVP_CIPHER_block_size(const EVP_CIPHER *cipher) {
  return cipher != nullptr ? EVP_CIPHER_get_block_size(cipher) : 0;
}

int Mod_EVP_CIPHER_key_length(const EVP_CIPHER *cipher) {
  return cipher != nullptr ? EVP_CIPHER_get_key_length(cipher) : 0;
}

int Mod_EVP_CIPHER_iv_length(const EVP_CIPHER *cipher) {
  return cipher != nullptr ? EVP_CIPHER_get_iv_length(cipher) : 0;
}

int Mod_EVP_CIPHER_type(const EVP_CIPHER *cipher) {
  return cipher != nullptr ? EVP_CIPHER_get_type(cipher) : NID_undef;
}

unsigned long Mod_EVP_CIPHER_flags(const EVP_CIPHER *cipher) {
  return cipher != nullptr ? EVP_CIPHER_get_flags(cipher) : 0;
}

// A context holds the thread's own copy of its cipher; callers see ours.
const EVP_CIPHER *Mod_EVP_CIPHER_CTX_cipher(const EVP_CIPHER_CTX *ctx) {
  return ctx != nullptr ? OurCipher(EVP_CIPHER_CTX_get0_cipher(ctx)) : nullptr;
}

unsigned long Mod_EVP_CIPHER_CTX_flags(const EVP_CIPHER_CTX *ctx) {
  const EVP_CIPHER *cipher = ctx != nullptr ? EVP_CIPHER_CTX_get0_cipher(ctx) : nullptr;
  return cipher != nullptr ? EVP_CIPHER_get_flags(cipher) : 0;
}

void Mod_EVP_CIPHER_CTX_set_flags(EVP_CIPHER_CTX *ctx, int flags) {
  if (ctx != nullptr) EVP_CIPHER_CTX_set_flags(ctx, flags);
}

int Mod_EVP_CIPHER_CTX_copy(EVP_CIPHER_CTX *out, const EVP_CIPHER_CTX *in) {
  if (out == nullptr || in == nullptr) return 0;
  return EVP_CIPHER_CTX_copy(out, in);
}

int Mod_EVP_CIPHER_CTX_ctrl(EVP_CIPHER_CTX *ctx, int type, int arg, void *ptr) {
  // The controls are carried out by the cipher, so a context without one is refused here.
  if (ctx == nullptr || EVP_CIPHER_CTX_get0_cipher(ctx) == nullptr) return 0;
  return EVP_CIPHER_CTX_ctrl(ctx, type, arg, ptr);
}

// The pointer leads into the context: it must not be freed and must not be used after the context
// is gone.
const unsigned char *Mod_EVP_CIPHER_CTX_iv(const EVP_CIPHER_CTX *ctx) {
  if (ctx == nullptr || EVP_CIPHER_CTX_get0_cipher(ctx) == nullptr) return nullptr;
  return EVP_CIPHER_CTX_iv(ctx);
}

// The old init calls: a cipher given starts the context afresh; a null
// cipher keeps the one set before, so key and vector can follow later.
static int CipherInit(EVP_CIPHER_CTX *ctx, const EVP_CIPHER *cipher, const unsigned char *key, const unsigned char *iv,
                      int enc) {
  if (ctx == nullptr) return 0;
  const EVP_CIPHER *ours = OurCipher(cipher);
  // A cipher that OurCipher does not know must stop here. Passed on as null, it would mean "keep
  // the present one", and the call would succeed with the wrong cipher.
  if (cipher != nullptr && ours == nullptr) return 0;
  if (ours == nullptr && EVP_CIPHER_CTX_get0_cipher(ctx) == nullptr) return 0;
  // Unlike the _ex form, EVP_CipherInit resets the context when it is given a cipher. Settings
  // such as padding must therefore be made after the call that names the cipher.
  return EVP_CipherInit(ctx, ThreadCipher(ours), key, iv, enc);
}

// A null output is only meaningful for additional data of AEAD ciphers.
static bool UpdateArgsOk(EVP_CIPHER_CTX *ctx, unsigned char *out, int *outl, const unsigned char *in, int inl) {
  if (ctx == nullptr || outl == nullptr || inl < 0 || (in == nullptr && inl > 0)) return false;
  const EVP_CIPHER *cipher = EVP_CIPHER_CTX_get0_cipher(ctx);
  if (cipher == nullptr) return false;
  // With 16 bytes of input and no output, AES-GCM is let through and AES-CBC is refused. An empty
  // input passes for both.
  return out != nullptr || inl == 0 || (EVP_CIPHER_get_flags(cipher) & EVP_CIPH_FLAG_AEAD_CIPHER) != 0;
}

int Mod_EVP_EncryptInit(EVP_CIPHER_CTX *ctx, const EVP_CIPHER *cipher, const unsigned char *key,
                        const unsigned char *iv) {
  return CipherInit(ctx, cipher, key, iv, 1);
}

int Mod_EVP_EncryptUpdate(EVP_CIPHER_CTX *ctx, unsigned char *out, int *outl, const unsigned char *in, int inl) {
  if (!UpdateArgsOk(ctx, out, outl, in, inl)) return 0;
  return EVP_EncryptUpdate(ctx, out, outl, in, inl);
}

// An out buffer is required even for ciphers that write nothing here. With padding on, a block
// cipher writes one more block, so out needs room for it.
int Mod_EVP_EncryptFinal(EVP_CIPHER_CTX *ctx, unsigned char *out, int *outl) {
  if (ctx == nullptr || out == nullptr || outl == nullptr || EVP_CIPHER_CTX_get0_cipher(ctx) == nullptr) return 0;
  return EVP_EncryptFinal_ex(ctx, out, outl);
}

int Mod_EVP_DecryptInit(EVP_CIPHER_CTX *ctx, const EVP_CIPHER *cipher, const unsigned char *key,
                        const unsigned char *iv) {
  return CipherInit(ctx, cipher, key, iv, 0);
}

int Mod_EVP_DecryptUpdate(EVP_CIPHER_CTX *ctx, unsigned char *out, int *outl, const unsigned char *in, int inl) {
  if (!UpdateArgsOk(ctx, out, outl, in, inl)) return 0;
  return EVP_DecryptUpdate(ctx, out, outl, in, inl);
}

// A 0 can also mean that the padding or an AEAD tag did not match. Output from the earlier updates
// should then be discarded.
int Mod_EVP_DecryptFinal(EVP_CIPHER_CTX *ctx, unsigned char *outm, int *outl) {
  if (ctx == nullptr || outm == nullptr || outl == nullptr || EVP_CIPHER_CTX_get0_cipher(ctx) == nullptr) return 0;
  return EVP_DecryptFinal_ex(ctx, outm, outl);
}

int Mod_EVP_BytesToKey(const EVP_CIPHER *type, const EVP_MD *md, const unsigned char *salt, const unsigned char *data,
                       int datal, int count, unsigned char *key, unsigned char *iv) {
  const EVP_CIPHER *cipher = OurCipher(type);
  const EVP_MD *digest = OurDigest(md);
  // A null data with datal 0 passes; EVP_BytesToKey then only reports the key length and derives
  // nothing. The salt is not checked because it is optional.
  if (cipher == nullptr || digest == nullptr || datal < 0 || (data == nullptr && datal > 0)) return 0;
  return EVP_BytesToKey(cipher, digest, salt, data, datal, count, key, iv);
}

// A random DES key with odd parity that is not one of the weak keys.
int Mod_DES_random_key(ZYN_DES_cblock *ret) {
  if (ret == nullptr || zyn::mod::RandomRefused()) return 0;
  auto *key = reinterpret_cast<DES_cblock *>(ret);
  do {
    if (RAND_priv_bytes_ex(LibCtx(), *key, sizeof(DES_cblock), 0) != 1) return 0;
    // Parity is set before the weak key test because the weak keys are listed with odd parity. The
    // low bit of each byte is adjusted: 0x00 becomes 0x01 and 0x03 becomes 0x02.
    DES_set_odd_parity(key);
  } while (DES_is_weak_key(key));
  return 1;
}

void Mod_DES_set_odd_parity(ZYN_DES_cblock *key) {
  if (key != nullptr) DES_set_odd_parity(reinterpret_cast<DES_cblock *>(key));
}

namespace {

// Carries the caller's function and argument through the single void pointer that OpenSSL hands to
// its callback.
struct CipherVisit {
  ZYN_CipherVisitor fn;
  void *arg;
};

void VisitCipher(const EVP_CIPHER *cipher, const char *from, const char *to, void *arg) {
  auto *visit = static_cast<CipherVisit *>(arg);
  // For an alias OpenSSL passes a null cipher, with the alias in from and the name it stands for
  // in to. That null is handed on, so visitors must expect it.
  visit->fn(cipher != nullptr ? OurCipher(cipher) : nullptr, from, to, visit->arg);
}

}  // namespace

void Mod_EVP_CIPHER_do_all_sorted(ZYN_CipherVisitor fn, void *arg) {
  if (fn == nullptr) return;
  // Can live on the stack because the visits are over when EVP_CIPHER_do_all_sorted returns.
  CipherVisit visit{fn, arg};
  EVP_CIPHER_do_all_sorted(VisitCipher, &visit);
}
