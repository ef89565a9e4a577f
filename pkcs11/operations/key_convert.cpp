/*
 * Moves RSA, DSA, DH and EC keys between token attributes and library key objects. On the way in,
 * ObjectToLibraryKey picks a builder by key type; the builder fills a typed key, through
 * FillComponents or the EC helpers, and wraps it in an EVP_PKEY that holds its own reference. On
 * the way out, the Set functions turn big numbers into bytes and store them as attributes.
 * AttributeBignum and SetAttributeFromBignum are the two ends of that number conversion, and
 * DecodeEcPoint and EncodeEcPoint play the same parts for public points.
 */
#include "operations/key_convert.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "secure.h"

namespace {

using namespace key_slots;

// Carries the context into AttributeBignum's callback and the number out of it, since the lambda
// captures nothing and sees only its void pointer.
struct BignumRead {
  FacadeContext *ctx;
  BIGNUM *bn;
};

// AttributeBytes copies an attribute's value into a wiping buffer.
bool AttributeBytes(ObjectRecord *object, CK_ATTRIBUTE_TYPE type, zyn::SecretBytes *out) {
  return ObjectReadAttribute(
      object, type,
      [](const AttributeRecord *attribute, void *arg) {
        auto *bytes = static_cast<zyn::SecretBytes *>(arg);
        // An empty value is not refused by a test of its own here, so EcKeyWithGroup checks the
        // size itself.
        if (attribute->value == nullptr || !bytes->Resize(attribute->length)) return false;
        memcpy(bytes->data(), attribute->value, attribute->length);
        return true;
      },
      out);
}

// FillComponents converts each attribute into its slot, in order; false at
// the first missing or unconvertible one (the key object frees what was set).
struct Component {
  CK_ATTRIBUTE_TYPE type;
  int slot;
};
bool FillComponents(FacadeContext *ctx, ObjectRecord *object, void *key, const Component *components, size_t count) {
  for (size_t i = 0; i < count; i++) {
    BIGNUM *bn = AttributeBignum(ctx, object, components[i].type);
    if (bn == nullptr) return false;
    // Storing the pointer hands the number to the key, so it must not be freed here as well. The
    // slot's old content is not released, which suits the newly made keys that the callers pass.
    KeyComponent(key, components[i].slot) = bn;
  }
  return true;
}

// The order matters: RsaFromObject takes the first two entries for a public key and all eight for
// a private one. SetRsaPrivateAttributes walks the same table in the other direction.
constexpr Component kRsaComponents[] = {
    {CKA_MODULUS, kRsaN}, {CKA_PUBLIC_EXPONENT, kRsaE}, {CKA_PRIVATE_EXPONENT, kRsaD}, {CKA_PRIME_1, kRsaP},
    {CKA_PRIME_2, kRsaQ}, {CKA_EXPONENT_1, kRsaDmp1},   {CKA_EXPONENT_2, kRsaDmq1},    {CKA_COEFFICIENT, kRsaIqmp},
};

EVP_PKEY *WrapRsa(FacadeContext *ctx, RSA *rsa) {
  EVP_PKEY *pkey = ZYN_EVP_PKEY_new(ctx);
  if (pkey != nullptr && ZYN_EVP_PKEY_set1_RSA(ctx, pkey, rsa) != 1) {
    ZYN_EVP_PKEY_free(ctx, pkey);
    pkey = nullptr;
  }
  // The set1 call took a reference of its own, so dropping this one leaves the RSA key alive
  // inside pkey. After a failure nothing else holds it. Either way rsa is consumed and the caller
  // must not free it.
  ZYN_RSA_free(ctx, rsa);
  return pkey;
}

EVP_PKEY *RsaFromObject(FacadeContext *ctx, ObjectRecord *object, bool is_private) {
  RSA *rsa = ZYN_RSA_new(ctx);
  if (rsa == nullptr) return nullptr;
  // A private key needs the primes, exponents and coefficient too: one stored with only modulus
  // and exponents stops at CKA_PRIME_1 and gives null.
  if (!FillComponents(ctx, object, rsa, kRsaComponents, is_private ? 8 : 2)) {
    ZYN_RSA_free(ctx, rsa);
    return nullptr;
  }
  return WrapRsa(ctx, rsa);
}

EVP_PKEY *DsaFromObject(FacadeContext *ctx, ObjectRecord *object, bool is_private) {
  DSA *dsa = ZYN_DSA_new(ctx);
  if (dsa == nullptr) return nullptr;
  // CKA_VALUE holds the private value in a private object and the public value in a public one, so
  // the class decides the slot and the other slot is not filled.
  const Component components[] = {
      {CKA_PRIME, kDsaP}, {CKA_SUBPRIME, kDsaQ}, {CKA_BASE, kDsaG}, {CKA_VALUE, is_private ? kDsaPrivate : kDsaPublic}};
  EVP_PKEY *pkey = nullptr;
  // A missing component or a failed allocation leaves pkey null; only a failed set1 leaves a
  // wrapper that has to be freed. The DSA reference is dropped on each of these paths.
  if (FillComponents(ctx, object, dsa, components, 4) && (pkey = ZYN_EVP_PKEY_new(ctx)) != nullptr &&
      ZYN_EVP_PKEY_set1_DSA(ctx, pkey, dsa) != 1) {
    ZYN_EVP_PKEY_free(ctx, pkey);
    pkey = nullptr;
  }
  ZYN_DSA_free(ctx, dsa);
  return pkey;
}

EVP_PKEY *DhFromObject(FacadeContext *ctx, ObjectRecord *object, bool is_private) {
  DH *dh = ZYN_DH_new(ctx);
  if (dh == nullptr) return nullptr;
  const Component components[] = {
      {CKA_PRIME, kDhP}, {CKA_BASE, kDhG}, {CKA_VALUE, is_private ? kDhPrivate : kDhPublic}};
  EVP_PKEY *pkey = nullptr;
  if (FillComponents(ctx, object, dh, components, 3)) {
    CK_ULONG bits = 0;
    // CKA_VALUE_BITS is optional: without it the length field stays as ZYN_DH_new left it.
    if (is_private && ObjectGetUlong(object, CKA_VALUE_BITS, &bits)) {
      DhPrivateLength(dh) = static_cast<int32_t>(static_cast<uint32_t>(bits));
    }
    pkey = ZYN_EVP_PKEY_new(ctx);
    if (pkey != nullptr && ZYN_EVP_PKEY_set1_DH(ctx, pkey, dh) != 1) {
      ZYN_EVP_PKEY_free(ctx, pkey);
      pkey = nullptr;
    }
  }
  ZYN_DH_free(ctx, dh);
  return pkey;
}

// EcAddPublic decodes CKA_EC_POINT into the key when present.
bool EcAddPublic(FacadeContext *ctx, ObjectRecord *object, EC_KEY *key) {
  zyn::SecretBytes point;
  if (!AttributeBytes(object, CKA_EC_POINT, &point)) return true;
  // The point goes into the existing key, whose group must already be set because the library
  // needs the curve to decode it. That is why EcFromObject starts with EcKeyWithGroup.
  return DecodeEcPoint(ctx, &key, point.data(), point.size()) != nullptr;
}

// EcAddPrivate sets CKA_VALUE as the private scalar when present.
bool EcAddPrivate(FacadeContext *ctx, ObjectRecord *object, EC_KEY *key) {
  if (ObjectFindAttribute(object, CKA_VALUE) == nullptr) return true;
  BIGNUM *scalar = AttributeBignum(ctx, object, CKA_VALUE);
  if (scalar == nullptr) return true;
  bool ok = ZYN_EC_KEY_set_private_key(ctx, key, scalar) == 1;
  // The library keeps its own copy of the scalar, so this one is freed on success and failure
  // alike, with the clearing call because it is private.
  ZYN_BN_clear_free(ctx, scalar);
  return ok;
}

EVP_PKEY *EcFromObject(FacadeContext *ctx, ObjectRecord *object, bool is_private) {
  EC_KEY *key = EcKeyWithGroup(ctx, object);
  if (key == nullptr) return nullptr;
  EVP_PKEY *pkey = nullptr;
  // Only the half that the class names is added; CKA_EC_POINT on a private object is not read.
  bool filled = is_private ? EcAddPrivate(ctx, object, key) : EcAddPublic(ctx, object, key);
  if (filled && (pkey = ZYN_EVP_PKEY_new(ctx)) != nullptr && ZYN_EVP_PKEY_set1_EC_KEY(ctx, pkey, key) != 1) {
    ZYN_EVP_PKEY_free(ctx, pkey);
    pkey = nullptr;
  }
  ZYN_EC_KEY_free(ctx, key);
  return pkey;
}

// BignumBytes writes a big number big-endian over exactly ceil(bits/8) bytes.
bool BignumBytes(FacadeContext *ctx, const BIGNUM *bn, zyn::SecretBytes *out) {
  int bits = ZYN_BN_num_bits(ctx, bn);
  if (bits < 0) return false;
  // For 521 bits this is (521 + 7) / 8 = 66 bytes. Zero has no bits and gives an empty buffer, so
  // the write below is skipped.
  if (!out->Resize((static_cast<size_t>(bits) + 7) / 8)) return false;
  return out->size() == 0 || ZYN_BN_bn2bin(ctx, bn, out->data()) >= 0;
}

}  // namespace

