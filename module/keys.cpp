// Shared helpers of the RSA, DSA and DH objects: the per-object key cache,
// parameter building and component copies.
#include "keys.h"

#include <openssl/core_names.h>
#include <openssl/x509.h>

#include <string.h>

#include <new>

namespace zyn::keys {

// Answers null instead of throwing, which NewKey relies on to undo its own allocation.
KeyState *NewKeyState() { return new (std::nothrow) KeyState; }

namespace {

void ClearBuiltFrom(KeyState *state) {
  // Goes through the whole array, not just the components in use; unused entries are null, which
  // BN_clear_free accepts. The copies may hold private values, so they are wiped.
  for (BIGNUM *&copy : state->built_from) {
    BN_clear_free(copy);
    copy = nullptr;
  }
  state->built_length = 0;
}

bool SameBn(const BIGNUM *a, const BIGNUM *b) {
  // Two absent components are equal, but an absent and a present one differ, so filling in a
  // missing component counts as a change.
  if (a == nullptr || b == nullptr) return a == b;
  return BN_cmp(a, b) == 0;
}

// Compares values rather than pointers, because callers may write into a BIGNUM in place: an
// exponent changed from 3 to 65537 at the same address must still cause a rebuild.
bool CacheMatches(const KeyState *state, const ComponentView &view) {
  if (state->pkey == nullptr || state->built_length != view.length) return false;
  for (int i = 0; i < view.count; ++i) {
    if (!SameBn(state->built_from[i], view.values[i])) return false;
  }
  return true;
}

// Records the values the cached key was built from; false when a copy fails.
bool RememberValues(KeyState *state, const ComponentView &view) {
  ClearBuiltFrom(state);
  state->built_length = view.length;
  for (int i = 0; i < view.count; ++i) {
    // Leaves the entry null, so an absent component matches again at the next comparison.
    if (view.values[i] == nullptr) continue;
    state->built_from[i] = BN_dup(view.values[i]);
    if (state->built_from[i] == nullptr) return false;
  }
  return true;
}

}  // namespace

void FreeKeyState(KeyState *state) {
  if (state == nullptr) return;
  // Drops just the cache's own reference; keys handed out by CachedPkey live on until their
  // holders free them.
  EVP_PKEY_free(state->pkey);
  ClearBuiltFrom(state);
  delete state;
}

EVP_PKEY *CachedPkey(KeyState *state, const ComponentView &view, PkeyBuilder build) {
  if (state == nullptr) return nullptr;
  // Held through the comparison, the build and the new reference, so another thread cannot replace
  // and free the key in between. The build function must not take this lock again.
  std::lock_guard<std::mutex> guard(state->lock);
  if (!CacheMatches(state, view)) {
    EVP_PKEY_free(state->pkey);
    state->pkey = build(view);
    // A key without a full set of copies could not be compared reliably later, so both are
    // discarded and the next call starts afresh.
    if (state->pkey == nullptr || !RememberValues(state, view)) {
      EVP_PKEY_free(state->pkey);
      state->pkey = nullptr;
      ClearBuiltFrom(state);
      return nullptr;
    }
  }
  // The cache keeps its reference and the caller gets another, which it must free.
  return EVP_PKEY_up_ref(state->pkey) == 1 ? state->pkey : nullptr;
}

// Each key type's object identifier, one of the names its key management
// answers to in the default provider. OpenSSL 3.0 gives a context made from
// a type's short name ("RSA") to an ENGINE that has made itself the default
// for that type (the pkcs11 engine does under openssl -engine pkcs11), even in
// the module's own library context; made from the identifier it never does.
struct ProviderKeyName {
  const char *type;
  const char *oid;
};
constexpr ProviderKeyName kProviderKeyNames[] = {{"RSA", "1.2.840.113549.1.1.1"},
                                                 {"DSA", "1.2.840.10040.4.1"},
                                                 {"DH", "1.2.840.113549.1.3.1"},
                                                 {"EC", "1.2.840.10045.2.1"}};

EVP_PKEY_CTX *NewPkeyCtxByName(const char *type) {
  for (const ProviderKeyName &name : kProviderKeyNames) {
    if (strcmp(type, name.type) == 0) return EVP_PKEY_CTX_new_from_name(zyn::mod::LibCtx(), name.oid, nullptr);
  }
  // Names outside the table, such as RSA-PSS, are passed on as given. The comparison above is
  // case-sensitive.
  return EVP_PKEY_CTX_new_from_name(zyn::mod::LibCtx(), type, nullptr);
}

bool PkeyFromParams(const char *type, int selection, const OSSL_PARAM *params, EVP_PKEY **target) {
  PkeyCtxPtr ctx(NewPkeyCtxByName(type));
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return false;
  // selection tells OpenSSL which parts to import, such as parameters or a full key pair. The cast
  // just meets the signature of the call.
  return EVP_PKEY_fromdata(ctx.get(), target, selection, const_cast<OSSL_PARAM *>(params)) == 1;
}

bool PushBn(OSSL_PARAM_BLD *bld, const char *name, const BIGNUM *value) {
  // An absent value counts as success, so optional components can be chained with required ones.
  // The builder keeps a reference to value, which must live until the parameters are made.
  return value == nullptr || OSSL_PARAM_BLD_push_BN(bld, name, value) == 1;
}

BIGNUM *GetBn(const EVP_PKEY *pkey, const char *name) {
  // Must start as null, which makes OpenSSL allocate the number; the caller then owns it.
  BIGNUM *value = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, name, &value) != 1) return nullptr;
  return value;
}

