// RSA entries on the module's own RSA object (components at slots 3 to 10),
// carried out by OpenSSL 3's EVP interface on a key built from them.
#include <openssl/core_names.h>
#include <openssl/rsa.h>

#include <cstring>
#include <vector>

#include "keys.h"

using namespace zyn::keys;

namespace {

using Bytes = std::vector<unsigned char>;

// The components in slot order; the cache compares them in this order.
ComponentView ViewOf(const RSA *rsa) {
  ComponentView view;
  const BIGNUM *values[] = {rsa->n, rsa->e, rsa->d, rsa->p, rsa->q, rsa->dmp1, rsa->dmq1, rsa->iqmp};
  for (const BIGNUM *value : values) view.values[view.count++] = value;
  return view;
}

// Parameter names in the order of ViewOf.
constexpr const char *kParamNames[] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
                                       OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                                       OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                                       OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
constexpr int kN = 0, kE = 1, kD = 2;

// A public key needs n and e; d makes it private. The CRT values are passed
// only when all five are present.
ParamsPtr RsaParams(const ComponentView &view, int *selection) {
  if (view.values[kN] == nullptr || view.values[kE] == nullptr) return nullptr;
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld) return nullptr;
  bool have_crt = true;
  for (int i = 3; i < 8; ++i) have_crt = have_crt && view.values[i] != nullptr;
  int count = view.values[kD] == nullptr ? 2 : (have_crt ? 8 : 3);
  for (int i = 0; i < count; ++i) {
    if (!PushBn(bld.get(), kParamNames[i], view.values[i])) return nullptr;
  }
  *selection = view.values[kD] == nullptr ? EVP_PKEY_PUBLIC_KEY : EVP_PKEY_KEYPAIR;
  return ParamsPtr(OSSL_PARAM_BLD_to_param(bld.get()));
}

EVP_PKEY *BuildRsa(const ComponentView &view) {
  int selection = 0;
  ParamsPtr params = RsaParams(view, &selection);
  EVP_PKEY *pkey = nullptr;
  if (!params || !PkeyFromParams("RSA", selection, params.get(), &pkey)) return nullptr;
  return pkey;
}

// Copies every component of pkey into rsa's slots (absent ones are cleared).
bool FillFromPkey(RSA *rsa, const EVP_PKEY *pkey) {
  BIGNUM **slots[] = {&rsa->n, &rsa->e, &rsa->d, &rsa->p, &rsa->q, &rsa->dmp1, &rsa->dmq1, &rsa->iqmp};
  for (int i = 0; i < 8; ++i) {
    BnPtr value(GetBn(pkey, kParamNames[i]));
    if (!StoreBn(slots[i], value.get())) return false;
  }
  return rsa->n != nullptr && rsa->e != nullptr;
}

int KeySize(const RSA *rsa) { return rsa == nullptr || rsa->n == nullptr ? 0 : BN_num_bytes(rsa->n); }

enum class RsaOp { kSign, kVerifyRecover, kEncrypt, kDecrypt };

int InitOp(EVP_PKEY_CTX *ctx, RsaOp op) {
  switch (op) {
    case RsaOp::kSign: return EVP_PKEY_sign_init(ctx);
    case RsaOp::kVerifyRecover: return EVP_PKEY_verify_recover_init(ctx);
    case RsaOp::kEncrypt: return EVP_PKEY_encrypt_init(ctx);
    case RsaOp::kDecrypt: return EVP_PKEY_decrypt_init(ctx);
  }
  return 0;
}

int RunOp(EVP_PKEY_CTX *ctx, RsaOp op, unsigned char *out, size_t *out_len, const unsigned char *in, size_t in_len) {
  switch (op) {
    case RsaOp::kSign: return EVP_PKEY_sign(ctx, out, out_len, in, in_len);
    case RsaOp::kVerifyRecover: return EVP_PKEY_verify_recover(ctx, out, out_len, in, in_len);
    case RsaOp::kEncrypt: return EVP_PKEY_encrypt(ctx, out, out_len, in, in_len);
    case RsaOp::kDecrypt: return EVP_PKEY_decrypt(ctx, out, out_len, in, in_len);
  }
  return 0;
}

