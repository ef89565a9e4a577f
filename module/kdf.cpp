// Key derivation and password-based encryption: SP 800-108 (entries 226,
// 227), PKCS#5 and PKCS#12 (172-175, 280, 295).
#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <strings.h>

#include <cstring>

#include "module.h"

using zyn::mod::LibCtx;
using zyn::mod::OurCipher;
using zyn::mod::OurDigest;

// An SP 800-108 KDF in counter mode: the PRF (a MAC) and its algorithm. The
// fixed input is [i]32 || label || 0x00 || context || [L]32 (OpenSSL KBKDF).
struct zyn_kdf_st {
  // Name that callers look up, compared without regard to case.
  const char *name;
  const char *mac;         // "CMAC" or "HMAC"
  const char *param_name;  // OSSL_KDF_PARAM_CIPHER or _DIGEST
  // Value passed under param_name: the cipher for CMAC, the digest for HMAC.
  const char *algorithm;
};

namespace {

// CTR in the names refers to the counter mode of the derivation, not to a cipher mode. CMAC is
// built on the CBC cipher, hence AES-256-CBC in the first row.
constexpr zyn_kdf_st kKdfs[] = {
    {"AES-256-CTR", "CMAC", OSSL_KDF_PARAM_CIPHER, "AES-256-CBC"},
    {"HMAC-SHA256-CTR", "HMAC", OSSL_KDF_PARAM_DIGEST, "SHA256"},
    {"HMAC-SHA512-CTR", "HMAC", OSSL_KDF_PARAM_DIGEST, "SHA512"},
};

// Owns one derivation context for the length of a call, so early returns release it. Construction
// can fail silently, and users must test get() for null before deriving.
class KdfCtx {
 public:
  explicit KdfCtx(const char *name) {
    EVP_KDF *kdf = EVP_KDF_fetch(LibCtx(), name, nullptr);
    ctx_ = kdf != nullptr ? EVP_KDF_CTX_new(kdf) : nullptr;
    // The context holds its own reference to the algorithm, so the fetched handle can go at once.
    // Null is accepted here when the fetch failed.
    EVP_KDF_free(kdf);
  }
  ~KdfCtx() { EVP_KDF_CTX_free(ctx_); }
  // A copy would free the same context twice.
  KdfCtx(const KdfCtx &) = delete;
  KdfCtx &operator=(const KdfCtx &) = delete;
  EVP_KDF_CTX *get() const { return ctx_; }

 private:
  EVP_KDF_CTX *ctx_;
};

}  // namespace

const ZYN_KDF *Mod_SP800_108_get_KDFbyname(ZynModuleContext *, const char *name) {
  if (name == nullptr) return nullptr;
  for (const auto &kdf : kKdfs) {
    // Returns a pointer into the constant table, which stays valid for the whole program and must
    // not be freed.
    if (strcasecmp(kdf.name, name) == 0) return &kdf;
  }
  return nullptr;
}

int Mod_SP800_108_KDF(const ZYN_KDF *kdf, const unsigned char *key, size_t key_len, const unsigned char *label,
                      size_t label_len, const unsigned char *context, size_t context_len, unsigned char *out,
                      size_t out_len) {
  // Key and output must be non-empty, whereas label and context may be null as long as their
  // lengths are 0.
  if (kdf == nullptr || key == nullptr || key_len == 0 || out == nullptr || out_len == 0 ||
      (label == nullptr && label_len != 0) || (context == nullptr && context_len != 0)) {
    return 0;
  }
  KdfCtx ctx("KBKDF");
  if (ctx.get() == nullptr) return 0;
  // Gives absent inputs a non-null address; with a length of 0 the byte is not read.
  unsigned char empty = 0;
  // Six parameters and the end marker fill the seven slots exactly, so adding a parameter means
  // enlarging the array.
  OSSL_PARAM params[7];
  int n = 0;
  // A length of 0 tells OpenSSL to measure the terminated string itself.
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_MODE, const_cast<char *>("COUNTER"), 0);
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_MAC, const_cast<char *>(kdf->mac), 0);
  params[n++] = OSSL_PARAM_construct_utf8_string(kdf->param_name, const_cast<char *>(kdf->algorithm), 0);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<unsigned char *>(key), key_len);
  // KBKDF takes the label under the salt name and the context under the info name; swapping them
  // would change the derived keys.
  params[n++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_SALT, label != nullptr ? const_cast<unsigned char *>(label) : &empty, label_len);
  params[n++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_INFO, context != nullptr ? const_cast<unsigned char *>(context) : &empty, context_len);
  params[n] = OSSL_PARAM_construct_end();
  // The output length is part of the fixed input as [L], so asking for 16 bytes (L = 128) does not
  // give the first half of a 32-byte result (L = 256).
  if (EVP_KDF_derive(ctx.get(), out, out_len, params) != 1) {
    // Wipes the buffer so that a caller who ignores the result cannot pick up partial key
    // material.
    zyn::SecureZero(out, out_len);
    return 0;
  }
  return 1;
}