BIGNUM *AttributeBignum(FacadeContext *ctx, ObjectRecord *object, CK_ATTRIBUTE_TYPE type) {
  BignumRead read{ctx, nullptr};
  ObjectReadAttribute(
      object, type,
      [](const AttributeRecord *attribute, void *arg) {
        auto *r = static_cast<BignumRead *>(arg);
        // The library takes the length as an int, so larger values are refused before the cast
        // could change them. An empty value counts as absent instead of becoming the number zero.
        if (attribute->value == nullptr || attribute->length == 0 || attribute->length > INT_MAX) return false;
        r->bn = ZYN_BN_bin2bn(r->ctx, static_cast<const unsigned char *>(attribute->value),
                              static_cast<int>(attribute->length), nullptr);
        return r->bn != nullptr;
      },
      &read);
  return read.bn;
}

EC_KEY *EcKeyWithGroup(FacadeContext *ctx, ObjectRecord *object) {
  zyn::SecretBytes params;
  if (!AttributeBytes(object, CKA_EC_PARAMS, &params) || params.size() == 0 || params.size() > LONG_MAX) {
    return nullptr;
  }
  const unsigned char *cursor = params.data();
  // The decoder advances the pointer it is given, so it works on cursor and not on the buffer's
  // own pointer.
  EC_GROUP *group = ZYN_d2i_ECPKParameters(ctx, nullptr, &cursor, static_cast<long>(params.size()));
  if (group == nullptr) return nullptr;
  EC_KEY *key = ZYN_EC_KEY_new(ctx);
  if (key != nullptr && ZYN_EC_KEY_set_group(ctx, key, group) != 1) {
    ZYN_EC_KEY_free(ctx, key);
    key = nullptr;
  }
  // Setting the group copies it into the key, so the temporary is freed whether or not that
  // worked.
  ZYN_EC_GROUP_free(ctx, group);
  return key;
}