bool StoreBn(BIGNUM **slot, const BIGNUM *value) {
  if (value == nullptr) {
    ClearBn(slot);
    return true;
  }
  // Storing a slot's own number is a no-op.
  if (*slot == value) return true;
  // Copies in place, so pointers callers already hold to this component remain valid and see the
  // new value.
  if (*slot != nullptr) return BN_copy(*slot, value) != nullptr;
  *slot = BN_dup(value);
  return *slot != nullptr;
}

void ClearBn(BIGNUM **slot) {
  BN_clear_free(*slot);
  *slot = nullptr;
}

BIGNUM *ModExpPublic(const BIGNUM *g, const BIGNUM *x, const BIGNUM *p) {
  // The modulus must also be odd, as Montgomery arithmetic needs it; otherwise the exponentiation
  // below fails. For g = 5, x = 6, p = 23 the result is 8, since 15625 = 679 * 23 + 8.
  if (g == nullptr || x == nullptr || p == nullptr || BN_is_zero(p)) return nullptr;
  BnCtxPtr ctx = NewBnCtx();
  // A private copy lets the constant-time flag be set without altering the caller's number, and it
  // is wiped on return.
  BnPtr secret(BN_dup(x));
  BnPtr result(BN_new());
  if (!ctx || !secret || !result) return nullptr;
  BN_set_flags(secret.get(), BN_FLG_CONSTTIME);
  if (BN_mod_exp_mont_consttime(result.get(), g, secret.get(), p, ctx.get(), nullptr) != 1) return nullptr;
  return result.release();
}

bool PkeyIsA(const EVP_PKEY *pkey, const char *name, const char *other_name) {
  if (pkey == nullptr) return false;
  return EVP_PKEY_is_a(pkey, name) == 1 || (other_name != nullptr && EVP_PKEY_is_a(pkey, other_name) == 1);
}

