// DSA entries on the module's own DSA object (p, q, g, public and private
// value at slots 1 to 5), carried out by OpenSSL 3's EVP interface.
//
// The DER forms (DSAparams, DSAPublicKey, DSAPrivateKey) go through a
// temporary OpenSSL DSA object that serves only as codec: its components are
// copies, and the module's object never reaches OpenSSL's DSA functions.
#include <openssl/core_names.h>
#include <openssl/dsa.h>
#include <openssl/x509.h>

#include "keys.h"

using namespace zyn::keys;

namespace {

ComponentView ViewOf(const DSA *dsa) {
  ComponentView view;
  const BIGNUM *values[] = {dsa->p, dsa->q, dsa->g, dsa->pub_key, dsa->priv_key};
  for (const BIGNUM *value : values) view.values[view.count++] = value;
  return view;
}

// p, q and g are needed; a private value without a public one gets the
// public one computed, so the key is always complete for OpenSSL.
ParamsPtr FfcParams(const BIGNUM *p, const BIGNUM *q, const BIGNUM *g, const BIGNUM *pub, const BIGNUM *priv,
                    int *selection) {
  if (p == nullptr || q == nullptr || g == nullptr) return nullptr;
  BnPtr computed_pub;
  if (pub == nullptr && priv != nullptr) {
    computed_pub.reset(ModExpPublic(g, priv, p));
    if (!computed_pub) return nullptr;
    pub = computed_pub.get();
  }
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld || !PushBn(bld.get(), OSSL_PKEY_PARAM_FFC_P, p) || !PushBn(bld.get(), OSSL_PKEY_PARAM_FFC_Q, q) ||
      !PushBn(bld.get(), OSSL_PKEY_PARAM_FFC_G, g) || !PushBn(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub) ||
      !PushBn(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv)) {
    return nullptr;
  }
  *selection = priv != nullptr ? EVP_PKEY_KEYPAIR : (pub != nullptr ? EVP_PKEY_PUBLIC_KEY : EVP_PKEY_KEY_PARAMETERS);
  return ParamsPtr(OSSL_PARAM_BLD_to_param(bld.get()));
}

ParamsPtr DsaParams(const ComponentView &view, int *selection) {
  return FfcParams(view.values[0], view.values[1], view.values[2], view.values[3], view.values[4], selection);
}

EVP_PKEY *BuildDsa(const ComponentView &view) {
  int selection = 0;
  ParamsPtr params = DsaParams(view, &selection);
  EVP_PKEY *pkey = nullptr;
  if (!params || !PkeyFromParams("DSA", selection, params.get(), &pkey)) return nullptr;
  return pkey;
}

// Copies the components of an OpenSSL key (EVP_PKEY) into dsa's slots.
bool FillFromPkey(DSA *dsa, const EVP_PKEY *pkey) {
  BnPtr p(GetBn(pkey, OSSL_PKEY_PARAM_FFC_P)), q(GetBn(pkey, OSSL_PKEY_PARAM_FFC_Q)),
      g(GetBn(pkey, OSSL_PKEY_PARAM_FFC_G)), pub(GetBn(pkey, OSSL_PKEY_PARAM_PUB_KEY)),
      priv(GetBn(pkey, OSSL_PKEY_PARAM_PRIV_KEY));
  return StoreBn(&dsa->p, p.get()) && StoreBn(&dsa->q, q.get()) && StoreBn(&dsa->g, g.get()) &&
         StoreBn(&dsa->pub_key, pub.get()) && StoreBn(&dsa->priv_key, priv.get());
}

// OpenSSL's own DSA object, kept behind a distinct type: OpenSSL's headers
// name it with the same struct tag as the module's object.
struct OsslDsa;
::DSA *Raw(OsslDsa *d) { return reinterpret_cast<::DSA *>(d); }
const ::DSA *Raw(const OsslDsa *d) { return reinterpret_cast<const ::DSA *>(d); }
struct FreeOsslDsa {
  void operator()(OsslDsa *d) const { DSA_free(Raw(d)); }
};
using OsslDsaPtr = std::unique_ptr<OsslDsa, FreeOsslDsa>;

BIGNUM *DupOrNull(const BIGNUM *value) { return value == nullptr ? nullptr : BN_dup(value); }

