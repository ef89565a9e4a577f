// AES-GCM (SP 800-38D), GHASH, AES-CCM (SP 800-38C) and AES key wrap
// (SP 800-38F): entries 184-195, 236 and 241.
#include <openssl/core_names.h>
#include <openssl/rand.h>

#include <climits>
#include <cstring>
#include <new>

#include "module.h"

using zyn::mod::FetchCipher;
using zyn::mod::LibCtx;

namespace {

// Returns the OpenSSL name for a key length in bytes and a mode, or null for a length other than
// 16, 24 or 32, so callers also use it as their key length check. A mode that is not "GCM", "CCM"
// or "KW" lands in the last column: (24, "KWP") gives row 1, column 3, "AES-192-WRAP-PAD".
const char *AesName(size_t key_len, const char *mode) {
  static const char *const kNames[3][4] = {
      {"AES-128-GCM", "AES-128-CCM", "AES-128-WRAP", "AES-128-WRAP-PAD"},
      {"AES-192-GCM", "AES-192-CCM", "AES-192-WRAP", "AES-192-WRAP-PAD"},
      {"AES-256-GCM", "AES-256-CCM", "AES-256-WRAP", "AES-256-WRAP-PAD"},
  };
  int row = key_len == 16 ? 0 : key_len == 24 ? 1 : key_len == 32 ? 2 : -1;
  int col = strcmp(mode, "GCM") == 0 ? 0 : strcmp(mode, "CCM") == 0 ? 1 : strcmp(mode, "KW") == 0 ? 2 : 3;
  return row < 0 ? nullptr : kNames[row][col];
}

// Feeds len bytes through EVP_CipherUpdate in pieces that fit an int.
bool UpdateAll(EVP_CIPHER_CTX *ctx, unsigned char *out, size_t *written, const unsigned char *in, size_t len) {
  *written = 0;
  while (len > 0) {
    // With a 32-bit int a piece is at most 1073741823 bytes, so 2500000000 bytes go through as two
    // full pieces and one of 352516354.
    int piece = len > static_cast<size_t>(INT_MAX / 2) ? INT_MAX / 2 : static_cast<int>(len);
    int n = 0;
    if (EVP_CipherUpdate(ctx, out != nullptr ? out + *written : nullptr, &n, in, piece) != 1) return false;
    // A null out marks additional data, which produces no output. OpenSSL still reports a count in
    // n for it, so adding that would give a false output length.
    if (out != nullptr) *written += static_cast<size_t>(n);
    in += piece;
    len -= static_cast<size_t>(piece);
  }
  return true;
}

// Owns one EVP_CIPHER_CTX for the length of a call, so the early returns in the CCM and key wrap
// functions release it. The allocation can fail, so users test get() for null before they go on.
class CipherCtx {
 public:
  CipherCtx() : ctx_(EVP_CIPHER_CTX_new()) {}
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx_); }
  // Copying is off because two owners would free the same context twice.
  CipherCtx(const CipherCtx &) = delete;
  CipherCtx &operator=(const CipherCtx &) = delete;
  EVP_CIPHER_CTX *get() const { return ctx_; }

 private:
  EVP_CIPHER_CTX *ctx_;
};

}  // namespace

// An AES-GCM operation. Init records key and vector; the first update or
// final call fixes the direction and starts the cipher.
struct zyn_aes_gcm_ctx_st {
  EVP_CIPHER_CTX *cipher = nullptr;
  zyn::Secret<32> key;
  // Says how many leading bytes of key are in use. A 16-byte key set after a 32-byte one leaves
  // the old tail behind it.
  size_t key_len = 0;
  unsigned char iv[128] = {};
  size_t iv_len = 0;
  int direction = -1;  // -1 not started, 1 encrypting, 0 decrypting
  // True from a successful Init until a final call ends the message. direction keeps its value
  // after that, so this flag is what stops further updates under the same vector.
  bool initialised = false;
  // SP 800-38D 8.2.1 deterministic vectors: a random fixed field and an
  // invocation counter.
  unsigned char fixed_field[8] = {};
  // Zero means that no fixed field has been drawn yet. Usable lengths are 4 to 8, so the first
  // call to Mod_AES_GCM_GenerateIV_NIST finds a mismatch and draws one.
  size_t fixed_len = 0;
  uint64_t invocations = 0;
  // Needed beside invocations, because that counter wraps to 0 after its last value and would
  // otherwise repeat vectors already given out.
  bool counter_exhausted = false;
};