// The raw primitives of RSA_private_encrypt and its three siblings: the
// result is written through a working buffer of the key size, so `to` is
// never written beyond the length the operation produces. -1 on failure.
int RsaPrimitive(RsaOp op, int flen, const unsigned char *from, unsigned char *to, RSA *rsa, int padding) {
  int size = KeySize(rsa);
  if (size == 0 || flen < 0 || (from == nullptr && flen > 0) || to == nullptr) return -1;
  PkeyPtr pkey(RsaPkey(rsa));
  PkeyCtxPtr ctx(NewPkeyCtx(pkey.get()));
  if (!ctx || InitOp(ctx.get(), op) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) != 1) return -1;
  zyn::SecretBytes work(static_cast<size_t>(size));
  if (work.data() == nullptr) return -1;
  size_t out_len = work.size();
  if (RunOp(ctx.get(), op, work.data(), &out_len, from, static_cast<size_t>(flen)) != 1) return -1;
  std::memcpy(to, work.data(), out_len);
  return static_cast<int>(out_len);
}

// ANSI X9.31 padding over the raw primitives (OpenSSL 3's providers offer
// X9.31 only together with a digest): the private side pads, exponentiates
// and keeps the smaller of s and n - s; the public side undoes that choice
// (a valid block ends in the nibble 0xC) and strips the padding.
int X931Sign(int flen, const unsigned char *from, unsigned char *to, RSA *rsa) {
  int size = KeySize(rsa);
  zyn::SecretBytes block(static_cast<size_t>(size));
  Bytes signature(static_cast<size_t>(size));
  if (block.data() == nullptr || RSA_padding_add_X931(block.data(), size, from, flen) != 1 ||
      RsaPrimitive(RsaOp::kSign, size, block.data(), signature.data(), rsa, RSA_NO_PADDING) != size) {
    return -1;
  }
  BnPtr s(BN_bin2bn(signature.data(), size, nullptr)), n_minus_s(BN_new());
  if (!s || !n_minus_s || BN_sub(n_minus_s.get(), rsa->n, s.get()) != 1) return -1;
  const BIGNUM *smaller = BN_cmp(s.get(), n_minus_s.get()) > 0 ? n_minus_s.get() : s.get();
  return BN_bn2binpad(smaller, to, size) == size ? size : -1;
}

int X931Recover(int flen, const unsigned char *from, unsigned char *to, RSA *rsa) {
  int size = KeySize(rsa);
  Bytes block(static_cast<size_t>(size));
  if (RsaPrimitive(RsaOp::kVerifyRecover, flen, from, block.data(), rsa, RSA_NO_PADDING) != size) return -1;
  if ((block[static_cast<size_t>(size) - 1] & 0xf) != 12) {
    BnPtr m(BN_bin2bn(block.data(), size, nullptr));
    if (!m || BN_sub(m.get(), rsa->n, m.get()) != 1 || BN_bn2binpad(m.get(), block.data(), size) != size) return -1;
  }
  return RSA_padding_check_X931(to, size, block.data(), size, size);
}

// A PKCS #1 v1.5 signature context with the digest of the given NID.
PkeyCtxPtr DigestSignatureCtx(RSA *rsa, int type, bool sign) {
  const EVP_MD *md = zyn::mod::FetchDigestByNid(type);
  PkeyPtr pkey(RsaPkey(rsa));
  PkeyCtxPtr ctx(NewPkeyCtx(pkey.get()));
  if (md == nullptr || !ctx) return nullptr;
  int init = sign ? EVP_PKEY_sign_init(ctx.get()) : EVP_PKEY_verify_init(ctx.get());
  if (init != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), md) != 1) {
    return nullptr;
  }
  return ctx;
}

// Derives one X9.31 prime into *slot unless it is already set.
bool DeriveX931Prime(BIGNUM **slot, BIGNUM *p1, BIGNUM *p2, const BIGNUM *xp, const BIGNUM *xp1, const BIGNUM *xp2,
                     const BIGNUM *e, BN_CTX *ctx, BN_GENCB *cb) {
  if (xp == nullptr || *slot != nullptr) return true;
  BnPtr prime(BN_new());
  if (!prime || BN_X931_derive_prime_ex(prime.get(), p1, p2, xp, xp1, xp2, e, ctx, cb) != 1) return false;
  *slot = prime.release();
  return true;
}

