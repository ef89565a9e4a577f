// Diffie-Hellman entries on the module's own DH object (p 1, g 2, private
// length 3, public 4, private 5, q 8), carried out by OpenSSL 3's EVP
// interface; the checks are computed here on big numbers as OpenSSL 3.0's
// DH_check and DH_check_pub_key define them.
//
// DHparams (PKCS #3) goes through a temporary OpenSSL DH object that serves
// only as codec; the module's object never reaches OpenSSL's DH functions.
#include <openssl/core_names.h>
#include <openssl/dh.h>
#include <openssl/dsa.h>

#include "keys.h"

using namespace zyn::keys;

namespace {

// Moduli beyond this size are not checked (OpenSSL 3.0's limit).
constexpr int kMaxCheckedModulusBits = 32768;
constexpr int kMinModulusBits = 512;
constexpr int kMaxModulusBits = 10000;

ComponentView ViewOf(const DH *dh) {
  ComponentView view;
  const BIGNUM *values[] = {dh->p, dh->g, dh->q, dh->pub_key, dh->priv_key};
  for (const BIGNUM *value : values) view.values[view.count++] = value;
  view.length = dh->length;
  return view;
}

// p and g are needed, q is optional; a private value without a public one
// gets the public one computed.
ParamsPtr DhParams(const ComponentView &view, bool with_key, int *selection) {
  const BIGNUM *p = view.values[0], *g = view.values[1], *q = view.values[2];
  const BIGNUM *pub = with_key ? view.values[3] : nullptr, *priv = with_key ? view.values[4] : nullptr;
  if (p == nullptr || g == nullptr) return nullptr;
  BnPtr computed_pub;
  if (pub == nullptr && priv != nullptr) {
    computed_pub.reset(ModExpPublic(g, priv, p));
    if (!computed_pub) return nullptr;
    pub = computed_pub.get();
  }
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld || !PushBn(bld.get(), OSSL_PKEY_PARAM_FFC_P, p) || !PushBn(bld.get(), OSSL_PKEY_PARAM_FFC_G, g) ||
      !PushBn(bld.get(), OSSL_PKEY_PARAM_FFC_Q, q) || !PushBn(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub) ||
      !PushBn(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv)) {
    return nullptr;
  }
  if (view.length > 0 && OSSL_PARAM_BLD_push_int(bld.get(), OSSL_PKEY_PARAM_DH_PRIV_LEN, view.length) != 1) {
    return nullptr;
  }
  *selection = priv != nullptr ? EVP_PKEY_KEYPAIR : (pub != nullptr ? EVP_PKEY_PUBLIC_KEY : EVP_PKEY_KEY_PARAMETERS);
  return ParamsPtr(OSSL_PARAM_BLD_to_param(bld.get()));
}

EVP_PKEY *BuildDh(const ComponentView &view) {
  int selection = 0;
  ParamsPtr params = DhParams(view, true, &selection);
  EVP_PKEY *pkey = nullptr;
  if (!params || !PkeyFromParams("DH", selection, params.get(), &pkey)) return nullptr;
  return pkey;
}

// A key of dh's parameters with the given public value only (a peer).
EVP_PKEY *PeerPkey(const DH *dh, const BIGNUM *pub_key) {
  ComponentView view = ViewOf(dh);
  view.values[3] = pub_key;
  view.values[4] = nullptr;
  int selection = 0;
  ParamsPtr params = DhParams(view, true, &selection);
  EVP_PKEY *pkey = nullptr;
  if (!params || !PkeyFromParams("DH", selection, params.get(), &pkey)) return nullptr;
  return pkey;
}

bool FillParamsFromPkey(DH *dh, const EVP_PKEY *pkey) {
  BnPtr p(GetBn(pkey, OSSL_PKEY_PARAM_FFC_P)), g(GetBn(pkey, OSSL_PKEY_PARAM_FFC_G)),
      q(GetBn(pkey, OSSL_PKEY_PARAM_FFC_Q));
  int length = 0;
  if (EVP_PKEY_get_int_param(pkey, OSSL_PKEY_PARAM_DH_PRIV_LEN, &length) == 1) dh->length = length;
  return StoreBn(&dh->p, p.get()) && StoreBn(&dh->g, g.get()) && StoreBn(&dh->q, q.get());
}