namespace {

bool GcmStart(ZYN_AES_GCM_CTX *ctx, int direction) {
  // Comes before the direction test: after a final call the direction still matches, and the
  // finished message must not be continued.
  if (!ctx->initialised) return false;
  if (ctx->direction == direction) return true;
  if (ctx->direction != -1) return false;  // no switching direction midway
  const EVP_CIPHER *cipher = FetchCipher(AesName(ctx->key_len, "GCM"));
  // The vector length is set by the first init and the key and vector by the second, because
  // OpenSSL reads the vector at the length in force at that moment. With the order reversed, a
  // 16-byte vector would be read at the default 12 bytes.
  size_t iv_len = ctx->iv_len;
  OSSL_PARAM params[2] = {OSSL_PARAM_construct_size_t(OSSL_CIPHER_PARAM_AEAD_IVLEN, &iv_len),
                          OSSL_PARAM_construct_end()};
  if (cipher == nullptr || EVP_CipherInit_ex2(ctx->cipher, cipher, nullptr, nullptr, direction, params) != 1 ||
      EVP_CipherInit_ex2(ctx->cipher, nullptr, ctx->key.bytes, ctx->iv, direction, nullptr) != 1) {
    return false;
  }
  // Set only once both inits have succeeded, so a failed start leaves -1 and Mod_AES_GCM_CTX_ctrl
  // keeps refusing.
  ctx->direction = direction;
  return true;
}

int GcmUpdate(ZYN_AES_GCM_CTX *ctx, int direction, const unsigned char *aad, size_t aad_len, const unsigned char *in,
              size_t in_len, unsigned char *out, size_t *out_len) {
  if (out_len != nullptr) *out_len = 0;
  // Data needs both out and out_len, while a call with additional data alone may pass null for
  // them. A call with neither is accepted and still fixes the direction.
  if (ctx == nullptr || (aad == nullptr && aad_len != 0) || (in == nullptr && in_len != 0) ||
      (in != nullptr && in_len != 0 && (out == nullptr || out_len == nullptr))) {
    return 0;
  }
  if (!GcmStart(ctx, direction)) return 0;
  size_t ignored = 0;
  // GCM authenticates the additional data ahead of the ciphertext, so it is fed first. A caller
  // may spread it over several calls, but the last of it has to arrive no later than the first
  // data.
  if (aad != nullptr && aad_len != 0 && !UpdateAll(ctx->cipher, nullptr, &ignored, aad, aad_len)) return 0;
  if (in != nullptr && in_len != 0 && !UpdateAll(ctx->cipher, out, out_len, in, in_len)) return 0;
  return 1;
}

}  // namespace

ZYN_AES_GCM_CTX *Mod_AES_GCM_CTX_new(void) {
  auto *ctx = new (std::nothrow) zyn_aes_gcm_ctx_st;
  if (ctx == nullptr) return nullptr;
  ctx->cipher = EVP_CIPHER_CTX_new();
  if (ctx->cipher == nullptr) {
    delete ctx;
    return nullptr;
  }
  return ctx;
}

void Mod_AES_GCM_CTX_free(ZYN_AES_GCM_CTX *ctx) {
  if (ctx == nullptr) return;
  EVP_CIPHER_CTX_free(ctx->cipher);
  // The vector is a plain array without a destructor that clears it, so it is wiped by hand before
  // the memory goes back.
  zyn::SecureZero(ctx->iv, sizeof(ctx->iv));
  delete ctx;  // the key wipes itself
}

// OpenSSL's EVP_CTRL_GCM_* (and AEAD) controls on the running cipher, e.g.
// EVP_CTRL_GCM_GET_TAG after the final call.
int Mod_AES_GCM_CTX_ctrl(ZYN_AES_GCM_CTX *ctx, int type, int arg, void *ptr) {
  // Until the cipher has started there is nothing for a control to act on. initialised is not
  // tested here, so the tag can still be fetched after the final call has cleared it.
  if (ctx == nullptr || ctx->direction == -1) return 0;
  return EVP_CIPHER_CTX_ctrl(ctx->cipher, type, arg, ptr) > 0 ? 1 : 0;
}