EVP_PKEY *ObjectToLibraryKey(FacadeContext *ctx, ObjectRecord *object) {
  CK_ULONG object_class = 0, key_type = 0;
  if (ctx == nullptr || object == nullptr) return nullptr;
  if (!ObjectGetUlong(object, CKA_CLASS, &object_class) || !ObjectGetUlong(object, CKA_KEY_TYPE, &key_type)) {
    return nullptr;
  }
  const bool is_private = object_class == CKO_PRIVATE_KEY;
  switch (key_type) {
    case CKK_RSA: return RsaFromObject(ctx, object, is_private);
    case CKK_DSA: return DsaFromObject(ctx, object, is_private);
    case CKK_DH: return DhFromObject(ctx, object, is_private);
    case CKK_EC: return EcFromObject(ctx, object, is_private);
    default: return nullptr;
  }
}

DH *DhParametersFromObject(FacadeContext *ctx, ObjectRecord *object) {
  // An object that has a prime is never sent on to generation: if its base is missing the call
  // fails and the stored prime stays.
  if (ObjectFindAttribute(object, CKA_PRIME) != nullptr) {
    DH *dh = ZYN_DH_new(ctx);
    if (dh == nullptr) return nullptr;
    const Component components[] = {{CKA_PRIME, kDhP}, {CKA_BASE, kDhG}};
    if (!FillComponents(ctx, object, dh, components, 2)) {
      ZYN_DH_free(ctx, dh);
      return nullptr;
    }
    // The subprime is optional, so it is kept out of FillComponents, which would fail without it;
    // a null result just leaves the slot null.
    KeyComponent(dh, kDhQ) = AttributeBignum(ctx, object, CKA_SUBPRIME);
    return dh;
  }
  CK_ULONG prime_bits = 0;
  if (!ObjectGetUlong(object, CKA_PRIME_BITS, &prime_bits)) return nullptr;
  DH *dh = ZYN_DH_generate_parameters(ctx, static_cast<int>(static_cast<uint32_t>(prime_bits)), 5, nullptr, nullptr);
  if (dh == nullptr || KeyComponent(dh, kDhP) == nullptr || KeyComponent(dh, kDhG) == nullptr) return dh;
  // Storing the generated group lets a later call find CKA_PRIME and reuse it instead of
  // generating another.
  SetAttributeFromBignum(ctx, object, CKA_PRIME, KeyComponent(dh, kDhP));
  SetAttributeFromBignum(ctx, object, CKA_BASE, KeyComponent(dh, kDhG));
  SetAttributeFromBignum(ctx, object, CKA_SUBPRIME, KeyComponent(dh, kDhQ));
  return dh;
}