// A codec object holding copies of dsa's components.
OsslDsaPtr ToCodec(const DSA *dsa) {
  OsslDsaPtr codec(reinterpret_cast<OsslDsa *>(DSA_new()));
  if (!codec) return nullptr;
  if (dsa->p != nullptr && dsa->q != nullptr && dsa->g != nullptr) {
    BnPtr p(BN_dup(dsa->p)), q(BN_dup(dsa->q)), g(BN_dup(dsa->g));
    if (!p || !q || !g || DSA_set0_pqg(Raw(codec.get()), p.get(), q.get(), g.get()) != 1) return nullptr;
    p.release();
    q.release();
    g.release();
  }
  if (dsa->pub_key != nullptr || dsa->priv_key != nullptr) {
    BnPtr pub(DupOrNull(dsa->pub_key)), priv(DupOrNull(dsa->priv_key));
    if ((dsa->pub_key != nullptr && !pub) || (dsa->priv_key != nullptr && !priv) ||
        DSA_set0_key(Raw(codec.get()), pub.get(), priv.get()) != 1) {
      return nullptr;
    }
    pub.release();
    priv.release();
  }
  return codec;
}

bool FillFromCodec(DSA *dsa, const OsslDsa *codec) {
  const BIGNUM *p = nullptr, *q = nullptr, *g = nullptr, *pub = nullptr, *priv = nullptr;
  DSA_get0_pqg(Raw(codec), &p, &q, &g);
  DSA_get0_key(Raw(codec), &pub, &priv);
  return StoreBn(&dsa->p, p) && StoreBn(&dsa->q, q) && StoreBn(&dsa->g, g) && StoreBn(&dsa->pub_key, pub) &&
         StoreBn(&dsa->priv_key, priv);
}

using DsaEncoder = int (*)(const ::DSA *, unsigned char **);
using DsaDecoder = ::DSA *(*)(::DSA **, const unsigned char **, long);

int EncodeDsa(const DSA *dsa, unsigned char **out, DsaEncoder encode) {
  if (dsa == nullptr) return -1;
  OsslDsaPtr codec = ToCodec(dsa);
  return codec ? encode(Raw(codec.get()), out) : -1;
}

// d2i semantics: the result goes into *a when given (reusing the object
// there), *in advances past the encoding. Nothing changes on failure.
DSA *DecodeDsa(DSA **a, const unsigned char **in, long len, DsaDecoder decode) {
  if (in == nullptr || *in == nullptr || len <= 0) return nullptr;
  const unsigned char *cursor = *in;
  OsslDsaPtr codec(reinterpret_cast<OsslDsa *>(decode(nullptr, &cursor, len)));
  if (!codec) return nullptr;
  DSA *target = (a != nullptr && *a != nullptr) ? *a : NewKey<DSA>();
  if (target == nullptr) return nullptr;
  if (!FillFromCodec(target, codec.get())) {
    if (a == nullptr || *a != target) Mod_DSA_free(target);
    return nullptr;
  }
  *in = cursor;
  if (a != nullptr) *a = target;
  return target;
}

// qbits as OpenSSL's DSA_generate_parameters_ex chose them.
int SubprimeBits(int bits) { return bits >= 2048 ? 256 : 160; }

// One parameter generation attempt; seed may be null.
EVP_PKEY *GenerateDsaParams(int bits, const unsigned char *seed, int seed_len, GenerateCallback *callback) {
  PkeyCtxPtr ctx(NewPkeyCtxByName("DSA"));
  if (!ctx || EVP_PKEY_paramgen_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_dsa_paramgen_bits(ctx.get(), bits) != 1 ||
      EVP_PKEY_CTX_set_dsa_paramgen_q_bits(ctx.get(), SubprimeBits(bits)) != 1) {
    return nullptr;
  }
  if (seed != nullptr && EVP_PKEY_CTX_set_dsa_paramgen_seed(ctx.get(), seed, static_cast<size_t>(seed_len)) != 1) {
    return nullptr;
  }
  callback->Install(ctx.get());
  EVP_PKEY *params = nullptr;
  return EVP_PKEY_paramgen(ctx.get(), &params) == 1 ? params : nullptr;
}

}  // namespace

namespace zyn::keys {

EVP_PKEY *DsaPkey(const DSA *dsa) {
  if (dsa == nullptr) return nullptr;
  return CachedPkey(dsa->state, ViewOf(dsa), BuildDsa);
}

}  // namespace zyn::keys

int Mod_EVP_PKEY_set1_DSA(EVP_PKEY *pkey, DSA *key) {
  if (pkey == nullptr || key == nullptr) return 0;
  int selection = 0;
  ParamsPtr params = DsaParams(ViewOf(key), &selection);
  return params && PkeyFromParams("DSA", selection, params.get(), &pkey) ? 1 : 0;
}

DSA *Mod_EVP_PKEY_get1_DSA(EVP_PKEY *pkey) {
  if (!PkeyIsA(pkey, "DSA")) return nullptr;
  DSA *dsa = NewKey<DSA>();
  if (dsa == nullptr) return nullptr;
  if (!FillFromPkey(dsa, pkey)) {
    Mod_DSA_free(dsa);
    return nullptr;
  }
  return dsa;
}