int Mod_AES_GCM_Init(ZYN_AES_GCM_CTX *ctx, const unsigned char *iv, size_t iv_len, const unsigned char *key,
                     size_t key_len) {
  if (ctx == nullptr || iv == nullptr || iv_len == 0 || iv_len > sizeof(ctx->iv) || key == nullptr ||
      AesName(key_len, "GCM") == nullptr) {
    return 0;
  }
  // The checks above come first, so a refused Init leaves the earlier message as it was. The reset
  // drops the old cipher state, but the fixed field and invocation counter are kept, so generated
  // vectors go on counting from one message to the next.
  EVP_CIPHER_CTX_reset(ctx->cipher);
  memcpy(ctx->key.bytes, key, key_len);
  ctx->key_len = key_len;
  memcpy(ctx->iv, iv, iv_len);
  ctx->iv_len = iv_len;
  ctx->direction = -1;
  ctx->initialised = true;
  return 1;
}

int Mod_AES_GCM_EncryptUpdate(ZYN_AES_GCM_CTX *ctx, const unsigned char *aad, size_t aad_len, const unsigned char *in,
                              size_t in_len, unsigned char *out, size_t *out_len) {
  return GcmUpdate(ctx, 1, aad, aad_len, in, in_len, out, out_len);
}

// The plaintext handed out here has not been authenticated yet. Callers must not act on it until
// Mod_AES_GCM_DecryptFinal has returned 1 for the whole message.
int Mod_AES_GCM_DecryptUpdate(ZYN_AES_GCM_CTX *ctx, const unsigned char *aad, size_t aad_len, const unsigned char *in,
                              size_t in_len, unsigned char *out, size_t *out_len) {
  return GcmUpdate(ctx, 0, aad, aad_len, in, in_len, out, out_len);
}

int Mod_AES_GCM_EncryptFinal(ZYN_AES_GCM_CTX *ctx, unsigned char *out, size_t *out_len, unsigned char *tag) {
  if (out_len != nullptr) *out_len = 0;
  // Starting the cipher here lets a message without any update call still get its tag. tag must
  // have room for 16 bytes.
  if (ctx == nullptr || tag == nullptr || !GcmStart(ctx, 1)) return 0;
  unsigned char scratch[16];
  int n = 0;
  // GCM holds back no data, so the final call normally reports 0 bytes; scratch only gives it a
  // valid address when the caller passes no out.
  if (EVP_EncryptFinal_ex(ctx->cipher, out != nullptr ? out : scratch, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx->cipher, EVP_CTRL_GCM_GET_TAG, 16, tag) <= 0) {
    return 0;
  }
  if (out_len != nullptr) *out_len = static_cast<size_t>(n);
  ctx->initialised = false;  // a new Init starts the next message
  return 1;
}

int Mod_AES_GCM_DecryptFinal(ZYN_AES_GCM_CTX *ctx, unsigned char *out, size_t *out_len, const unsigned char *tag,
                             size_t tag_len) {
  if (out_len != nullptr) *out_len = 0;
  // A call refused for its arguments leaves the message open, so it can be repeated with a proper
  // tag. Once the tag has been handed to the cipher, success and failure both close it.
  if (ctx == nullptr || tag == nullptr || tag_len == 0 || tag_len > 16 || !GcmStart(ctx, 0)) return 0;
  unsigned char expected[16];
  // The control takes a non-const pointer, so it gets a copy rather than the caller's tag.
  memcpy(expected, tag, tag_len);
  unsigned char scratch[16];
  int n = 0;
  // OpenSSL compares the tag in constant time.
  if (EVP_CIPHER_CTX_ctrl(ctx->cipher, EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag_len), expected) <= 0 ||
      EVP_DecryptFinal_ex(ctx->cipher, out != nullptr ? out : scratch, &n) != 1) {
    ctx->initialised = false;
    return 0;
  }
  if (out_len != nullptr) *out_len = static_cast<size_t>(n);
  ctx->initialised = false;
  return 1;
}