void SetAttributeFromBignum(FacadeContext *ctx, ObjectRecord *object, CK_ATTRIBUTE_TYPE type, const BIGNUM *bn) {
  if (bn == nullptr) return;
  // Private values such as CKA_VALUE take this path too, hence the wiping buffer for every number.
  zyn::SecretBytes bytes;
  if (!BignumBytes(ctx, bn, &bytes)) return;
  SetObjectAttribute(object, type, bytes.data(), bytes.size());
}

int SetRsaPrivateAttributes(FacadeContext *ctx, ObjectRecord *object, RSA *rsa) {
  if (rsa == nullptr) return 0;
  // All slots are checked before the first write, so a key with only its public half leaves the
  // object as it was.
  for (const Component &c : kRsaComponents) {
    if (KeyComponent(rsa, c.slot) == nullptr) return 0;
  }
  for (const Component &c : kRsaComponents) SetAttributeFromBignum(ctx, object, c.type, KeyComponent(rsa, c.slot));
  return 1;
}

int SetDhPrivateAttributes(FacadeContext *ctx, ObjectRecord *object, DH *dh) {
  if (dh == nullptr || KeyComponent(dh, kDhP) == nullptr || KeyComponent(dh, kDhG) == nullptr ||
      KeyComponent(dh, kDhPrivate) == nullptr) {
    return 0;
  }
  SetAttributeFromBignum(ctx, object, CKA_PRIME, KeyComponent(dh, kDhP));
  SetAttributeFromBignum(ctx, object, CKA_BASE, KeyComponent(dh, kDhG));
  SetAttributeFromBignum(ctx, object, CKA_VALUE, KeyComponent(dh, kDhPrivate));
  SetAttributeFromBignum(ctx, object, CKA_SUBPRIME, KeyComponent(dh, kDhQ));
  if (DhPrivateLength(dh) != 0) {
    // The step through uint32_t stops sign extension: a stored -1 widens to 4294967295, not to a
    // 64-bit value with all bits set.
    CK_ULONG bits = static_cast<CK_ULONG>(static_cast<uint32_t>(DhPrivateLength(dh)));
    SetObjectAttribute(object, CKA_VALUE_BITS, &bits, sizeof(bits));
  }
  return 1;
}