namespace {

int ForwardGenerateCallback(EVP_PKEY_CTX *ctx) {
  auto *callback = static_cast<GenerateCallback *>(EVP_PKEY_CTX_get_app_data(ctx));
  if (callback == nullptr) return 1;
  int stage = EVP_PKEY_CTX_get_keygen_info(ctx, 0);
  int count = EVP_PKEY_CTX_get_keygen_info(ctx, 1);
  // A BN_GENCB takes precedence when both are set, and its 0 stops the generation. The plain
  // callback has no result, so generation goes on after it.
  if (callback->gencb != nullptr) return BN_GENCB_call(callback->gencb, stage, count);
  callback->fn(stage, count, callback->arg);
  return 1;
}

}  // namespace

void GenerateCallback::Install(EVP_PKEY_CTX *ctx) {
  if (fn == nullptr && gencb == nullptr) return;
  // Stores the address of this object, which must therefore outlive the generation running on ctx.
  EVP_PKEY_CTX_set_app_data(ctx, this);
  EVP_PKEY_CTX_set_cb(ctx, ForwardGenerateCallback);
}

EVP_PKEY_CTX *NewPkeyCtx(EVP_PKEY *pkey) {
  if (pkey == nullptr) return nullptr;
  return EVP_PKEY_CTX_new_from_pkey(zyn::mod::LibCtx(), pkey, nullptr);
}

}  // namespace zyn::keys

// Key entries on OpenSSL's EVP_PKEY, whatever its type.
namespace {

struct KeyTypeName {
  const char *name;
  int id;
};
// OpenSSL's identifiers, for keys that carry only a provider type.
constexpr KeyTypeName kKeyTypes[] = {{"RSA", EVP_PKEY_RSA}, {"RSA-PSS", EVP_PKEY_RSA_PSS}, {"DSA", EVP_PKEY_DSA},
                                     {"DH", EVP_PKEY_DH},   {"DHX", EVP_PKEY_DHX},         {"EC", EVP_PKEY_EC}};

bool ReadableInput(const unsigned char *const *pp, long length) {
  return pp != nullptr && *pp != nullptr && length > 0;
}

}  // namespace

int Mod_EVP_PKEY_id(const EVP_PKEY *pkey) {
  if (pkey == nullptr) return EVP_PKEY_NONE;
  int id = EVP_PKEY_get_id(pkey);
  // A key known just by its provider type has no positive identifier, so its type names are tried
  // next. If none matches, OpenSSL's own value is returned.
  if (id > 0) return id;
  for (const KeyTypeName &type : kKeyTypes) {
    if (EVP_PKEY_is_a(pkey, type.name) == 1) return type.id;
  }
  return id;
}

EVP_PKEY *Mod_d2i_PrivateKey(int type, EVP_PKEY **a, const unsigned char **pp, long length) {
  if (!ReadableInput(pp, length)) return nullptr;
  return d2i_PrivateKey_ex(type, a, pp, length, zyn::mod::LibCtx(), nullptr);
}

EVP_PKEY *Mod_d2i_PublicKey(int type, EVP_PKEY **a, const unsigned char **pp, long length) {
  if (!ReadableInput(pp, length)) return nullptr;
  // For an EC key, *a must already hold the curve, since the encoded public key is a bare point.
  return d2i_PublicKey(type, a, pp, length);
}

// Null gives -1, so that it reads as an encoding error and not as a length.
int Mod_i2d_PrivateKey(const EVP_PKEY *a, unsigned char **pp) { return a == nullptr ? -1 : i2d_PrivateKey(a, pp); }
int Mod_i2d_PublicKey(const EVP_PKEY *a, unsigned char **pp) { return a == nullptr ? -1 : i2d_PublicKey(a, pp); }

EVP_PKEY *Mod_d2i_PUBKEY(EVP_PKEY **a, const unsigned char **in, long len) {
  if (!ReadableInput(in, len)) return nullptr;
  return d2i_PUBKEY_ex(a, in, len, zyn::mod::LibCtx(), nullptr);
}

int Mod_i2d_PUBKEY(const EVP_PKEY *a, unsigned char **out) { return a == nullptr ? -1 : i2d_PUBKEY(a, out); }