bool FillFromPkey(DH *dh, const EVP_PKEY *pkey) {
  BnPtr pub(GetBn(pkey, OSSL_PKEY_PARAM_PUB_KEY)), priv(GetBn(pkey, OSSL_PKEY_PARAM_PRIV_KEY));
  return FillParamsFromPkey(dh, pkey) && StoreBn(&dh->pub_key, pub.get()) && StoreBn(&dh->priv_key, priv.get());
}

// The key's parameters alone, as an EVP_PKEY.
PkeyPtr DomainPkey(const DH *dh) {
  int selection = 0;
  ParamsPtr params = DhParams(ViewOf(dh), false, &selection);
  EVP_PKEY *pkey = nullptr;
  if (!params || !PkeyFromParams("DH", selection, params.get(), &pkey)) return nullptr;
  return PkeyPtr(pkey);
}

// Miller-Rabin on the module's library context: 1 prime, 0 composite, -1 error.
int IsPrime(const BIGNUM *n, BN_CTX *ctx) { return BN_check_prime(n, ctx, nullptr); }

// The parameter checks that need no primality test.
void CheckParamsSimple(const DH *dh, BN_CTX *ctx, int *codes) {
  if (!BN_is_odd(dh->p)) *codes |= DH_CHECK_P_NOT_PRIME;
  BN_CTX_start(ctx);
  BIGNUM *p_minus_1 = BN_CTX_get(ctx);
  if (BN_is_negative(dh->g) || BN_is_zero(dh->g) || BN_is_one(dh->g)) *codes |= DH_NOT_SUITABLE_GENERATOR;
  if (p_minus_1 != nullptr && BN_copy(p_minus_1, dh->p) != nullptr && BN_sub_word(p_minus_1, 1) == 1 &&
      BN_cmp(dh->g, p_minus_1) >= 0) {
    *codes |= DH_NOT_SUITABLE_GENERATOR;
  }
  BN_CTX_end(ctx);
  if (BN_num_bits(dh->p) < kMinModulusBits) *codes |= DH_MODULUS_TOO_SMALL;
  if (BN_num_bits(dh->p) > kMaxModulusBits) *codes |= DH_MODULUS_TOO_LARGE;
}

// With q: g must have order q, q must be prime and divide p - 1.
bool CheckSubgroup(const DH *dh, BN_CTX *ctx, int *codes) {
  BnPtr t1(BN_new()), t2(BN_new());
  if (!t1 || !t2) return false;
  if (BN_cmp(dh->g, BN_value_one()) <= 0 || BN_cmp(dh->g, dh->p) >= 0) {
    *codes |= DH_NOT_SUITABLE_GENERATOR;
  } else {
    if (BN_mod_exp(t1.get(), dh->g, dh->q, dh->p, ctx) != 1) return false;
    if (!BN_is_one(t1.get())) *codes |= DH_NOT_SUITABLE_GENERATOR;
  }
  int prime = IsPrime(dh->q, ctx);
  if (prime < 0) return false;
  if (prime == 0) *codes |= DH_CHECK_Q_NOT_PRIME;
  if (BN_div(t1.get(), t2.get(), dh->p, dh->q, ctx) != 1) return false;
  if (!BN_is_one(t2.get())) *codes |= DH_CHECK_INVALID_Q_VALUE;
  return true;
}

// p must be prime; without q it must be a safe prime.
bool CheckModulus(const DH *dh, BN_CTX *ctx, int *codes) {
  int prime = IsPrime(dh->p, ctx);
  if (prime < 0) return false;
  if (prime == 0) {
    *codes |= DH_CHECK_P_NOT_PRIME;
    return true;
  }
  if (dh->q != nullptr) return true;
  BnPtr half(BN_new());
  if (!half || BN_rshift1(half.get(), dh->p) != 1) return false;
  prime = IsPrime(half.get(), ctx);
  if (prime < 0) return false;
  if (prime == 0) *codes |= DH_CHECK_P_NOT_SAFE_PRIME;
  return true;
}