CK_RV SetEcPrivateAttributes(FacadeContext *ctx, ObjectRecord *object, const EC_KEY *key) {
  CK_RV rv = CKR_OK;
  const EC_GROUP *group = ZYN_EC_KEY_get0_group(ctx, key);
  // With a null output the call only measures the encoding. A key without a group gets -1 and so
  // reaches the failure branch below.
  int length = group != nullptr ? ZYN_i2d_ECPKParameters(ctx, group, nullptr) : -1;
  zyn::SecretBytes params;
  unsigned char *cursor = nullptr;
  // The second call must write exactly the measured length. It moves cursor past the end, so the
  // attribute is taken from params.data().
  if (length > 0 && params.Resize(static_cast<size_t>(length)) && (cursor = params.data()) != nullptr &&
      ZYN_i2d_ECPKParameters(ctx, group, &cursor) == length) {
    SetObjectAttribute(object, CKA_EC_PARAMS, params.data(), params.size());
  } else {
    rv = CKR_FUNCTION_FAILED;
  }
  const BIGNUM *scalar = ZYN_EC_KEY_get0_private_key(ctx, key);
  if (scalar == nullptr) return CKR_FUNCTION_FAILED;
  SetAttributeFromBignum(ctx, object, CKA_VALUE, scalar);
  return rv;
}

int EncodeEcPoint(FacadeContext *ctx, const EC_KEY *key, unsigned char **out) {
  // An uncompressed point on a 256-bit curve has 65 bytes and gets the header 04 41, 67 bytes in
  // all; on a 521-bit curve it has 133 and gets 04 81 85, 136 in all.
  int point_len = ZYN_i2o_ECPublicKey(ctx, key, nullptr);
  if (point_len <= 0) return point_len;
  // Both header forms hold the length in a single byte, so 255 is the most they can express.
  if (point_len > 255) return -1;
  // A DER OCTET STRING: lengths above 127 take a second length byte (0x81),
  // so the points of 521-bit curves read back in every client.
  const int header_len = point_len > 127 ? 3 : 2;
  const int encoded_len = point_len + header_len;
  if (out == nullptr) return encoded_len;
  bool allocated = false;
  if (*out == nullptr) {
    *out = static_cast<unsigned char *>(calloc(1, static_cast<size_t>(encoded_len)));
    if (*out == nullptr) return -1;
    allocated = true;
  }
  unsigned char *point = *out + header_len;
  // The library writes behind the room left for the header and advances point, so the header is
  // filled in through *out afterwards.
  int written = ZYN_i2o_ECPublicKey(ctx, key, &point);
  if (written != point_len) {
    // Only a buffer allocated here is freed and reset; one passed in stays the caller's.
    if (allocated) {
      free(*out);
      *out = nullptr;
    }
    return written <= 0 ? written : -1;
  }
  (*out)[0] = 0x04;
  // The long form has 0x81 at index 1 and the length at index 2, the short form has the length at
  // index 1; header_len - 1 is right for both.
  if (header_len == 3) (*out)[1] = 0x81;
  (*out)[header_len - 1] = static_cast<unsigned char>(point_len);
  return encoded_len;
}

EC_KEY *DecodeEcPoint(FacadeContext *ctx, EC_KEY **key, const unsigned char *value, size_t length) {
  if (value == nullptr || length == 0 || length > LONG_MAX) return nullptr;
  const unsigned char *point = value;
  size_t point_len = length;
  // The OCTET STRING around the point, with a one-byte length (also the
  // single byte above 127 that earlier objects carry) or a 0x81 length.
  if (length >= 3 && value[0] == 0x04 && value[2] == 0x04 && value[1] == length - 2) {
    // A 67-byte value starting 04 41 04 comes here, as 0x41 is 65, which is 67 - 2. A bare
    // uncompressed point also starts with 0x04, so the first byte alone could not tell the two
    // apart.
    point += 2;
    point_len -= 2;
  } else if (length >= 4 && value[0] == 0x04 && value[1] == 0x81 && value[3] == 0x04 && value[2] == length - 3) {
    // A 136-byte value starting 04 81 85 04 comes here, as 0x85 is 133, which is 136 - 3.
    point += 3;
    point_len -= 3;
  }
  // A value that matched neither form is passed whole, as a bare point.
  return ZYN_o2i_ECPublicKey(ctx, key, &point, static_cast<long>(point_len));
}