int Mod_PKCS5_PBKDF2_HMAC(const char *pass, int passlen, const unsigned char *salt, int saltlen, int iter,
                          const EVP_MD *digest, int keylen, unsigned char *out) {
  const EVP_MD *md = OurDigest(digest);
  // Only -1 means a terminated password. Resolving it before the checks lets them refuse other
  // negative lengths, and also -1 with a null password, which stays negative.
  if (passlen == -1 && pass != nullptr) passlen = static_cast<int>(strlen(pass));
  if (md == nullptr || out == nullptr || keylen <= 0 || iter <= 0 || passlen < 0 || saltlen < 0 ||
      (pass == nullptr && passlen > 0) || (salt == nullptr && saltlen > 0)) {
    return 0;
  }
  KdfCtx ctx("PBKDF2");
  if (ctx.get() == nullptr) return 0;
  char empty_pass = 0;
  unsigned char empty_salt = 0;
  // The parameter list stores the addresses of this variable and pkcs5_mode, so both must live
  // until the derivation has run.
  unsigned int iterations = static_cast<unsigned int>(iter);
  int pkcs5_mode = 1;  // PKCS#5 semantics: no SP 800-132 lower bounds, as the old function
  OSSL_PARAM params[6] = {
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD,
                                        pass != nullptr ? const_cast<char *>(pass) : &empty_pass,
                                        static_cast<size_t>(passlen)),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                        salt != nullptr ? const_cast<unsigned char *>(salt) : &empty_salt,
                                        static_cast<size_t>(saltlen)),
      OSSL_PARAM_construct_uint(OSSL_KDF_PARAM_ITER, &iterations),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char *>(EVP_MD_get0_name(md)), 0),
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_PKCS5, &pkcs5_mode),
      OSSL_PARAM_construct_end()};
  if (EVP_KDF_derive(ctx.get(), out, static_cast<size_t>(keylen), params) != 1) {
    zyn::SecureZero(out, static_cast<size_t>(keylen));
    return 0;
  }
  return 1;
}

X509_ALGOR *Mod_PKCS5_pbe_set(int alg, int iter, const unsigned char *salt, int saltlen) {
  if (saltlen < 0) return nullptr;
  // With a null salt OpenSSL generates a random one, drawing on the library context given here.
  return PKCS5_pbe_set_ex(alg, iter, salt, saltlen, LibCtx());
}

X509_ALGOR *Mod_PKCS5_pbe2_set(const EVP_CIPHER *cipher, int iter, unsigned char *salt, int saltlen) {
  const EVP_CIPHER *ours = OurCipher(cipher);
  if (ours == nullptr || saltlen < 0) return nullptr;
  // The null IV asks for a random one, and -1 leaves the choice of PRF to OpenSSL.
  return PKCS5_pbe2_set_iv_ex(ours, iter, salt, saltlen, nullptr, -1, LibCtx());
}

X509_ALGOR *Mod_PKCS5_pbe2_set_iv(const EVP_CIPHER *cipher, int iter, unsigned char *salt, int saltlen,
                                  unsigned char *aiv, int prf_nid) {
  const EVP_CIPHER *ours = OurCipher(cipher);
  if (ours == nullptr || saltlen < 0) return nullptr;
  // A caller's IV comes without a length, so it must supply as many bytes as the cipher's IV
  // needs.
  return PKCS5_pbe2_set_iv_ex(ours, iter, salt, saltlen, aiv, prf_nid, LibCtx());
}

// The password is a terminated text; its length is taken from it.
unsigned char *Mod_PKCS12_pbe_crypt(const X509_ALGOR *algor, const char *pass, const unsigned char *in, int in_len,
                                    unsigned char **out, int *out_len, int en_de) {
  if (algor == nullptr || in == nullptr || in_len < 0 || out == nullptr || out_len == nullptr) return nullptr;
  int pass_len = pass != nullptr ? static_cast<int>(strlen(pass)) : 0;
  // OpenSSL allocates the result, stores it in *out and returns it, so the caller frees it once. A
  // nonzero en_de encrypts, 0 decrypts.
  return PKCS12_pbe_crypt_ex(algor, pass, pass_len, in, in_len, out, out_len, en_de, LibCtx(), nullptr);
}

void Mod_X509_ALGOR_free(X509_ALGOR *a) { X509_ALGOR_free(a); }