// OpenSSL's own DH object as PKCS #3 codec, kept behind a distinct type.
struct OsslDh;
::DH *Raw(OsslDh *d) { return reinterpret_cast<::DH *>(d); }
struct FreeOsslDh {
  void operator()(OsslDh *d) const { DH_free(Raw(d)); }
};
using OsslDhPtr = std::unique_ptr<OsslDh, FreeOsslDh>;

}  // namespace

namespace zyn::keys {

EVP_PKEY *DhPkey(const DH *dh) {
  if (dh == nullptr) return nullptr;
  return CachedPkey(dh->state, ViewOf(dh), BuildDh);
}

}  // namespace zyn::keys

int Mod_EVP_PKEY_set1_DH(EVP_PKEY *pkey, DH *key) {
  if (pkey == nullptr || key == nullptr) return 0;
  int selection = 0;
  ParamsPtr params = DhParams(ViewOf(key), true, &selection);
  return params && PkeyFromParams("DH", selection, params.get(), &pkey) ? 1 : 0;
}

DH *Mod_EVP_PKEY_get1_DH(EVP_PKEY *pkey) {
  if (!PkeyIsA(pkey, "DH", "DHX")) return nullptr;
  DH *dh = Mod_DH_new();
  if (dh == nullptr) return nullptr;
  if (!FillFromPkey(dh, pkey)) {
    Mod_DH_free(dh);
    return nullptr;
  }
  return dh;
}

DH *Mod_DH_new(void) { return NewKey<DH>(); }

// With a private value already set only the public value is computed; else
// a new key pair (of the private-value length when set) replaces both.
int Mod_DH_generate_key(DH *dh) {
  if (dh == nullptr || dh->p == nullptr || dh->g == nullptr) return 0;
  if (BN_num_bits(dh->p) > kMaxModulusBits || BN_num_bits(dh->p) < kMinModulusBits) return 0;
  if (dh->priv_key != nullptr) {
    BnPtr pub(ModExpPublic(dh->g, dh->priv_key, dh->p));
    return pub && StoreBn(&dh->pub_key, pub.get()) ? 1 : 0;
  }
  PkeyPtr domain = DomainPkey(dh);
  PkeyCtxPtr ctx(NewPkeyCtx(domain.get()));
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1) return 0;
  if (dh->length > 0) {
    int length = dh->length;
    OSSL_PARAM params[] = {OSSL_PARAM_construct_int(OSSL_PKEY_PARAM_DH_PRIV_LEN, &length), OSSL_PARAM_construct_end()};
    if (EVP_PKEY_CTX_set_params(ctx.get(), params) != 1) return 0;
  }
  EVP_PKEY *generated = nullptr;
  if (EVP_PKEY_keygen(ctx.get(), &generated) != 1) return 0;
  PkeyPtr key(generated);
  BnPtr pub(GetBn(generated, OSSL_PKEY_PARAM_PUB_KEY)), priv(GetBn(generated, OSSL_PKEY_PARAM_PRIV_KEY));
  if (!pub || !priv) return 0;
  return StoreBn(&dh->pub_key, pub.get()) && StoreBn(&dh->priv_key, priv.get()) ? 1 : 0;
}

// 1 when the checks ran (codes tells what failed), 0 on error.
int Mod_DH_check(const DH *dh, int *codes) {
  if (dh == nullptr || codes == nullptr || dh->p == nullptr || dh->g == nullptr) return 0;
  *codes = 0;
  if (BN_num_bits(dh->p) > kMaxCheckedModulusBits) {
    *codes = DH_MODULUS_TOO_LARGE | DH_CHECK_P_NOT_PRIME;
    return 0;
  }
  BnCtxPtr ctx = NewBnCtx();
  if (!ctx) return 0;
  CheckParamsSimple(dh, ctx.get(), codes);
  if (dh->q != nullptr && BN_ucmp(dh->p, dh->q) > 0 && !CheckSubgroup(dh, ctx.get(), codes)) return 0;
  if (dh->q != nullptr && BN_ucmp(dh->p, dh->q) <= 0) *codes |= DH_CHECK_INVALID_Q_VALUE;
  return CheckModulus(dh, ctx.get(), codes) ? 1 : 0;
}