// p, q, g and the key values move over as they are; a private value needs
// its public value.
DH *Mod_DSA_dup_DH(const DSA *r) {
  if (r == nullptr || (r->priv_key != nullptr && r->pub_key == nullptr)) return nullptr;
  bool any_param = r->p != nullptr || r->q != nullptr || r->g != nullptr;
  if (any_param && (r->p == nullptr || r->q == nullptr || r->g == nullptr)) return nullptr;
  DH *dh = Mod_DH_new();
  if (dh == nullptr) return nullptr;
  if (!StoreBn(&dh->p, r->p) || !StoreBn(&dh->q, r->q) || !StoreBn(&dh->g, r->g) ||
      !StoreBn(&dh->pub_key, r->pub_key) || !StoreBn(&dh->priv_key, r->priv_key)) {
    Mod_DH_free(dh);
    return nullptr;
  }
  return dh;
}

// Signs the digest as given (DER-encoded (r, s) into sig, at most
// DSA_size bytes); type is not used.
int Mod_DSA_sign(int, const unsigned char *dgst, int dlen, unsigned char *sig, unsigned int *siglen, DSA *dsa) {
  int size = Mod_DSA_size(dsa);
  if (size <= 0 || dgst == nullptr || dlen < 0 || sig == nullptr || siglen == nullptr || dsa->priv_key == nullptr) {
    return 0;
  }
  PkeyPtr pkey(DsaPkey(dsa));
  PkeyCtxPtr ctx(NewPkeyCtx(pkey.get()));
  size_t out_len = static_cast<size_t>(size);
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
      EVP_PKEY_sign(ctx.get(), sig, &out_len, dgst, static_cast<size_t>(dlen)) != 1) {
    return 0;
  }
  *siglen = static_cast<unsigned int>(out_len);
  return 1;
}

// 1 when the signature matches, 0 when it does not, -1 on error.
int Mod_DSA_verify(int, const unsigned char *dgst, int dgst_len, const unsigned char *sigbuf, int siglen, DSA *dsa) {
  if (dsa == nullptr || dgst == nullptr || dgst_len < 0 || sigbuf == nullptr || siglen <= 0 ||
      dsa->pub_key == nullptr) {
    return -1;
  }
  PkeyPtr pkey(DsaPkey(dsa));
  PkeyCtxPtr ctx(NewPkeyCtx(pkey.get()));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1) return -1;
  int result = EVP_PKEY_verify(ctx.get(), sigbuf, static_cast<size_t>(siglen), dgst, static_cast<size_t>(dgst_len));
  return result == 1 ? 1 : (result == 0 ? 0 : -1);
}

// The DER length of a signature whose r and s are as long as q.
int Mod_DSA_size(const DSA *dsa) {
  if (dsa == nullptr || dsa->q == nullptr) return -1;
  DSA_SIG *sig = DSA_SIG_new();
  BIGNUM *r = BN_dup(dsa->q), *s = BN_dup(dsa->q);
  if (sig == nullptr || r == nullptr || s == nullptr || DSA_SIG_set0(sig, r, s) != 1) {
    BN_free(r);
    BN_free(s);
    DSA_SIG_free(sig);
    return -1;
  }
  int size = i2d_DSA_SIG(sig, nullptr);
  DSA_SIG_free(sig);
  return size < 0 ? 0 : size;
}

DSA *Mod_DSA_new(void) { return NewKey<DSA>(); }

void Mod_DSA_free(DSA *r) {
  if (r == nullptr || !DropReference(r->state)) return;
  BIGNUM **slots[] = {&r->p, &r->q, &r->g, &r->pub_key, &r->priv_key};
  for (BIGNUM **slot : slots) ClearBn(slot);
  FreeKeyState(r->state);
  delete r;
}

// A new key pair for the parameters p, q, g: replaces both key values.
int Mod_DSA_generate_key(ZynModuleContext *, DSA *a) {
  if (a == nullptr || a->p == nullptr || a->q == nullptr || a->g == nullptr) return 0;
  int selection = 0;
  ParamsPtr params = FfcParams(a->p, a->q, a->g, nullptr, nullptr, &selection);
  EVP_PKEY *domain = nullptr;
  if (!params || !PkeyFromParams("DSA", selection, params.get(), &domain)) return 0;
  PkeyPtr domain_key(domain);
  PkeyCtxPtr ctx(NewPkeyCtx(domain));
  EVP_PKEY *generated = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &generated) != 1) return 0;
  PkeyPtr key(generated);
  BnPtr pub(GetBn(generated, OSSL_PKEY_PARAM_PUB_KEY)), priv(GetBn(generated, OSSL_PKEY_PARAM_PRIV_KEY));
  if (!pub || !priv) return 0;
  return StoreBn(&a->pub_key, pub.get()) && StoreBn(&a->priv_key, priv.get()) ? 1 : 0;
}