// Fills the whole vector with random bytes. There is no upper limit here, but Mod_AES_GCM_Init
// takes at most 128 bytes.
int Mod_AES_GCM_GenerateIV(unsigned char *iv, size_t iv_len) {
  if (iv == nullptr || iv_len == 0) return 0;
  return RAND_bytes_ex(LibCtx(), iv, iv_len, 0) == 1 ? 1 : 0;
}

// SP 800-38D 8.2.1: iv_len - 8 bytes of fixed field (drawn at random once per
// state, at least 4 bytes) followed by the 64-bit invocation counter.
int Mod_AES_GCM_GenerateIV_NIST(ZYN_AES_GCM_CTX *ctx, unsigned char *iv, size_t iv_len) {
  if (ctx == nullptr || iv == nullptr || iv_len < 12 || iv_len > 16 || ctx->counter_exhausted) return 0;
  size_t fixed_len = iv_len - 8;
  // Another vector length needs a fixed field of another size, so a new one is drawn and the count
  // restarts. A 12-byte vector has 4 fixed bytes and a 16-byte one has 8, which fills fixed_field.
  if (ctx->fixed_len != fixed_len) {
    if (RAND_bytes_ex(LibCtx(), ctx->fixed_field, fixed_len, 0) != 1) return 0;
    ctx->fixed_len = fixed_len;
    ctx->invocations = 0;
  }
  memcpy(iv, ctx->fixed_field, fixed_len);
  // The counter is written most significant byte first: 258 ends in the bytes 01 02.
  for (int i = 0; i < 8; ++i) iv[fixed_len + i] = static_cast<unsigned char>(ctx->invocations >> (56 - 8 * i));
  // Tested before the increment, so the vector with the highest count is still handed out and the
  // next call is refused.
  if (ctx->invocations == UINT64_MAX) ctx->counter_exhausted = true;
  ++ctx->invocations;
  return 1;
}

namespace {

// Multiplication in GF(2^128) with the bit order of SP 800-38D 6.3.
void GfMultiply(const unsigned char x[16], const unsigned char y[16], unsigned char out[16]) {
  unsigned char z[16] = {};
  unsigned char v[16];
  memcpy(v, y, 16);
  for (int i = 0; i < 128; ++i) {
    // Bit 0 is the top bit of byte 0, so i = 9 tests the mask 0x40 in byte 1.
    if ((x[i / 8] >> (7 - i % 8)) & 1) {
      for (int j = 0; j < 16; ++j) z[j] ^= v[j];
    }
    // v is multiplied by x, which in this bit order is a shift to the right. The bit that falls
    // off must be saved first, because it decides on the reduction.
    bool lsb = (v[15] & 1) != 0;
    // Runs from the last byte down so that v[j - 1] still has its old value when its low bit moves
    // into v[j].
    for (int j = 15; j > 0; --j) v[j] = static_cast<unsigned char>((v[j] >> 1) | (v[j - 1] << 7));
    v[0] >>= 1;
    // The field polynomial replaces x^128 by 1 + x + x^2 + x^7. Those are bits 0, 1, 2 and 7 of
    // the first byte, 11100001 or 0xe1.
    if (lsb) v[0] ^= 0xe1;
  }
  // The product is built in z and copied last, so out may be the same array as x or y. Mod_GHASH
  // relies on this.
  memcpy(out, z, 16);
}

}  // namespace

// y_out = GHASH_h over the blocks of in, starting from y_in (zero when null);
// a final partial block is padded with zeros.
void Mod_GHASH(const unsigned char *h, const unsigned char *y_in, const unsigned char *in, size_t in_len,
               unsigned char *y_out) {
  if (h == nullptr || y_out == nullptr || (in == nullptr && in_len != 0)) return;
  // Working on a local copy lets y_in and y_out be the same buffer. A long input may be hashed
  // over several calls if each part but the last is a multiple of 16 bytes, since a short block is
  // padded at once.
  unsigned char y[16] = {};
  if (y_in != nullptr) memcpy(y, y_in, 16);
  for (size_t offset = 0; offset < in_len; offset += 16) {
    // For in_len = 20 the blocks take 16 and 4 bytes. XORing only those 4 has the same effect as
    // padding with 12 zeros.
    size_t n = in_len - offset < 16 ? in_len - offset : 16;
    for (size_t j = 0; j < n; ++j) y[j] ^= in[offset + j];
    GfMultiply(y, h, y);
  }
  memcpy(y_out, y, 16);
}