void Mod_DH_free(DH *dh) {
  if (dh == nullptr || !DropReference(dh->state)) return;
  BIGNUM **slots[] = {&dh->p, &dh->g, &dh->pub_key, &dh->priv_key, &dh->q};
  for (BIGNUM **slot : slots) ClearBn(slot);
  FreeKeyState(dh->state);
  delete dh;
}

int Mod_DH_size(const DH *dh) { return dh == nullptr || dh->p == nullptr ? -1 : BN_num_bytes(dh->p); }

// The shared secret g^(xy) mod p, big-endian without leading zeros, into key
// (DH_size bytes); its length, or -1 on failure (including a peer value that
// fails the public-value check).
int Mod_DH_compute_key(unsigned char *key, const BIGNUM *pub_key, DH *dh) {
  int size = Mod_DH_size(dh);
  if (key == nullptr || pub_key == nullptr || size <= 0 || dh->priv_key == nullptr) return -1;
  PkeyPtr own(DhPkey(dh));
  PkeyPtr peer(PeerPkey(dh, pub_key));
  PkeyCtxPtr ctx(NewPkeyCtx(own.get()));
  if (!ctx || !peer || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1) {
    return -1;
  }
  size_t out_len = static_cast<size_t>(size);
  if (EVP_PKEY_derive(ctx.get(), key, &out_len) != 1) return -1;
  return static_cast<int>(out_len);
}

// Safe-prime parameters of prime_len bits with the given generator.
DH *Mod_DH_generate_parameters(int prime_len, int generator, ZYN_GenerateCallback callback, void *cb_arg) {
  PkeyCtxPtr ctx(NewPkeyCtxByName("DH"));
  if (!ctx || EVP_PKEY_paramgen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_dh_paramgen_prime_len(ctx.get(), prime_len) != 1 ||
      EVP_PKEY_CTX_set_dh_paramgen_generator(ctx.get(), generator) != 1) {
    return nullptr;
  }
  GenerateCallback forward{callback, cb_arg};
  forward.Install(ctx.get());
  EVP_PKEY *generated = nullptr;
  if (EVP_PKEY_paramgen(ctx.get(), &generated) != 1) return nullptr;
  PkeyPtr params(generated);
  DH *dh = Mod_DH_new();
  if (dh == nullptr || !FillParamsFromPkey(dh, generated)) {
    Mod_DH_free(dh);
    return nullptr;
  }
  return dh;
}

const BIGNUM *Mod_DH_get_PublicKey(const DH *dh) { return dh == nullptr ? nullptr : dh->pub_key; }
const BIGNUM *Mod_DH_get_PrivateKey(const DH *dh) { return dh == nullptr ? nullptr : dh->priv_key; }

DH *Mod_d2i_DHparams(DH **a, const unsigned char **in, long len) {
  if (in == nullptr || *in == nullptr || len <= 0) return nullptr;
  const unsigned char *cursor = *in;
  OsslDhPtr codec(reinterpret_cast<OsslDh *>(d2i_DHparams(nullptr, &cursor, len)));
  if (!codec) return nullptr;
  const BIGNUM *p = nullptr, *q = nullptr, *g = nullptr;
  DH_get0_pqg(Raw(codec.get()), &p, &q, &g);
  DH *target = (a != nullptr && *a != nullptr) ? *a : Mod_DH_new();
  if (target == nullptr) return nullptr;
  if (!StoreBn(&target->p, p) || !StoreBn(&target->g, g) || !StoreBn(&target->q, q)) {
    if (a == nullptr || *a != target) Mod_DH_free(target);
    return nullptr;
  }
  target->length = static_cast<int32_t>(DH_get_length(Raw(codec.get())));
  *in = cursor;
  if (a != nullptr) *a = target;
  return target;
}

int Mod_i2d_DHparams(const DH *a, unsigned char **out) {
  if (a == nullptr || a->p == nullptr || a->g == nullptr) return -1;
  OsslDhPtr codec(reinterpret_cast<OsslDh *>(DH_new()));
  BnPtr p(BN_dup(a->p)), g(BN_dup(a->g));
  if (!codec || !p || !g || DH_set0_pqg(Raw(codec.get()), p.get(), nullptr, g.get()) != 1) return -1;
  p.release();
  g.release();
  if (a->length > 0 && DH_set_length(Raw(codec.get()), a->length) != 1) return -1;
  return i2d_DHparams(Raw(codec.get()), out);
}

