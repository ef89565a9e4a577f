// Generic keys (OpenSSL's EVP_PKEY) and their operations: entries 41-46,
// 57-62, 216-220, 242-246, 252, 253, 257, 258, 269-274, 281-290, 296-303.
#include <openssl/dh.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <climits>

#include "keys.h"
#include "module.h"

using zyn::mod::LibCtx;
using zyn::mod::OurCipher;
using zyn::mod::OurDigest;

namespace {

// Wraps OpenSSL's EVP_PKEY operations: envelope sealing and opening, signing and verifying,
// encryption, key generation and derivation, and conversion to and from PKCS #8 and raw keys.
// Arguments are checked first, then the call goes on to OpenSSL, with algorithms and new key
// contexts taken from the module's own library context rather than the application's.
// Context-based operations need their matching init call on the same EVP_PKEY_CTX first. The class
// here holds such a context for the length of one call, for the older RSA functions that take a
// bare key.
class PkeyCtx {
 public:
  // A constructor cannot return an error, so a failed allocation shows up as a null get(), which
  // has to be tested before use.
  explicit PkeyCtx(EVP_PKEY *pkey) : ctx_(EVP_PKEY_CTX_new_from_pkey(LibCtx(), pkey, nullptr)) {}
  ~PkeyCtx() { EVP_PKEY_CTX_free(ctx_); }
  // A copy would free the same context twice.
  PkeyCtx(const PkeyCtx &) = delete;
  PkeyCtx &operator=(const PkeyCtx &) = delete;
  EVP_PKEY_CTX *get() const { return ctx_; }

