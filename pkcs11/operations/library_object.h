// LibraryObject owns one library object (RSA, DSA, DH, EC key, EVP_PKEY...)
// and frees it through the slot's FacadeContext when the scope ends.
#pragma once

#include "pylzyns.h"

template <typename T, void (*Free)(FacadeContext *, T *)>
class LibraryObject {
 public:
  LibraryObject(FacadeContext *ctx, T *object) : ctx_(ctx), object_(object) {}
  ~LibraryObject() {
    if (object_ != nullptr) Free(ctx_, object_);
  }
  LibraryObject(const LibraryObject &) = delete;
  LibraryObject &operator=(const LibraryObject &) = delete;
  T *get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  FacadeContext *ctx_;
  T *object_;
};

using OwnedRsa = LibraryObject<RSA, ZYN_RSA_free>;
using OwnedDsa = LibraryObject<DSA, ZYN_DSA_free>;
using OwnedDh = LibraryObject<DH, ZYN_DH_free>;
using OwnedEcKey = LibraryObject<EC_KEY, ZYN_EC_KEY_free>;
using OwnedPkey = LibraryObject<EVP_PKEY, ZYN_EVP_PKEY_free>;
using OwnedPkcs8 = LibraryObject<PKCS8_PRIV_KEY_INFO, ZYN_PKCS8_PRIV_KEY_INFO_free>;
using OwnedBignum = LibraryObject<BIGNUM, ZYN_BN_clear_free>;
