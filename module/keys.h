// The module's own RSA, DSA and DH objects and what the key files share.
//
// Callers read and write the components of these objects directly, as BIGNUM
// pointers at fixed pointer-sized positions (RSA: 3 n, 4 e, 5 d, 6 p, 7 q,
// 8 dmp1, 9 dmq1, 10 iqmp; DSA: 1 p, 2 q, 3 g, 4 public, 5 private; DH: 1 p,
// 2 g, 3 private-value length in bits (32-bit), 4 public, 5 private, 8 q).
// OpenSSL 3's own structs differ, so these objects are never handed to
// OpenSSL's RSA_*, DSA_* or DH_* functions: every operation builds an OpenSSL
// EVP_PKEY from the components (cached, and rebuilt as soon as a component
// changes) and works on that.
#pragma once

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>

#include "module.h"

namespace zyn::keys {

inline constexpr int kMaxComponents = 8;

// KeyState sits behind slot 0 of every RSA, DSA and DH object: the reference
// count and the EVP_PKEY last built from the components, with copies of the
// component values it was built from.
struct KeyState {
  std::atomic<int> references{1};
  std::mutex lock;  // guards the fields below
  EVP_PKEY *pkey = nullptr;
  BIGNUM *built_from[kMaxComponents] = {};
  int32_t built_length = 0;
  bool blinding_off = false;  // recorded by RSA_blinding_off
};

// The components of one object in a fixed order, as read from its slots.
struct ComponentView {
  const BIGNUM *values[kMaxComponents] = {};
  int count = 0;
  int32_t length = 0;  // DH private-value length; 0 for the others
};

// Builds an EVP_PKEY from a component view; null when it cannot.
using PkeyBuilder = EVP_PKEY *(*)(const ComponentView &view);

// Creates a zeroed state with one reference; null when allocation fails.
KeyState *NewKeyState();
// Releases the cached key and the copies, then the state itself.
void FreeKeyState(KeyState *state);

// A new reference to the EVP_PKEY for the view's components: the cached one
// when every component still has the value it was built from, else a fresh
// one that replaces it in the cache. Null when the key cannot be built.
EVP_PKEY *CachedPkey(KeyState *state, const ComponentView &view, PkeyBuilder build);

// A key context of the named type ("RSA", "DSA", "DH", "EC", ...) in the
// module's library context, which no ENGINE of the host program takes over.
EVP_PKEY_CTX *NewPkeyCtxByName(const char *type);

// Imports params into a new EVP_PKEY of the named type from the module's
// library context, or into *target when it is not null (replacing its key).
bool PkeyFromParams(const char *type, int selection, const OSSL_PARAM *params, EVP_PKEY **target);

// Pushes value under name when it is set; true when absent or pushed.
bool PushBn(OSSL_PARAM_BLD *bld, const char *name, const BIGNUM *value);

// Reads the named big-number parameter of pkey into a new BIGNUM; null when
// the key has none.
BIGNUM *GetBn(const EVP_PKEY *pkey, const char *name);

// Stores a copy of value in *slot: copied into the BIGNUM already there (so
// the pointer stays), or into a new one. value null frees the slot.
bool StoreBn(BIGNUM **slot, const BIGNUM *value);

// Frees a component (wiping it) and clears the slot.
void ClearBn(BIGNUM **slot);

// g^x mod p in constant time (a public value from a private one); null on failure.
BIGNUM *ModExpPublic(const BIGNUM *g, const BIGNUM *x, const BIGNUM *p);

// True when pkey is of the named type (any of the names given).
bool PkeyIsA(const EVP_PKEY *pkey, const char *name, const char *other_name = nullptr);

// Bridges the old-style generation callback (stage, count, arg) to an
// EVP_PKEY_CTX; a null callback installs nothing.
struct GenerateCallback {
  ZYN_GenerateCallback fn = nullptr;
  void *arg = nullptr;
  BN_GENCB *gencb = nullptr;  // alternative: an OpenSSL BN_GENCB
  void Install(EVP_PKEY_CTX *ctx);
};

// A context for a key operation on pkey from the module's library context.
EVP_PKEY_CTX *NewPkeyCtx(EVP_PKEY *pkey);

// Owning handles for OpenSSL objects.
template <auto Fn>
struct FreeWith {
  template <class T>
  void operator()(T *p) const {
    Fn(p);
  }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, FreeWith<EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, FreeWith<EVP_PKEY_CTX_free>>;
using BnPtr = std::unique_ptr<BIGNUM, FreeWith<BN_clear_free>>;
using BnCtxPtr = std::unique_ptr<BN_CTX, FreeWith<BN_CTX_free>>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, FreeWith<OSSL_PARAM_BLD_free>>;
using ParamsPtr = std::unique_ptr<OSSL_PARAM, FreeWith<OSSL_PARAM_free>>;

// A BN_CTX on the module's library context.
inline BnCtxPtr NewBnCtx() { return BnCtxPtr(BN_CTX_new_ex(zyn::mod::LibCtx())); }

}  // namespace zyn::keys

// The module's key objects. Slot k is the k-th pointer-sized word.
struct rsa_st {
  zyn::keys::KeyState *state;  // 0
  void *reserved1;             // 1
  void *reserved2;             // 2
  BIGNUM *n;                   // 3
  BIGNUM *e;                   // 4
  BIGNUM *d;                   // 5
  BIGNUM *p;                   // 6
  BIGNUM *q;                   // 7
  BIGNUM *dmp1;                // 8
  BIGNUM *dmq1;                // 9
  BIGNUM *iqmp;                // 10
};

struct dsa_st {
  zyn::keys::KeyState *state;  // 0
  BIGNUM *p;                   // 1
  BIGNUM *q;                   // 2
  BIGNUM *g;                   // 3
  BIGNUM *pub_key;             // 4
  BIGNUM *priv_key;            // 5
};

struct dh_st {
  zyn::keys::KeyState *state;  // 0
  BIGNUM *p;                   // 1
  BIGNUM *g;                   // 2
  int32_t length;              // 3, first 32 bits: private-value length in bits
  int32_t reserved3;
  BIGNUM *pub_key;   // 4
  BIGNUM *priv_key;  // 5
  void *reserved6;   // 6
  void *reserved7;   // 7
  BIGNUM *q;         // 8
};

#define ZYN_KEY_SLOT(type, field, slot) static_assert(offsetof(type, field) == (slot) * sizeof(void *))
ZYN_KEY_SLOT(rsa_st, n, 3);
ZYN_KEY_SLOT(rsa_st, e, 4);
ZYN_KEY_SLOT(rsa_st, d, 5);
ZYN_KEY_SLOT(rsa_st, p, 6);
ZYN_KEY_SLOT(rsa_st, q, 7);
ZYN_KEY_SLOT(rsa_st, dmp1, 8);
ZYN_KEY_SLOT(rsa_st, dmq1, 9);
ZYN_KEY_SLOT(rsa_st, iqmp, 10);
ZYN_KEY_SLOT(dsa_st, p, 1);
ZYN_KEY_SLOT(dsa_st, q, 2);
ZYN_KEY_SLOT(dsa_st, g, 3);
ZYN_KEY_SLOT(dsa_st, pub_key, 4);
ZYN_KEY_SLOT(dsa_st, priv_key, 5);
ZYN_KEY_SLOT(dh_st, p, 1);
ZYN_KEY_SLOT(dh_st, g, 2);
ZYN_KEY_SLOT(dh_st, length, 3);
ZYN_KEY_SLOT(dh_st, pub_key, 4);
ZYN_KEY_SLOT(dh_st, priv_key, 5);
ZYN_KEY_SLOT(dh_st, q, 8);
#undef ZYN_KEY_SLOT

namespace zyn::keys {

// A new reference to the EVP_PKEY of each object type (null when the object
// lacks what its type needs); used across the key files.
EVP_PKEY *RsaPkey(const RSA *rsa);
EVP_PKEY *DsaPkey(const DSA *dsa);
EVP_PKEY *DhPkey(const DH *dh);

// Creates an empty object with one reference; null when allocation fails.
template <class Key>
Key *NewKey() {
  Key *key = new (std::nothrow) Key{};
  if (key == nullptr) return nullptr;
  key->state = NewKeyState();
  if (key->state == nullptr) {
    delete key;
    return nullptr;
  }
  return key;
}

// Drops one reference; true when it was the last (the caller then frees).
inline bool DropReference(KeyState *state) { return state != nullptr && state->references.fetch_sub(1) == 1; }

}  // namespace zyn::keys