namespace {

// Sets up an AES-CCM context for one message of in_len bytes.
bool CcmStart(EVP_CIPHER_CTX *ctx, int enc, const unsigned char *key, size_t key_len, const unsigned char *nonce,
              size_t nonce_len, size_t tag_len, const unsigned char *tag, size_t in_len) {
  const char *name = key != nullptr ? AesName(key_len, "CCM") : nullptr;
  const EVP_CIPHER *cipher = name != nullptr ? FetchCipher(name) : nullptr;
  if (cipher == nullptr || nonce == nullptr || nonce_len < 7 || nonce_len > 13 || tag_len < 4 || tag_len > 16 ||
      tag_len % 2 != 0 || in_len > static_cast<size_t>(INT_MAX)) {
    return false;
  }
  // The order matters: nonce and tag lengths come before the key and nonce, and the total length
  // is announced before any additional data, because CCM puts it into its first block. On
  // decryption the expected tag is also set here, ahead of the data.
  int n = 0;
  return EVP_CipherInit_ex2(ctx, cipher, nullptr, nullptr, enc, nullptr) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_CCM_SET_IVLEN, static_cast<int>(nonce_len), nullptr) > 0 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_CCM_SET_TAG, static_cast<int>(tag_len), const_cast<unsigned char *>(tag)) >
             0 &&
         EVP_CipherInit_ex2(ctx, nullptr, key, nonce, enc, nullptr) == 1 &&
         EVP_CipherUpdate(ctx, nullptr, &n, nullptr, static_cast<int>(in_len)) == 1;
}

bool CcmAad(EVP_CIPHER_CTX *ctx, const unsigned char *aad, size_t aad_len) {
  if (aad_len == 0) return true;
  // CCM takes its additional data in a single call, so it is not split into pieces as for GCM and
  // must fit an int.
  if (aad == nullptr || aad_len > static_cast<size_t>(INT_MAX)) return false;
  int n = 0;
  return EVP_CipherUpdate(ctx, nullptr, &n, aad, static_cast<int>(aad_len)) == 1;
}

}  // namespace

int Mod_AES_CCM_Encrypt(const unsigned char *key, size_t key_len, const unsigned char *nonce, size_t nonce_len,
                        const unsigned char *aad, size_t aad_len, const unsigned char *in, size_t in_len,
                        unsigned char *out, size_t tag_len) {
  if (out == nullptr || (in == nullptr && in_len != 0)) return 0;
  CipherCtx ctx;
  int n = 0;
  // An empty message still needs its data call, which computes the tag. A null in is therefore
  // replaced by a real address, of which no byte is read.
  unsigned char empty = 0;
  if (ctx.get() == nullptr || !CcmStart(ctx.get(), 1, key, key_len, nonce, nonce_len, tag_len, nullptr, in_len) ||
      !CcmAad(ctx.get(), aad, aad_len) ||
      EVP_EncryptUpdate(ctx.get(), out, &n, in != nullptr ? in : &empty, static_cast<int>(in_len)) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out + n, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_CCM_GET_TAG, static_cast<int>(tag_len), out + in_len) <= 0) {
    return 0;
  }
  return 1;
}