// FIPS 186-4 parameters of bits bits (q of 160 bits below 2048, else 256).
// A seed that does not lead to parameters is dropped for a random one, as
// the classic interface did.
DSA *Mod_DSA_generate_parameters(int bits, unsigned char *seed, int seed_len, int *counter_ret, unsigned long *h_ret,
                                 ZYN_GenerateCallback callback, void *cb_arg) {
  GenerateCallback forward{callback, cb_arg};
  bool use_seed = seed != nullptr && seed_len > 0;
  PkeyPtr params(use_seed ? GenerateDsaParams(bits, seed, seed_len, &forward) : nullptr);
  if (!params) params.reset(GenerateDsaParams(bits, nullptr, 0, &forward));
  if (!params) return nullptr;
  DSA *dsa = NewKey<DSA>();
  if (dsa == nullptr || !FillFromPkey(dsa, params.get()) || dsa->p == nullptr) {
    Mod_DSA_free(dsa);
    return nullptr;
  }
  int counter = -1, h = 0;
  EVP_PKEY_get_int_param(params.get(), OSSL_PKEY_PARAM_FFC_PCOUNTER, &counter);
  EVP_PKEY_get_int_param(params.get(), OSSL_PKEY_PARAM_FFC_H, &h);
  if (counter_ret != nullptr) *counter_ret = counter;
  if (h_ret != nullptr) *h_ret = static_cast<unsigned long>(h);
  return dsa;
}

DSA *Mod_d2i_DSAparams(DSA **a, const unsigned char **in, long len) { return DecodeDsa(a, in, len, d2i_DSAparams); }
int Mod_i2d_DSAparams(const DSA *a, unsigned char **out) { return EncodeDsa(a, out, i2d_DSAparams); }
DSA *Mod_d2i_DSAPublicKey(DSA **a, const unsigned char **in, long len) {
  return DecodeDsa(a, in, len, d2i_DSAPublicKey);
}
int Mod_i2d_DSAPublicKey(const DSA *a, unsigned char **out) { return EncodeDsa(a, out, i2d_DSAPublicKey); }
DSA *Mod_d2i_DSAPrivateKey(DSA **a, const unsigned char **in, long len) {
  return DecodeDsa(a, in, len, d2i_DSAPrivateKey);
}
int Mod_i2d_DSAPrivateKey(const DSA *a, unsigned char **out) { return EncodeDsa(a, out, i2d_DSAPrivateKey); }

// SubjectPublicKeyInfo, through an EVP_PKEY.
DSA *Mod_d2i_DSA_PUBKEY(DSA **a, const unsigned char **in, long len) {
  if (in == nullptr || *in == nullptr || len <= 0) return nullptr;
  const unsigned char *cursor = *in;
  PkeyPtr pkey(d2i_PUBKEY_ex(nullptr, &cursor, len, zyn::mod::LibCtx(), nullptr));
  if (!PkeyIsA(pkey.get(), "DSA")) return nullptr;
  DSA *target = (a != nullptr && *a != nullptr) ? *a : NewKey<DSA>();
  if (target == nullptr) return nullptr;
  if (!FillFromPkey(target, pkey.get())) {
    if (a == nullptr || *a != target) Mod_DSA_free(target);
    return nullptr;
  }
  *in = cursor;
  if (a != nullptr) *a = target;
  return target;
}

int Mod_i2d_DSA_PUBKEY(const DSA *a, unsigned char **out) {
  if (a == nullptr || a->pub_key == nullptr) return -1;
  PkeyPtr pkey(DsaPkey(a));
  return pkey ? i2d_PUBKEY(pkey.get(), out) : -1;
}

DSA_SIG *Mod_DSA_SIG_new(void) { return DSA_SIG_new(); }
void Mod_DSA_SIG_free(DSA_SIG *a) { DSA_SIG_free(a); }
DSA_SIG *Mod_d2i_DSA_SIG(DSA_SIG **a, const unsigned char **in, long len) {
  if (in == nullptr || *in == nullptr || len <= 0) return nullptr;
  return d2i_DSA_SIG(a, in, len);
}
int Mod_i2d_DSA_SIG(const DSA_SIG *a, unsigned char **out) { return a == nullptr ? -1 : i2d_DSA_SIG(a, out); }