// 1 when the check ran; codes: too small (at most 1), too large (at least
// p - 1), invalid (pub^q mod p is not 1, when q is known).
int Mod_DH_check_pub_key(const DH *dh, const BIGNUM *pub_key, int *codes) {
  if (dh == nullptr || pub_key == nullptr || codes == nullptr || dh->p == nullptr) return 0;
  *codes = 0;
  if (BN_num_bits(dh->p) > kMaxCheckedModulusBits) {
    *codes = DH_MODULUS_TOO_LARGE;
    return 0;
  }
  BnCtxPtr ctx = NewBnCtx();
  BnPtr bound(BN_new()), power(BN_new());
  if (!ctx || !bound || !power) return 0;
  if (BN_cmp(pub_key, BN_value_one()) <= 0) *codes |= DH_CHECK_PUBKEY_TOO_SMALL;
  if (BN_copy(bound.get(), dh->p) == nullptr || BN_sub_word(bound.get(), 1) != 1) return 0;
  if (BN_cmp(pub_key, bound.get()) >= 0) *codes |= DH_CHECK_PUBKEY_TOO_LARGE;
  if (dh->q != nullptr) {
    if (BN_mod_exp(power.get(), pub_key, dh->q, dh->p, ctx.get()) != 1) return 0;
    if (!BN_is_one(power.get())) *codes |= DH_CHECK_PUBKEY_INVALID;
  }
  return 1;
}

void Mod_DH_get0_pqg(const DH *dh, const BIGNUM **p, const BIGNUM **q, const BIGNUM **g) {
  if (dh == nullptr) return;
  if (p != nullptr) *p = dh->p;
  if (q != nullptr) *q = dh->q;
  if (g != nullptr) *g = dh->g;
}

// Takes ownership of the non-null arguments; p and g must end up set.
int Mod_DH_set0_pqg(DH *dh, BIGNUM *p, BIGNUM *q, BIGNUM *g) {
  if (dh == nullptr || (dh->p == nullptr && p == nullptr) || (dh->g == nullptr && g == nullptr)) return 0;
  BIGNUM **slots[] = {&dh->p, &dh->q, &dh->g};
  BIGNUM *values[] = {p, q, g};
  for (int i = 0; i < 3; ++i) {
    if (values[i] == nullptr || *slots[i] == values[i]) continue;
    BN_clear_free(*slots[i]);
    *slots[i] = values[i];
  }
  return 1;
}

// FIPS 186-4 parameters p, q, g of the given sizes (the same construction as
// for DSA domain parameters) into dh; cb receives the generation progress.
int Mod_dh_builtin_genparams_with_q(DH *dh, int prime_bits, int q_bits, BN_GENCB *cb) {
  if (dh == nullptr || prime_bits <= 0 || q_bits <= 0 || q_bits >= prime_bits) return 0;
  PkeyCtxPtr ctx(NewPkeyCtxByName("DSA"));
  if (!ctx || EVP_PKEY_paramgen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_dsa_paramgen_bits(ctx.get(), prime_bits) != 1 ||
      EVP_PKEY_CTX_set_dsa_paramgen_q_bits(ctx.get(), q_bits) != 1) {
    return 0;
  }
  GenerateCallback forward;
  forward.gencb = cb;
  forward.Install(ctx.get());
  EVP_PKEY *generated = nullptr;
  if (EVP_PKEY_paramgen(ctx.get(), &generated) != 1) return 0;
  PkeyPtr params(generated);
  BnPtr p(GetBn(generated, OSSL_PKEY_PARAM_FFC_P)), q(GetBn(generated, OSSL_PKEY_PARAM_FFC_Q)),
      g(GetBn(generated, OSSL_PKEY_PARAM_FFC_G));
  if (!p || !q || !g) return 0;
  return StoreBn(&dh->p, p.get()) && StoreBn(&dh->q, q.get()) && StoreBn(&dh->g, g.get()) ? 1 : 0;
}
