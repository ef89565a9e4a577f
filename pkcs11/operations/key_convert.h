// Conversion between the token's key objects and the library's key objects,
// in both directions, through the slot's FacadeContext.
//
// Big integers in attributes are unsigned big-endian byte strings without
// leading zero bytes. RSA, DSA and DH components are reached as big-number
// pointers at fixed pointer-sized positions of the module's key objects; EC
// keys are the library's own. Every temporary buffer that held key material
// is wiped before it is freed; a conversion never returns a partly built key.
#pragma once

#include "objects/records.h"
#include "pylzyns.h"

// Component positions of the module's key objects (pointer-sized slots).
namespace key_slots {
constexpr int kRsaN = 3, kRsaE = 4, kRsaD = 5, kRsaP = 6, kRsaQ = 7, kRsaDmp1 = 8, kRsaDmq1 = 9, kRsaIqmp = 10;
constexpr int kDsaP = 1, kDsaQ = 2, kDsaG = 3, kDsaPublic = 4, kDsaPrivate = 5;
constexpr int kDhP = 1, kDhG = 2, kDhLength = 3, kDhPublic = 4, kDhPrivate = 5, kDhQ = 8;
}  // namespace key_slots

// KeyComponent is the big number at a slot of an RSA, DSA or DH object.
inline BIGNUM *&KeyComponent(void *key, int slot) { return reinterpret_cast<BIGNUM **>(key)[slot]; }
// DhPrivateLength is the 32-bit private-value length in bits of a DH object.
inline int32_t &DhPrivateLength(DH *dh) {
  return *reinterpret_cast<int32_t *>(reinterpret_cast<void **>(dh) + key_slots::kDhLength);
}

// AttributeBignum converts an attribute's value into a new big number, read
// under the object's attribute lock; null when absent, empty or unconvertible.
BIGNUM *AttributeBignum(FacadeContext *ctx, ObjectRecord *object, CK_ATTRIBUTE_TYPE type);

// EcKeyWithGroup makes an EC key on the curve of CKA_EC_PARAMS (a named
// curve's OID or explicit parameters); null when they are missing or
// undecodable.
EC_KEY *EcKeyWithGroup(FacadeContext *ctx, ObjectRecord *object);

// ObjectToLibraryKey builds a library key from an RSA, DSA, DH or EC key
// object (private when CKA_CLASS is CKO_PRIVATE_KEY, else public); null when
// a required attribute is missing or does not convert, or for other key types.
// The caller frees the key with ZYN_EVP_PKEY_free.
EVP_PKEY *ObjectToLibraryKey(FacadeContext *ctx, ObjectRecord *object);

// DhParametersFromObject makes a DH object from CKA_PRIME, CKA_BASE and
// CKA_SUBPRIME, or generates parameters (generator 5) of CKA_PRIME_BITS bits
// and stores them on the object. Null when neither is possible.
DH *DhParametersFromObject(FacadeContext *ctx, ObjectRecord *object);

// SetAttributeFromBignum sets the attribute to the big number's bytes; does
// nothing when bn is null.
void SetAttributeFromBignum(FacadeContext *ctx, ObjectRecord *object, CK_ATTRIBUTE_TYPE type, const BIGNUM *bn);

// SetRsaPrivateAttributes sets the eight RSA attributes from the key's
// components: 1 done, 0 when a component is missing (nothing set then).
int SetRsaPrivateAttributes(FacadeContext *ctx, ObjectRecord *object, RSA *rsa);

// SetDhPrivateAttributes sets CKA_PRIME, CKA_BASE, CKA_VALUE (private value),
// CKA_SUBPRIME when q is present and CKA_VALUE_BITS when the private-value
// length is set: 1 done, 0 when p, g or the private value is missing.
int SetDhPrivateAttributes(FacadeContext *ctx, ObjectRecord *object, DH *dh);

// SetEcPrivateAttributes sets CKA_EC_PARAMS and CKA_VALUE (the private
// scalar): 0 done, CKR_FUNCTION_FAILED when the group cannot be encoded
// (CKA_VALUE is still set) or the key has no private scalar.
CK_RV SetEcPrivateAttributes(FacadeContext *ctx, ObjectRecord *object, const EC_KEY *key);

// EncodeEcPoint writes the CKA_EC_POINT form of the key's public point, a
// DER OCTET STRING: 0x04, the point length L (0x81 L when L is above 127),
// then the L-byte point. Returns the encoded length, or the library's result
// (<= 0) on failure. out null: only the length; *out null: a zeroed buffer of
// that length is allocated with malloc into *out.
int EncodeEcPoint(FacadeContext *ctx, const EC_KEY *key, unsigned char **out);

// DecodeEcPoint sets the key's public point from a CKA_EC_POINT value in the
// form above or from a bare point; returns ZYN_o2i_ECPublicKey's result.
EC_KEY *DecodeEcPoint(FacadeContext *ctx, EC_KEY **key, const unsigned char *value, size_t length);