int Mod_AES_CCM_Decrypt(const unsigned char *key, size_t key_len, const unsigned char *nonce, size_t nonce_len,
                        const unsigned char *aad, size_t aad_len, const unsigned char *in, size_t in_len,
                        unsigned char *out, size_t tag_len) {
  if (in == nullptr || in_len < tag_len || (out == nullptr && in_len > tag_len)) return 0;
  // The input is the ciphertext followed by the tag, as Mod_AES_CCM_Encrypt writes it: 21 bytes
  // with a 16-byte tag are 5 bytes of data and a tag at in + 5. The check above keeps this from
  // wrapping below zero.
  size_t data_len = in_len - tag_len;
  CipherCtx ctx;
  int n = 0;
  // Stands in for a null out when there is no data, since a null output would make OpenSSL take
  // the call for additional data and not check the tag.
  unsigned char scratch = 0;
  // The cipher checks the tag (in constant time) when the data is processed.
  if (ctx.get() == nullptr ||
      !CcmStart(ctx.get(), 0, key, key_len, nonce, nonce_len, tag_len, in + data_len, data_len) ||
      !CcmAad(ctx.get(), aad, aad_len) ||
      EVP_DecryptUpdate(ctx.get(), out != nullptr ? out : &scratch, &n, in, static_cast<int>(data_len)) != 1) {
    // Clears any plaintext written before the check failed, so the caller's buffer is left zeroed.
    if (out != nullptr) zyn::SecureZero(out, data_len);
    return 0;
  }
  return 1;
}

// flags: 4 KW or 8 KWP, plus 1 to wrap.
int Mod_SP800_38F_KW(const unsigned char *in, size_t in_len, unsigned char *out, size_t *out_len,
                     const unsigned char *key, int key_bits, int flags) {
  constexpr int kWrap = 1, kKw = 4, kKwp = 8;
  if (out_len != nullptr) *out_len = 0;
  int mode = flags & (kKw | kKwp);
  bool wrap = (flags & kWrap) != 0;
  // flags = 5 wraps with KW and 8 unwraps with KWP; 12 names both modes and is refused, as is any
  // other bit.
  if (in == nullptr || out == nullptr || out_len == nullptr || key == nullptr || (mode != kKw && mode != kKwp) ||
      (flags & ~(kWrap | kKw | kKwp)) != 0 || key_bits <= 0 || in_len > static_cast<size_t>(INT_MAX) - 16) {
    return 0;
  }
  // KW wraps whole 8-byte blocks, at least two; unwrapping needs at least 3 (KW) or 2 (KWP).
  if (mode == kKw && (in_len % 8 != 0 || in_len < (wrap ? 16u : 24u))) return 0;
  // KWP wraps any length from 1 byte up, padding to whole blocks: 9 bytes are padded to 16 and
  // come out as 24.
  if (mode == kKwp && (wrap ? in_len == 0 : (in_len % 8 != 0 || in_len < 16))) return 0;
  const char *name = AesName(static_cast<size_t>(key_bits) / 8, mode == kKw ? "KW" : "KWP");
  // The division by 8 above rounds down, so 129 bits would pass as a 16-byte key without this
  // remainder test.
  const EVP_CIPHER *cipher = key_bits % 8 == 0 && name != nullptr ? FetchCipher(name) : nullptr;
  CipherCtx ctx;
  if (cipher == nullptr || ctx.get() == nullptr) return 0;
  // Must be set before the init below, as it tells EVP that the use of a wrap mode is intended.
  EVP_CIPHER_CTX_set_flags(ctx.get(), EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
  // Wrapping writes up to in_len + 15 bytes; an unwrap goes through a wiped
  // scratch buffer because OpenSSL may clear all in_len bytes of its output
  // on a failed check, more than the in_len - 8 the caller's buffer needs.
  zyn::SecretBytes scratch(wrap ? 0 : in_len);
  if (!wrap && scratch.data() == nullptr) return 0;
  unsigned char *target = wrap ? out : scratch.data();
  int n = 0, fin = 0;
  if (EVP_CipherInit_ex2(ctx.get(), cipher, key, nullptr, wrap ? 1 : 0, nullptr) != 1 ||
      EVP_CipherUpdate(ctx.get(), target, &n, in, static_cast<int>(in_len)) != 1 || n < 0 ||
      EVP_CipherFinal_ex(ctx.get(), target + n, &fin) != 1) {
    return 0;
  }
  size_t produced = static_cast<size_t>(n + fin);
  // Reached only after the integrity check has passed, so a failed unwrap leaves out untouched and
  // *out_len at 0.
  if (!wrap) memcpy(out, scratch.data(), produced);
  *out_len = produced;
  return 1;
}