// n, d (modulo lcm(p-1, q-1)), the CRT exponents and the coefficient from p, q, e.
bool CompleteFromPrimes(RSA *rsa, BN_CTX *ctx) {
  BnPtr n(BN_new()), p1(BN_new()), q1(BN_new()), phi(BN_new()), gcd(BN_new()), lcm(BN_new());
  BnPtr dmp1(BN_new()), dmq1(BN_new());
  if (!n || !p1 || !q1 || !phi || !gcd || !lcm || !dmp1 || !dmq1) return false;
  if (BN_mul(n.get(), rsa->p, rsa->q, ctx) != 1 || BN_sub(p1.get(), rsa->p, BN_value_one()) != 1 ||
      BN_sub(q1.get(), rsa->q, BN_value_one()) != 1 || BN_mul(phi.get(), p1.get(), q1.get(), ctx) != 1 ||
      BN_gcd(gcd.get(), p1.get(), q1.get(), ctx) != 1 || BN_div(lcm.get(), nullptr, phi.get(), gcd.get(), ctx) != 1) {
    return false;
  }
  BnPtr d(BN_mod_inverse(nullptr, rsa->e, lcm.get(), ctx));
  BnPtr iqmp(BN_mod_inverse(nullptr, rsa->q, rsa->p, ctx));
  if (!d || !iqmp || BN_mod(dmp1.get(), d.get(), p1.get(), ctx) != 1 ||
      BN_mod(dmq1.get(), d.get(), q1.get(), ctx) != 1) {
    return false;
  }
  return StoreBn(&rsa->n, n.get()) && StoreBn(&rsa->d, d.get()) && StoreBn(&rsa->dmp1, dmp1.get()) &&
         StoreBn(&rsa->dmq1, dmq1.get()) && StoreBn(&rsa->iqmp, iqmp.get());
}

}  // namespace

namespace zyn::keys {

EVP_PKEY *RsaPkey(const RSA *rsa) {
  if (rsa == nullptr) return nullptr;
  return CachedPkey(rsa->state, ViewOf(rsa), BuildRsa);
}

}  // namespace zyn::keys

int Mod_EVP_PKEY_set1_RSA(EVP_PKEY *pkey, RSA *key) {
  if (pkey == nullptr || key == nullptr) return 0;
  int selection = 0;
  ParamsPtr params = RsaParams(ViewOf(key), &selection);
  return params && PkeyFromParams("RSA", selection, params.get(), &pkey) ? 1 : 0;
}

RSA *Mod_EVP_PKEY_get1_RSA(EVP_PKEY *pkey) {
  if (!PkeyIsA(pkey, "RSA", "RSA-PSS")) return nullptr;
  RSA *rsa = NewKey<RSA>();
  if (rsa == nullptr) return nullptr;
  if (!FillFromPkey(rsa, pkey)) {
    Mod_RSA_free(rsa);
    return nullptr;
  }
  return rsa;
}

RSA *Mod_RSA_new(ZynModuleContext *) { return NewKey<RSA>(); }

RSA *Mod_RSA_generate_key(ZynModuleContext *, int bits, unsigned long e, ZYN_GenerateCallback callback, void *cb_arg) {
  BnPtr exponent(BN_new());
  PkeyCtxPtr ctx(NewPkeyCtxByName("RSA"));
  if (!exponent || !ctx || BN_set_word(exponent.get(), e) != 1 || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) != 1 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), exponent.get()) != 1) {
    return nullptr;
  }
  GenerateCallback forward{callback, cb_arg};
  forward.Install(ctx.get());
  EVP_PKEY *generated = nullptr;
  if (EVP_PKEY_keygen(ctx.get(), &generated) != 1) return nullptr;
  PkeyPtr pkey(generated);
  RSA *rsa = NewKey<RSA>();
  if (rsa == nullptr || !FillFromPkey(rsa, pkey.get())) {
    Mod_RSA_free(rsa);
    return nullptr;
  }
  return rsa;
}

int Mod_RSA_check_key(const RSA *rsa) {
  if (rsa == nullptr) return -1;
  if (rsa->n == nullptr || rsa->e == nullptr || rsa->d == nullptr || rsa->p == nullptr || rsa->q == nullptr) {
    return 0;
  }
  PkeyPtr pkey(RsaPkey(rsa));
  PkeyCtxPtr ctx(NewPkeyCtx(pkey.get()));
  if (!ctx) return -1;
  return EVP_PKEY_check(ctx.get()) == 1 ? 1 : 0;
}

void Mod_RSA_free(RSA *r) {
  if (r == nullptr || !DropReference(r->state)) return;
  BIGNUM **slots[] = {&r->n, &r->e, &r->d, &r->p, &r->q, &r->dmp1, &r->dmq1, &r->iqmp};
  for (BIGNUM **slot : slots) ClearBn(slot);
  FreeKeyState(r->state);
  delete r;
}

int Mod_RSA_private_encrypt(int flen, const unsigned char *from, unsigned char *to, RSA *rsa, int padding) {
  if (padding == RSA_X931_PADDING) return from == nullptr || to == nullptr ? -1 : X931Sign(flen, from, to, rsa);
  return RsaPrimitive(RsaOp::kSign, flen, from, to, rsa, padding);
}

