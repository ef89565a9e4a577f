// HKDF (RFC 5869) computed over the HMAC functions of the caller's facade
// context, so it works with whichever module and digest the context offers.
#include <limits.h>
#include <string.h>

#include <algorithm>

#include "export.h"
#include "pylzyns.h"
#include "pylzyns_util.h"
#include "secure.h"

namespace {

// The largest digest size, that of SHA-512.
constexpr int kMaxDigestSize = 64;
// RFC 5869 section 2.3: at most 255 blocks of output.
constexpr size_t kMaxBlocks = 255;
const unsigned char kNoBytes[1] = {0};

// The HMAC functions take int lengths; longer inputs are refused, not cut.
bool FitsInt(size_t len) { return len <= static_cast<size_t>(INT_MAX); }

// A buffer is usable when it is there or empty.
bool Usable(const unsigned char *p, size_t len) { return p != nullptr || len == 0; }

// A null buffer of zero length becomes an empty one: an HMAC key must not be null.
const unsigned char *OrEmpty(const unsigned char *p) { return p != nullptr ? p : kNoBytes; }

// A digest size the functions can hold in their block buffers; 0 otherwise.
int UsableDigestSize(FacadeContext *zyn, const EVP_MD *md) {
  if (md == nullptr) return 0;
  int size = ZYN_EVP_MD_size(zyn, md);
  return (size > 0 && size <= kMaxDigestSize) ? size : 0;
}

// One HMAC context of the facade, freed on every path. A routed HMAC call
// counts as successful only when it returns 1.
class Hmac {
 public:
  explicit Hmac(FacadeContext *zyn) : zyn_(zyn), ctx_(ZYN_HMAC_CTX_new(zyn)) {}
  Hmac(const Hmac &) = delete;
  Hmac &operator=(const Hmac &) = delete;
  ~Hmac() {
    if (ctx_ != nullptr) ZYN_HMAC_CTX_free(zyn_, ctx_);
  }
  bool Created() const { return ctx_ != nullptr; }
  bool Init(const void *key, int len, const EVP_MD *md) { return ZYN_HMAC_Init(zyn_, ctx_, key, len, md) == 1; }
  // Restarts with the key and digest of the last Init.
  bool Restart() { return Init(nullptr, 0, nullptr); }
  bool Update(const unsigned char *data, size_t len) { return ZYN_HMAC_Update(zyn_, ctx_, OrEmpty(data), len) == 1; }
  bool Final(unsigned char *out, unsigned int *out_len) { return ZYN_HMAC_Final(zyn_, ctx_, out, out_len) == 1; }

 private:
  FacadeContext *zyn_;
  HMAC_CTX *ctx_;
};

}  // namespace

ZYN_API unsigned char *ZYN_HKDF_Extract(FacadeContext *zyn, const EVP_MD *md, const unsigned char *salt,
                                        size_t salt_len, const unsigned char *key, size_t key_len, unsigned char *prk,
                                        size_t *prk_len) {
  if (md == nullptr || prk == nullptr || prk_len == nullptr) return nullptr;
  if (!Usable(salt, salt_len) || !Usable(key, key_len) || !FitsInt(salt_len) || !FitsInt(key_len)) return nullptr;
  Hmac hmac(zyn);
  if (!hmac.Created()) return nullptr;
  unsigned int len = 0;
  if (!hmac.Init(OrEmpty(salt), static_cast<int>(salt_len), md) || !hmac.Update(key, key_len) ||
      !hmac.Final(prk, &len)) {
    return nullptr;
  }
  *prk_len = len;
  return prk;
}

ZYN_API unsigned char *ZYN_HKDF_Expand(FacadeContext *zyn, const EVP_MD *md, const unsigned char *prk, size_t prk_len,
                                       const unsigned char *info, size_t info_len, unsigned char *out, size_t out_len) {
  const int digest_size = UsableDigestSize(zyn, md);
  if (digest_size == 0) return nullptr;
  const size_t d = static_cast<size_t>(digest_size);
  const size_t blocks = out_len / d + (out_len % d != 0 ? 1 : 0);
  if (blocks > kMaxBlocks || out == nullptr) return nullptr;
  if (!Usable(prk, prk_len) || !Usable(info, info_len) || !FitsInt(prk_len) || !FitsInt(info_len)) return nullptr;
  Hmac hmac(zyn);
  if (!hmac.Created() || !hmac.Init(OrEmpty(prk), static_cast<int>(prk_len), md)) return nullptr;
  // T(i) = HMAC(PRK, T(i-1) | info | i), RFC 5869 section 2.3.
  zyn::Secret<kMaxDigestSize> block;
  for (size_t i = 1; i <= blocks; ++i) {
    if (i > 1 && (!hmac.Restart() || !hmac.Update(block.data(), d))) return nullptr;
    const unsigned char counter = static_cast<unsigned char>(i);
    unsigned int block_len = 0;
    if (!hmac.Update(info, info_len) || !hmac.Update(&counter, 1) || !hmac.Final(block.data(), &block_len) ||
        block_len != d) {
      return nullptr;
    }
    const size_t offset = (i - 1) * d;
    memcpy(out + offset, block.data(), std::min(d, out_len - offset));
  }
  return out;
}

ZYN_API unsigned char *ZYN_HKDF(FacadeContext *zyn, const EVP_MD *md, const unsigned char *salt, size_t salt_len,
                                const unsigned char *key, size_t key_len, const unsigned char *info, size_t info_len,
                                unsigned char *out, size_t out_len) {
  if (UsableDigestSize(zyn, md) == 0) return nullptr;
  zyn::Secret<kMaxDigestSize> prk;
  size_t prk_len = 0;
  if (ZYN_HKDF_Extract(zyn, md, salt, salt_len, key, key_len, prk.data(), &prk_len) == nullptr) return nullptr;
  return ZYN_HKDF_Expand(zyn, md, prk.data(), prk_len, info, info_len, out, out_len);
}