 private:
  EVP_PKEY_CTX *ctx_;
};

// The key-type name OpenSSL 3 fetches by, for an old EVP_PKEY_* identifier.
const char *KeyTypeName(int id) {
  switch (id) {
    case EVP_PKEY_RSA: return "RSA";
    case EVP_PKEY_RSA_PSS: return "RSA-PSS";
    case EVP_PKEY_DSA: return "DSA";
    case EVP_PKEY_DH: return "DH";
    case EVP_PKEY_DHX: return "DHX";
    case EVP_PKEY_EC: return "EC";
    // The named cases are needed because the object table may use another name, such as
    // "rsaEncryption" for EVP_PKEY_RSA. Other types, X25519 for instance, go by their short name;
    // an identifier the table lacks gives null, which callers must test.
    default: return OBJ_nid2sn(id);
  }
}

// The old EVP_PKEY_encrypt/decrypt: RSA with PKCS #1 v1.5 padding; the result
// is the output length, or -1.
int RsaPkcs1(bool encrypt, unsigned char *out, const unsigned char *in, int in_len, EVP_PKEY *pkey) {
  // An RSA-PSS key has a different base id and is refused here too. Empty input passes this check.
  if (out == nullptr || in == nullptr || in_len < 0 || pkey == nullptr || EVP_PKEY_get_base_id(pkey) != EVP_PKEY_RSA) {
    return -1;
  }
  PkeyCtx ctx(pkey);
  // The caller states no buffer size, so out is assumed to hold a full key size, even for
  // decryption where the plaintext is shorter: 256 bytes for a 2048-bit key.
  size_t out_len = static_cast<size_t>(EVP_PKEY_get_size(pkey));
  if (ctx.get() == nullptr || (encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) {
    return -1;
  }
  int ok = encrypt ? EVP_PKEY_encrypt(ctx.get(), out, &out_len, in, static_cast<size_t>(in_len))
                   : EVP_PKEY_decrypt(ctx.get(), out, &out_len, in, static_cast<size_t>(in_len));
  // OpenSSL reports failure as 0 or a negative number, so only exactly 1 counts as success. The
  // range check keeps the cast to int from turning a length negative.
  return ok == 1 && out_len <= static_cast<size_t>(INT_MAX) ? static_cast<int>(out_len) : -1;
}

// The init calls that use this take a digest by name and look it up in the library context they
// are given. Null means either no digest was named or it could not be mapped, so callers rule out
// the second case beforehand.
const char *DigestName(const EVP_MD *type) {
  const EVP_MD *md = OurDigest(type);
  return md != nullptr ? EVP_MD_get0_name(md) : nullptr;
}

// OpenSSL 3.0 reads the DH parameter-generation type as text from p2, so the
// documented form (the type in p1) crashes it; the request is refused on a DH
// or DHX context, whatever key type the caller names.
bool IsDhParamgenType(EVP_PKEY_CTX *ctx, int cmd) {
  return cmd == EVP_PKEY_CTRL_DH_PARAMGEN_TYPE && (EVP_PKEY_CTX_is_a(ctx, "DH") || EVP_PKEY_CTX_is_a(ctx, "DHX"));
}

}  // namespace

int Mod_EVP_OpenInit(EVP_CIPHER_CTX *ctx, const EVP_CIPHER *type, const unsigned char *ek, int ekl,
                     const unsigned char *iv, EVP_PKEY *priv) {
  if (ctx == nullptr) return 0;
  const EVP_CIPHER *cipher = OurCipher(type);
  if (type != nullptr && cipher == nullptr) return 0;
  // Without a private key OpenSSL only sets up the cipher, so ek and ekl matter just when priv is
  // given. That allows two steps: the cipher first, the key in a later call with a null type.
  if (priv != nullptr && (ek == nullptr || ekl <= 0)) return 0;
  return EVP_OpenInit(ctx, cipher, ek, ekl, iv, priv);
}

int Mod_EVP_OpenFinal(EVP_CIPHER_CTX *ctx, unsigned char *out, int *outl) {
  if (ctx == nullptr || out == nullptr || outl == nullptr || EVP_CIPHER_CTX_get0_cipher(ctx) == nullptr) return 0;
  return EVP_OpenFinal(ctx, out, outl);
}

int Mod_EVP_SealInit(EVP_CIPHER_CTX *ctx, const EVP_CIPHER *type, unsigned char **ek, int *ekl, unsigned char *iv,
                     EVP_PKEY **pubk, int npubk) {
  if (ctx == nullptr || npubk < 0 || (npubk > 0 && (ek == nullptr || ekl == nullptr || pubk == nullptr))) return 0;
  // All recipients are checked before OpenSSL writes anything: with three keys and pubk[2] null,
  // the call fails with ek[0] and ek[1] untouched. Each ek[i] must have room for the key size of
  // pubk[i], since no capacity is passed.
  for (int i = 0; i < npubk; ++i) {
    if (ek[i] == nullptr || pubk[i] == nullptr) return 0;
  }
  const EVP_CIPHER *cipher = OurCipher(type);
  if (type != nullptr && cipher == nullptr) return 0;
  // The length is read from the mapped cipher, so this has to follow OurCipher. AES-256-CBC needs
  // a 16-byte iv buffer, while an ECB cipher has length 0 and accepts null.
  if (cipher != nullptr && EVP_CIPHER_get_iv_length(cipher) > 0 && iv == nullptr)
    return 0;  // the vector is drawn into iv
  return EVP_SealInit(ctx, cipher, ek, ekl, iv, pubk, npubk);
}

int Mod_EVP_SealFinal(EVP_CIPHER_CTX *ctx, unsigned char *out, int *outl) {
  if (ctx == nullptr || out == nullptr || outl == nullptr || EVP_CIPHER_CTX_get0_cipher(ctx) == nullptr) return 0;
  return EVP_SealFinal(ctx, out, outl);
}

int Mod_EVP_SignFinal(EVP_MD_CTX *ctx, unsigned char *md, unsigned int *s, EVP_PKEY *pkey) {
  if (ctx == nullptr || md == nullptr || s == nullptr || pkey == nullptr || EVP_MD_CTX_get0_md(ctx) == nullptr) {
    return 0;
  }
  // The signature length comes back in s, which is not read as a capacity; md must hold
  // EVP_PKEY_get_size(pkey) bytes.
  return EVP_SignFinal_ex(ctx, md, s, pkey, LibCtx(), nullptr);
}

int Mod_EVP_VerifyFinal(EVP_MD_CTX *ctx, const unsigned char *sigbuf, unsigned int siglen, EVP_PKEY *pkey) {
  // Errors give -1 because 0 is the answer for a signature that does not match.
  if (ctx == nullptr || sigbuf == nullptr || pkey == nullptr || EVP_MD_CTX_get0_md(ctx) == nullptr) return -1;
  return EVP_VerifyFinal_ex(ctx, sigbuf, siglen, pkey, LibCtx(), nullptr);
}

int Mod_EVP_PKEY_decrypt(unsigned char *out, const unsigned char *in, int in_len, EVP_PKEY *pkey) {
  return RsaPkcs1(false, out, in, in_len, pkey);
}

int Mod_EVP_PKEY_encrypt(unsigned char *out, const unsigned char *in, int in_len, EVP_PKEY *pkey) {
  return RsaPkcs1(true, out, in, in_len, pkey);
}

int Mod_EVP_PKEY_bits(const EVP_PKEY *pkey) { return pkey != nullptr ? EVP_PKEY_get_bits(pkey) : 0; }

int Mod_EVP_PKEY_size(const EVP_PKEY *pkey) { return pkey != nullptr ? EVP_PKEY_get_size(pkey) : 0; }

EVP_PKEY *Mod_EVP_PKEY_new(void) { return EVP_PKEY_new(); }

void Mod_EVP_PKEY_free(EVP_PKEY *pkey) { EVP_PKEY_free(pkey); }

EVP_PKEY *Mod_EVP_PKCS82PKEY(const PKCS8_PRIV_KEY_INFO *p8) {
  // The new key is tied to the module's library context, so later operations on it find their
  // algorithms there. The caller owns it.
  return p8 != nullptr ? EVP_PKCS82PKEY_ex(p8, LibCtx(), nullptr) : nullptr;
}

PKCS8_PRIV_KEY_INFO *Mod_EVP_PKEY2PKCS8(const EVP_PKEY *pkey) {
  return pkey != nullptr ? EVP_PKEY2PKCS8(pkey) : nullptr;
}

void Mod_PKCS8_PRIV_KEY_INFO_free(PKCS8_PRIV_KEY_INFO *a) { PKCS8_PRIV_KEY_INFO_free(a); }

PKCS8_PRIV_KEY_INFO *Mod_d2i_PKCS8_PRIV_KEY_INFO(PKCS8_PRIV_KEY_INFO **a, const unsigned char **in, long len) {
  // On success OpenSSL moves *in past the bytes it read, so a caller that needs the start of the
  // buffer must keep its own copy of the pointer.
  if (in == nullptr || *in == nullptr || len <= 0) return nullptr;
  return d2i_PKCS8_PRIV_KEY_INFO(a, in, len);
}

int Mod_i2d_PKCS8_PRIV_KEY_INFO(const PKCS8_PRIV_KEY_INFO *a, unsigned char **out) {
  // A null out is valid and yields just the encoded length, for sizing a buffer.
  if (a == nullptr) return -1;
  return i2d_PKCS8_PRIV_KEY_INFO(a, out);
}

int Mod_EVP_PKEY_CTX_ctrl(EVP_PKEY_CTX *ctx, int keytype, int optype, int cmd, int p1, void *p2) {
  // The null test must come first, as IsDhParamgenType reads the context. OpenSSL itself uses -2
  // for an unsupported operation.
  if (ctx == nullptr || IsDhParamgenType(ctx, cmd)) return -2;
  return EVP_PKEY_CTX_ctrl(ctx, keytype, optype, cmd, p1, p2);
}

int Mod_EVP_PKEY_CTX_ctrl_str(EVP_PKEY_CTX *ctx, const char *type, const char *value) {
  if (ctx == nullptr || type == nullptr || value == nullptr) return -2;
  return EVP_PKEY_CTX_ctrl_str(ctx, type, value);
}

// A context used before keeps OpenSSL's key context, and OpenSSL would then
// sign or verify with the earlier key; starting from an empty context makes
// the key given here the one used.
int Mod_EVP_DigestSignInit(EVP_MD_CTX *ctx, EVP_PKEY_CTX **pctx, const EVP_MD *type, ENGINE *, EVP_PKEY *pkey) {
  // The digest is resolved before the reset below, so a refused call leaves the context as it was.
  // A null type is allowed, as Ed25519 keys require it.
  if (ctx == nullptr || pkey == nullptr || (type != nullptr && OurDigest(type) == nullptr)) return 0;
  EVP_MD_CTX_reset(ctx);
  // The context stored through pctx belongs to ctx and must not be freed by the caller.
  return EVP_DigestSignInit_ex(ctx, pctx, DigestName(type), LibCtx(), nullptr, pkey, nullptr);
}

int Mod_EVP_DigestSignFinal(EVP_MD_CTX *ctx, unsigned char *sigret, size_t *siglen) {
  // A null sigret asks for the largest signature size; a second call with a buffer of that size
  // then signs.
  if (ctx == nullptr || siglen == nullptr) return 0;
  return EVP_DigestSignFinal(ctx, sigret, siglen);
}

int Mod_EVP_DigestVerifyInit(EVP_MD_CTX *ctx, EVP_PKEY_CTX **pctx, const EVP_MD *type, ENGINE *, EVP_PKEY *pkey) {
  if (ctx == nullptr || pkey == nullptr || (type != nullptr && OurDigest(type) == nullptr)) return 0;
  EVP_MD_CTX_reset(ctx);
  return EVP_DigestVerifyInit_ex(ctx, pctx, DigestName(type), LibCtx(), nullptr, pkey, nullptr);
}

int Mod_EVP_DigestVerifyFinal(EVP_MD_CTX *ctx, const unsigned char *sig, size_t siglen) {
  // Bad arguments give 0, the same as a mismatch, so callers should accept only 1 as verified.
  if (ctx == nullptr || sig == nullptr) return 0;
  return EVP_DigestVerifyFinal(ctx, sig, siglen);
}

int Mod_EVP_DigestSign(EVP_MD_CTX *ctx, unsigned char *sigret, size_t *siglen, const unsigned char *tbs,
                       size_t tbslen) {
  // Signs in one call after DigestSignInit, the form Ed25519 needs because it cannot take its
  // message in pieces. Null data is accepted only with length 0.
  if (ctx == nullptr || siglen == nullptr || (tbs == nullptr && tbslen != 0)) return 0;
  return EVP_DigestSign(ctx, sigret, siglen, tbs, tbslen);
}

int Mod_EVP_DigestVerify(EVP_MD_CTX *ctx, const unsigned char *sigret, size_t siglen, const unsigned char *tbs,
                         size_t tbslen) {
  if (ctx == nullptr || sigret == nullptr || (tbs == nullptr && tbslen != 0)) return -1;
  return EVP_DigestVerify(ctx, sigret, siglen, tbs, tbslen);
}

int Mod_EVP_PKEY_encrypt_new(EVP_PKEY_CTX *ctx, unsigned char *out, size_t *out_len, const unsigned char *in,
                             size_t in_len) {
  // With a null out, out_len receives the size needed; otherwise it must hold the capacity of out
  // on entry and receives the length written.
  if (ctx == nullptr || out_len == nullptr || in == nullptr) return -1;
  return EVP_PKEY_encrypt(ctx, out, out_len, in, in_len);
}

int Mod_EVP_PKEY_decrypt_new(EVP_PKEY_CTX *ctx, unsigned char *out, size_t *out_len, const unsigned char *in,
                             size_t in_len) {
  if (ctx == nullptr || out_len == nullptr || in == nullptr) return -1;
  return EVP_PKEY_decrypt(ctx, out, out_len, in, in_len);
}

EVP_PKEY_CTX *Mod_EVP_PKEY_CTX_new(EVP_PKEY *pkey, ENGINE *) {
  return pkey != nullptr ? EVP_PKEY_CTX_new_from_pkey(LibCtx(), pkey, nullptr) : nullptr;
}

EVP_PKEY_CTX *Mod_EVP_PKEY_CTX_new_id(int id, ENGINE *) {
  const char *name = KeyTypeName(id);
  return name != nullptr ? zyn::keys::NewPkeyCtxByName(name) : nullptr;
}

void Mod_EVP_PKEY_CTX_free(EVP_PKEY_CTX *ctx) { EVP_PKEY_CTX_free(ctx); }

// The init functions answer -2 for a null context, while the operations that follow them answer -1
// for bad arguments.
int Mod_EVP_PKEY_sign_init(EVP_PKEY_CTX *ctx) { return ctx != nullptr ? EVP_PKEY_sign_init(ctx) : -2; }

int Mod_EVP_PKEY_sign(EVP_PKEY_CTX *ctx, unsigned char *sig, size_t *siglen, const unsigned char *tbs, size_t tbslen) {
  if (ctx == nullptr || siglen == nullptr || tbs == nullptr) return -1;
  return EVP_PKEY_sign(ctx, sig, siglen, tbs, tbslen);
}

int Mod_EVP_PKEY_verify_init(EVP_PKEY_CTX *ctx) { return ctx != nullptr ? EVP_PKEY_verify_init(ctx) : -2; }

int Mod_EVP_PKEY_verify(EVP_PKEY_CTX *ctx, const unsigned char *sig, size_t siglen, const unsigned char *tbs,
                        size_t tbslen) {
  if (ctx == nullptr || sig == nullptr || tbs == nullptr) return -1;
  return EVP_PKEY_verify(ctx, sig, siglen, tbs, tbslen);
}

int Mod_EVP_PKEY_decrypt_init(EVP_PKEY_CTX *ctx) { return ctx != nullptr ? EVP_PKEY_decrypt_init(ctx) : -2; }

int Mod_EVP_PKEY_encrypt_init(EVP_PKEY_CTX *ctx) { return ctx != nullptr ? EVP_PKEY_encrypt_init(ctx) : -2; }

int Mod_EVP_PKEY_verify_recover_init(EVP_PKEY_CTX *ctx) {
  return ctx != nullptr ? EVP_PKEY_verify_recover_init(ctx) : -2;
}

int Mod_EVP_PKEY_verify_recover(EVP_PKEY_CTX *ctx, unsigned char *rout, size_t *routlen, const unsigned char *sig,
                                size_t siglen) {
  if (ctx == nullptr || routlen == nullptr || sig == nullptr) return -1;
  return EVP_PKEY_verify_recover(ctx, rout, routlen, sig, siglen);
}

int Mod_EVP_PKEY_keygen_init(EVP_PKEY_CTX *ctx) { return ctx != nullptr ? EVP_PKEY_keygen_init(ctx) : -2; }

int Mod_EVP_PKEY_keygen(EVP_PKEY_CTX *ctx, EVP_PKEY **ppkey) {
  // OpenSSL reads *ppkey: null makes it allocate a key, anything else is taken as an existing key
  // to fill. The pointer must therefore be initialised before the call.
  if (ctx == nullptr || ppkey == nullptr) return -1;
  return EVP_PKEY_keygen(ctx, ppkey);
}

int Mod_EVP_PKEY_paramgen_init(EVP_PKEY_CTX *ctx) { return ctx != nullptr ? EVP_PKEY_paramgen_init(ctx) : -2; }

int Mod_EVP_PKEY_paramgen(EVP_PKEY_CTX *ctx, EVP_PKEY **ppkey) {
  if (ctx == nullptr || ppkey == nullptr) return -1;
  return EVP_PKEY_paramgen(ctx, ppkey);
}

int Mod_EVP_PKEY_derive_init(EVP_PKEY_CTX *ctx) { return ctx != nullptr ? EVP_PKEY_derive_init(ctx) : -2; }

int Mod_EVP_PKEY_derive_set_peer(EVP_PKEY_CTX *ctx, EVP_PKEY *peer) {
  // Belongs between derive_init and derive, since the shared secret needs the peer's public key.
  if (ctx == nullptr || peer == nullptr) return -1;
  return EVP_PKEY_derive_set_peer(ctx, peer);
}

int Mod_EVP_PKEY_derive(EVP_PKEY_CTX *ctx, unsigned char *key, size_t *keylen) {
  if (ctx == nullptr || keylen == nullptr) return -1;
  return EVP_PKEY_derive(ctx, key, keylen);
}

int Mod_EVP_PKEY_set1_tls_encodedpoint(EVP_PKEY *pkey, const unsigned char *pt, size_t pt_len) {
  // Only the public part is set, so pkey must already carry its parameters, such as the curve. An
  // uncompressed P-256 point is 65 bytes long.
  if (pkey == nullptr || pt == nullptr || pt_len == 0) return 0;
  return EVP_PKEY_set1_encoded_public_key(pkey, pt, pt_len);
}

size_t Mod_EVP_PKEY_get1_tls_encodedpoint(EVP_PKEY *pkey, unsigned char **out_pt) {
  if (pkey == nullptr || out_pt == nullptr) return 0;
  // OpenSSL allocates the buffer stored in out_pt; the caller releases it with OPENSSL_free. A
  // result of 0 means failure.
  return EVP_PKEY_get1_encoded_public_key(pkey, out_pt);
}

EVP_PKEY *Mod_EVP_PKEY_new_raw_private_key(int type, ENGINE *, const unsigned char *priv, size_t len) {
  const char *name = KeyTypeName(type);
  if (name == nullptr || priv == nullptr) return nullptr;
  // Suits key types with a raw form, such as X25519 with 32 bytes; OpenSSL checks len against the
  // type.
  return EVP_PKEY_new_raw_private_key_ex(LibCtx(), name, nullptr, priv, len);
}

EVP_PKEY *Mod_EVP_PKEY_new_raw_public_key(int type, ENGINE *, const unsigned char *pub, size_t len) {
  const char *name = KeyTypeName(type);
  if (name == nullptr || pub == nullptr) return nullptr;
  return EVP_PKEY_new_raw_public_key_ex(LibCtx(), name, nullptr, pub, len);
}