int Mod_RSA_private_decrypt(int flen, const unsigned char *from, unsigned char *to, RSA *rsa, int padding) {
  return RsaPrimitive(RsaOp::kDecrypt, flen, from, to, rsa, padding);
}

int Mod_RSA_public_encrypt(int flen, const unsigned char *from, unsigned char *to, RSA *rsa, int padding) {
  return RsaPrimitive(RsaOp::kEncrypt, flen, from, to, rsa, padding);
}

int Mod_RSA_public_decrypt(int flen, const unsigned char *from, unsigned char *to, RSA *rsa, int padding) {
  if (padding == RSA_X931_PADDING) return from == nullptr || to == nullptr ? -1 : X931Recover(flen, from, to, rsa);
  return RsaPrimitive(RsaOp::kVerifyRecover, flen, from, to, rsa, padding);
}

// PKCS #1 RSAPrivateKey and RSAPublicKey, through OpenSSL's encoders.
int Mod_i2d_RSAPrivateKey(const RSA *a, unsigned char **out) {
  if (a == nullptr || a->d == nullptr) return -1;
  PkeyPtr pkey(RsaPkey(a));
  return pkey ? i2d_PrivateKey(pkey.get(), out) : -1;
}

int Mod_i2d_RSAPublicKey(const RSA *a, unsigned char **out) {
  PkeyPtr pkey(RsaPkey(a));
  return pkey ? i2d_PublicKey(pkey.get(), out) : -1;
}

// OpenSSL 3 keeps blinding on for provider keys; the request is recorded on
// the object but the private operations stay blinded.
void Mod_RSA_blinding_off(RSA *rsa) {
  if (rsa == nullptr || rsa->state == nullptr) return;
  std::lock_guard<std::mutex> guard(rsa->state->lock);
  rsa->state->blinding_off = true;
}

int Mod_RSA_size(const RSA *rsa) { return KeySize(rsa); }

int Mod_RSA_sign(int type, const unsigned char *m, unsigned int m_length, unsigned char *sigret, unsigned int *siglen,
                 RSA *rsa) {
  int size = KeySize(rsa);
  if (size == 0 || m == nullptr || sigret == nullptr || siglen == nullptr) return 0;
  PkeyCtxPtr ctx = DigestSignatureCtx(rsa, type, true);
  size_t out_len = static_cast<size_t>(size);
  if (!ctx || EVP_PKEY_sign(ctx.get(), sigret, &out_len, m, m_length) != 1) return 0;
  *siglen = static_cast<unsigned int>(out_len);
  return 1;
}

int Mod_RSA_verify(int type, const unsigned char *m, unsigned int m_length, const unsigned char *sigbuf,
                   unsigned int siglen, RSA *rsa) {
  if (m == nullptr || sigbuf == nullptr || KeySize(rsa) == 0) return 0;
  PkeyCtxPtr ctx = DigestSignatureCtx(rsa, type, false);
  return ctx && EVP_PKEY_verify(ctx.get(), sigbuf, siglen, m, m_length) == 1 ? 1 : 0;
}

// ANSI X9.31 key derivation: p and q from their seeds (each only when not
// set yet), then n, d and the CRT values. e is taken from the key when it has
// one. Returns 2 when a prime is still missing (only the primes are set then).
int Mod_RSA_X931_derive_ex(RSA *rsa, BIGNUM *p1, BIGNUM *p2, BIGNUM *q1, BIGNUM *q2, const BIGNUM *Xp1,
                           const BIGNUM *Xp2, const BIGNUM *Xp, const BIGNUM *Xq1, const BIGNUM *Xq2, const BIGNUM *Xq,
                           const BIGNUM *e, BN_GENCB *cb) {
  if (rsa == nullptr || (rsa->e == nullptr && e == nullptr)) return 0;
  BnCtxPtr ctx = NewBnCtx();
  if (!ctx || !StoreBn(&rsa->e, rsa->e != nullptr ? rsa->e : e)) return 0;
  if (!DeriveX931Prime(&rsa->p, p1, p2, Xp, Xp1, Xp2, rsa->e, ctx.get(), cb) ||
      !DeriveX931Prime(&rsa->q, q1, q2, Xq, Xq1, Xq2, rsa->e, ctx.get(), cb)) {
    return 0;
  }
  if (rsa->p == nullptr || rsa->q == nullptr) return 2;
  return CompleteFromPrimes(rsa, ctx.get()) ? 1 : 0;
}
