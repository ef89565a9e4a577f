/*
 * Generates secret keys, domain parameters and key pairs. A request begins with the mechanism's
 * row in the slot's table, which supplies size limits and whose type leads to the key type and the
 * generator. Objects are built from the templates first, because the generators read their inputs,
 * such as value length, prime bits or curve, from the object's attributes and store the results
 * there too. Settling and registration follow in that order, so only finished keys get a handle;
 * until then the KeyObject locals release their objects on any early return.
 */
#include "operations/keygen.h"

#include <cstring>

#include "operations/key_convert.h"
#include "operations/key_objects.h"
#include "operations/library_object.h"
#include "token/ec_groups.h"

namespace {

using namespace key_slots;

// Key type of each C_GenerateKey mechanism range.
struct KeyGenRow {
  // Both bounds belong to the range; a single mechanism has first equal to last.
  CK_MECHANISM_TYPE first, last;
  CK_KEY_TYPE key_type;
};
// The ranges do not overlap, so the order of the rows does not matter. 0x133 lies in 0x131 to
// 0x136 and gives CKK_DES3, while its neighbour 0x130 has a row of its own and gives CKK_DES2.
constexpr KeyGenRow kKeyGenRows[] = {
    {0x0, 0x1, CKK_RSA},          {0x3, 0x6, CKK_RSA},       {0x8, 0x8, CKK_RSA},
    {0xE, 0xE, CKK_RSA},          {0x40, 0x47, CKK_RSA},     {0x60, 0x62, CKK_RSA},
    {0x66, 0x66, CKK_RSA},        {0x11, 0x12, CKK_DSA},     {0x2000, 0x2000, CKK_DSA},
    {0x20, 0x21, CKK_DH},         {0x2001, 0x2001, CKK_DH},  {0x2002, 0x2002, CKK_X9_42_DH},
    {0x1040, 0x1041, CKK_EC},     {0x1050, 0x1051, CKK_EC},  {0x100, 0x105, CKK_RC2},
    {0x110, 0x111, CKK_RC4},      {0x120, 0x125, CKK_DES},   {0x151, 0x151, CKK_DES},
    {0x153, 0x153, CKK_DES},      {0x130, 0x130, CKK_DES2},  {0x131, 0x136, CKK_DES3},
    {0x300, 0x305, CKK_CAST},     {0x310, 0x310, CKK_CAST3}, {0x320, 0x320, CKK_CAST128},
    {0x550, 0x555, CKK_CAMELLIA}, {0x1080, 0x1085, CKK_AES}, {0x1090, 0x1091, CKK_BLOWFISH},
};

// Leaves *key_type as it was when no range holds the mechanism.
bool KeyGenKeyType(CK_MECHANISM_TYPE type, CK_KEY_TYPE *key_type) {
  for (const KeyGenRow &row : kKeyGenRows) {
    if (type >= row.first && type <= row.last) {
      *key_type = row.key_type;
      return true;
    }
  }
  return false;
}

// In bytes. SecretKeyLength holds every length to this limit before FillSecretKey writes into a
// buffer of that size.
constexpr size_t kMaxSecretKey = 256;  // the secret key buffer

// A true answer gives the object the kDomain role in GenerateKey, and FillKey then makes numbers
// rather than a secret value.
bool IsParameterGeneration(CK_MECHANISM_TYPE type) {
  return type == CKM_DSA_PARAMETER_GEN || type == CKM_DH_PKCS_PARAMETER_GEN || type == CKM_X9_42_DH_PARAMETER_GEN;
}

// Mechanisms whose keys have one length: the row's maximum key size.
bool HasFixedLength(CK_MECHANISM_TYPE type) {
  // For these a CKA_VALUE_LEN in the template is not consulted when the length is settled.
  return type == CKM_DES_KEY_GEN || type == CKM_DES2_KEY_GEN || type == CKM_DES3_KEY_GEN || type == CKM_CAST_KEY_GEN ||
         type == CKM_CAST3_KEY_GEN || type == CKM_CAST128_KEY_GEN;
}

// Mechanisms that cannot work without a CKA_VALUE_LEN, refused without a template.
bool NeedsTemplate(CK_MECHANISM_TYPE type) {
  // GenerateKey asks this only when the template is null or empty. A template that merely lacks
  // CKA_VALUE_LEN gets past it and is refused in SecretKeyLength.
  return type == CKM_RC2_KEY_GEN || type == CKM_RC4_KEY_GEN || type == CKM_CAMELLIA_KEY_GEN ||
         type == CKM_AES_KEY_GEN || type == CKM_BLOWFISH_KEY_GEN;
}

// Narrower than HasFixedLength: the CAST mechanisms have a fixed length too, but their bytes carry
// no parity.
bool IsDesFamily(CK_MECHANISM_TYPE type) {
  return type == CKM_DES_KEY_GEN || type == CKM_DES2_KEY_GEN || type == CKM_DES3_KEY_GEN;
}

// SecretKeyLength settles the key length in bytes: fixed, or CKA_VALUE_LEN
// within the mechanism's key sizes and the key buffer (AES and Camellia keys
// are 16, 24 or 32 bytes).
CK_RV SecretKeyLength(const MechanismEntry &row, CK_KEY_TYPE key_type, ObjectRecord *object, size_t *length) {
  if (HasFixedLength(row.type)) {
    *length = static_cast<size_t>(row.info.ulMaxKeySize);
    // The length comes from the slot's table here, so it is held to the key buffer as well; a zero
    // would make an empty key.
    return *length == 0 || *length > kMaxSecretKey ? CKR_KEY_SIZE_RANGE : CKR_OK;
  }
  CK_ULONG value_len = 0;
  if (!ObjectGetUlong(object, CKA_VALUE_LEN, &value_len)) return CKR_TEMPLATE_INCONSISTENT;
  // Zero is answered like a missing attribute, ahead of the range test, which would otherwise call
  // it a size error.
  if (value_len == 0) return CKR_TEMPLATE_INCONSISTENT;
  if (value_len > kMaxSecretKey || value_len < row.info.ulMinKeySize || value_len > row.info.ulMaxKeySize) {
    return CKR_KEY_SIZE_RANGE;
  }
  // Being within the row's range is not enough for these two: with limits of 16 and 32, a length
  // of 20 passes the test above and is refused here.
  if ((key_type == CKK_AES || key_type == CKK_CAMELLIA) && value_len != 16 && value_len != 24 && value_len != 32) {
    return CKR_KEY_SIZE_RANGE;
  }
  *length = static_cast<size_t>(value_len);
  return CKR_OK;
}

// FillSecretKey draws the key: DES keys 8 bytes at a time with odd parity,
// others straight from the generator. Any generator failure fails the call.
CK_RV FillSecretKey(FacadeContext *ctx, CK_MECHANISM_TYPE type, size_t length, ObjectRecord *object) {
  zyn::Secret<kMaxSecretKey> key;
  if (IsDesFamily(type)) {
    // A 24-byte key is drawn as three separate blocks, at offsets 0, 8 and 16.
    for (size_t at = 0; at + 8 <= length; at += 8) {
      auto *block = reinterpret_cast<ZYN_DES_cblock *>(key.data() + at);
      if (ZYN_DES_random_key(ctx, block) != 1) return CKR_FUNCTION_FAILED;
      // Parity uses the lowest bit of each byte, so the bits that matter to DES stay as drawn:
      // 0x00 becomes 0x01 and 0x03 becomes 0x02.
      ZYN_DES_set_odd_parity(ctx, block);
    }
  } else if (ZYN_RAND_bytes(ctx, key.data(), static_cast<int>(length)) != 1) {
    return CKR_FUNCTION_FAILED;
  }
  // Reached only when every byte was drawn, so a generator failure stores nothing on the object.
  SetSecretValue(object, key.data(), length);
  return CKR_OK;
}

// PrimeBits reads CKA_PRIME_BITS and checks it against the slot's row for
// the key pairs the parameters are meant for.
CK_RV PrimeBits(const OperationScope &scope, ObjectRecord *object, CK_MECHANISM_TYPE pair_mechanism, int *bits) {
  // The limits come from the key pair mechanism, not from the parameter mechanism that was called;
  // a slot without that pair mechanism cannot make the parameters either.
  const MechanismEntry *row = SlotMechanism(scope, pair_mechanism);
  if (row == nullptr) return CKR_MECHANISM_INVALID;
  CK_ULONG value = 0;
  // A missing CKA_PRIME_BITS leaves value at 0, which the range test refuses wherever the row has
  // a minimum above 0.
  ObjectGetUlong(object, CKA_PRIME_BITS, &value);
  if (value < row->info.ulMinKeySize || value > row->info.ulMaxKeySize) return CKR_ATTRIBUTE_VALUE_INVALID;
  *bits = static_cast<int>(value);
  return CKR_OK;
}

CK_RV GenerateDsaParameters(const OperationScope &scope, ObjectRecord *object) {
  FacadeContext *ctx = scope.ctx();
  int bits = 0;
  if (CK_RV rv = PrimeBits(scope, object, CKM_DSA_KEY_PAIR_GEN, &bits); rv != CKR_OK) return rv;
  unsigned char seed[32];
  StatusRecord status;
  ZYN_GenerateRandomSeed(ctx, &status, sizeof(seed), seed);
  // The library reports its search counter and h through these; neither is kept.
  int counter = 0;
  unsigned long h = 0;
  OwnedDsa dsa(ctx, ZYN_DSA_generate_parameters(ctx, bits, seed, sizeof(seed), &counter, &h, nullptr, nullptr));
  // P, Q and G are all checked before the first is stored, so a failure leaves none of them on the
  // object.
  if (!dsa || KeyComponent(dsa.get(), kDsaP) == nullptr || KeyComponent(dsa.get(), kDsaQ) == nullptr ||
      KeyComponent(dsa.get(), kDsaG) == nullptr) {
    return CKR_FUNCTION_FAILED;
  }
  SetAttributeFromBignum(ctx, object, CKA_PRIME, KeyComponent(dsa.get(), kDsaP));
  SetAttributeFromBignum(ctx, object, CKA_SUBPRIME, KeyComponent(dsa.get(), kDsaQ));
  SetAttributeFromBignum(ctx, object, CKA_BASE, KeyComponent(dsa.get(), kDsaG));
  return CKR_OK;
}

// The parameters come from DhParametersFromObject, which is given the object itself. Success needs
// both a DH structure and a CKA_PRIME on the object; the structure is dropped on return, as the
// attributes are the result.
CK_RV GenerateDhParameters(const OperationScope &scope, ObjectRecord *object) {
  int bits = 0;
  // Settles only whether the requested size is allowed; the number is not handed on.
  if (CK_RV rv = PrimeBits(scope, object, CKM_DH_PKCS_KEY_PAIR_GEN, &bits); rv != CKR_OK) return rv;
  OwnedDh dh(scope.ctx(), DhParametersFromObject(scope.ctx(), object));
  if (!dh || ObjectFindAttribute(object, CKA_PRIME) == nullptr) return CKR_FUNCTION_FAILED;
  return CKR_OK;
}

CK_RV FillKey(const OperationScope &scope, const MechanismEntry &row, CK_KEY_TYPE key_type, ObjectRecord *object) {
  switch (row.type) {
    case CKM_DSA_PARAMETER_GEN: return GenerateDsaParameters(scope, object);
    case CKM_DH_PKCS_PARAMETER_GEN:
    // Both DH forms share one generator, and so the size limits of the PKCS DH key pair mechanism.
    case CKM_X9_42_DH_PARAMETER_GEN: return GenerateDhParameters(scope, object);
    default: break;
  }
  // Parameter generation has returned by now, so the length rules apply to secret keys alone.
  size_t length = 0;
  if (CK_RV rv = SecretKeyLength(row, key_type, object, &length); rv != CKR_OK) return rv;
  return FillSecretKey(scope.ctx(), row.type, length, object);
}

// ---- Key pairs ----

// PublicExponent reads CKA_PUBLIC_EXPONENT as a big-endian number; of a
// longer value the last 8 bytes count.
bool PublicExponent(ObjectRecord *object, unsigned long *e) {
  *e = 0;
  // The lambda captures nothing; the number to fill travels through the void pointer, and the
  // caller sees false if the attribute could not be read.
  return ObjectReadAttribute(
      object, CKA_PUBLIC_EXPONENT,
      [](const AttributeRecord *attribute, void *arg) {
        auto *value = static_cast<unsigned long *>(arg);
        const auto *bytes = static_cast<const unsigned char *>(attribute->value);
        // Each step shifts by one byte and adds the next: 01 00 01 gives 1, then 256, then 65537.
        // An empty value leaves 0.
        for (CK_ULONG i = 0; i < attribute->length; i++) *value = (*value << 8) | bytes[i];
        return true;
      },
      e);
}

CK_RV GenerateRsaPair(const OperationScope &scope, ObjectRecord *pub, ObjectRecord *priv) {
  FacadeContext *ctx = scope.ctx();
  CK_ULONG bits = 0;
  ObjectGetUlong(pub, CKA_MODULUS_BITS, &bits);
  const MechanismEntry *row = SlotMechanism(scope, CKM_RSA_PKCS_KEY_PAIR_GEN);
  unsigned long e = 0;
  if (!PublicExponent(pub, &e)) return CKR_TEMPLATE_INCONSISTENT;
  if (row == nullptr) return CKR_MECHANISM_INVALID;
  // The size is checked before it is cast to int for the library.
  if (bits < row->info.ulMinKeySize || bits > row->info.ulMaxKeySize) return CKR_ATTRIBUTE_VALUE_INVALID;
  OwnedRsa rsa(ctx, ZYN_RSA_generate_key(ctx, static_cast<int>(bits), e, nullptr, nullptr));
  if (!rsa || KeyComponent(rsa.get(), kRsaN) == nullptr || KeyComponent(rsa.get(), kRsaE) == nullptr) {
    return CKR_FUNCTION_FAILED;
  }
  // The private object is filled first; if that fails, the public one has not been changed.
  if (SetRsaPrivateAttributes(ctx, priv, rsa.get()) != 1) return CKR_FUNCTION_FAILED;
  SetAttributeFromBignum(ctx, pub, CKA_MODULUS, KeyComponent(rsa.get(), kRsaN));
  // The exponent and the bit count are written back from the finished key, so the public object
  // tells what the key has, not what the template asked for.
  SetAttributeFromBignum(ctx, pub, CKA_PUBLIC_EXPONENT, KeyComponent(rsa.get(), kRsaE));
  SetUlongAttribute(pub, CKA_MODULUS_BITS, static_cast<CK_ULONG>(ZYN_BN_num_bits(ctx, KeyComponent(rsa.get(), kRsaN))));
  return CKR_OK;
}

CK_RV GenerateDsaPair(const OperationScope &scope, ObjectRecord *pub, ObjectRecord *priv) {
  FacadeContext *ctx = scope.ctx();
  OwnedDsa dsa(ctx, ZYN_DSA_new(ctx));
  if (!dsa) return CKR_FUNCTION_FAILED;
  constexpr struct {
    CK_ATTRIBUTE_TYPE type;
    int slot;
  } kParts[] = {{CKA_PRIME, kDsaP}, {CKA_SUBPRIME, kDsaQ}, {CKA_BASE, kDsaG}};
  for (const auto &part : kParts) {
    // KeyComponent gives the slot itself, so the assignment hands the number to the DSA structure,
    // which frees it on every return.
    KeyComponent(dsa.get(), part.slot) = AttributeBignum(ctx, pub, part.type);
    if (KeyComponent(dsa.get(), part.slot) == nullptr) return CKR_TEMPLATE_INCONSISTENT;
  }
  // P, Q and G came from the caller's template, so a failure here is put down to the template.
  if (ZYN_DSA_generate_key(ctx, dsa.get()) != 1) return CKR_TEMPLATE_INCONSISTENT;
  if (KeyComponent(dsa.get(), kDsaPublic) == nullptr || KeyComponent(dsa.get(), kDsaPrivate) == nullptr) {
    return CKR_FUNCTION_FAILED;
  }
  // The private object gets the same domain parameters as the public one; any the private template
  // gave are replaced.
  for (const auto &part : kParts) {
    SetAttributeFromBignum(ctx, pub, part.type, KeyComponent(dsa.get(), part.slot));
    SetAttributeFromBignum(ctx, priv, part.type, KeyComponent(dsa.get(), part.slot));
  }
  SetAttributeFromBignum(ctx, pub, CKA_VALUE, KeyComponent(dsa.get(), kDsaPublic));
  SetAttributeFromBignum(ctx, priv, CKA_VALUE, KeyComponent(dsa.get(), kDsaPrivate));
  return CKR_OK;
}

CK_RV GenerateDhPair(const OperationScope &scope, ObjectRecord *pub, ObjectRecord *priv) {
  FacadeContext *ctx = scope.ctx();
  OwnedDh dh(ctx, DhParametersFromObject(ctx, pub));
  if (!dh) return CKR_TEMPLATE_INCONSISTENT;
  CK_ULONG value_bits = 0;
  // Has to be set before generation to have an effect. Without CKA_VALUE_BITS the private length
  // stays as DhParametersFromObject left it.
  if (ObjectGetUlong(priv, CKA_VALUE_BITS, &value_bits)) DhPrivateLength(dh.get()) = static_cast<int32_t>(value_bits);
  if (ZYN_DH_generate_key(ctx, dh.get()) != 1 || KeyComponent(dh.get(), kDhP) == nullptr ||
      KeyComponent(dh.get(), kDhG) == nullptr || KeyComponent(dh.get(), kDhPublic) == nullptr) {
    return CKR_FUNCTION_FAILED;
  }
  // The private object is filled from the same structure, so both halves share P and G; the public
  // attributes follow only if this worked.
  if (SetDhPrivateAttributes(ctx, priv, dh.get()) != 1) return CKR_FUNCTION_FAILED;
  SetAttributeFromBignum(ctx, pub, CKA_PRIME, KeyComponent(dh.get(), kDhP));
  SetAttributeFromBignum(ctx, pub, CKA_BASE, KeyComponent(dh.get(), kDhG));
  SetAttributeFromBignum(ctx, pub, CKA_VALUE, KeyComponent(dh.get(), kDhPublic));
  SetAttributeFromBignum(ctx, pub, CKA_SUBPRIME, KeyComponent(dh.get(), kDhQ));
  return CKR_OK;
}

// SetEcPublicAttributes stores the encoded public point and the library's
// own encoding of the curve.
CK_RV SetEcPublicAttributes(FacadeContext *ctx, ObjectRecord *pub, const EC_KEY *key) {
  unsigned char *point = nullptr;
  int point_len = EncodeEcPoint(ctx, key, &point);
  if (point_len <= 0) return CKR_FUNCTION_FAILED;
  SetObjectAttribute(pub, CKA_EC_POINT, point, static_cast<CK_ULONG>(point_len));
  // EncodeEcPoint hands over a buffer that this function owns, so it is released as soon as the
  // attribute is set.
  free(point);
  const EC_GROUP *group = ZYN_EC_KEY_get0_group(ctx, key);
  // The same two steps as for other DER output: measure with a null pointer, then write through a
  // cursor that the encoder moves, and insist on the same length.
  int params_len = ZYN_i2d_ECPKParameters(ctx, group, nullptr);
  zyn::SecretBytes params;
  if (params_len <= 0 || !params.Resize(static_cast<size_t>(params_len))) return CKR_FUNCTION_FAILED;
  unsigned char *cursor = params.data();
  if (ZYN_i2d_ECPKParameters(ctx, group, &cursor) != params_len) return CKR_FUNCTION_FAILED;
  SetObjectAttribute(pub, CKA_EC_PARAMS, params.data(), params.size());
  return CKR_OK;
}

// EcKeyOnSlotCurve makes an EC key on the curve of CKA_EC_PARAMS, through
// the slot's decoded curves where it can.
EC_KEY *EcKeyOnSlotCurve(const OperationScope &scope, ObjectRecord *pub) {
  FacadeContext *ctx = scope.ctx();
  // Carries the slot into the callback below and the curve found back out, through the single void
  // pointer.
  struct Read {
    SlotRecord *slot;
    const EC_GROUP *group;
  } read{&scope.slot(), nullptr};
  ObjectReadAttribute(
      pub, CKA_EC_PARAMS,
      [](const AttributeRecord *attribute, void *arg) {
        auto *r = static_cast<Read *>(arg);
        r->group = SlotEcGroup(*r->slot, static_cast<const unsigned char *>(attribute->value), attribute->length);
        return true;
      },
      &read);
  // No curve from the slot, for whatever reason, is not yet a failure: the key is then built from
  // the object's own CKA_EC_PARAMS.
  if (read.group == nullptr) return EcKeyWithGroup(ctx, pub);
  EC_KEY *key = ZYN_EC_KEY_new(ctx);
  // Setting the group gives the key its own copy, so the slot's curve stays with the slot when the
  // key is freed.
  if (key != nullptr && ZYN_EC_KEY_set_group(ctx, key, read.group) != 1) {
    // The caller would own a returned key, so one without a curve is freed here and null is
    // answered instead.
    ZYN_EC_KEY_free(ctx, key);
    key = nullptr;
  }
  return key;
}

CK_RV GenerateEcPair(const OperationScope &scope, ObjectRecord *pub, ObjectRecord *priv) {
  FacadeContext *ctx = scope.ctx();
  // Tested on its own so that a missing curve is answered as a template fault; a failure to build
  // or generate the key is CKR_FUNCTION_FAILED.
  if (ObjectFindAttribute(pub, CKA_EC_PARAMS) == nullptr) return CKR_TEMPLATE_INCONSISTENT;
  OwnedEcKey key(ctx, EcKeyOnSlotCurve(scope, pub));
  if (!key || ZYN_EC_KEY_generate_key(ctx, key.get()) != 1) return CKR_FUNCTION_FAILED;
  if (CK_RV rv = SetEcPublicAttributes(ctx, pub, key.get()); rv != CKR_OK) return rv;
  return SetEcPrivateAttributes(ctx, priv, key.get()) == CKR_OK ? CKR_OK : CKR_FUNCTION_FAILED;
}

// The generator takes the public object first and the private one second, both already built from
// their templates; it reads its inputs from them and stores the new key in them.
struct PairRow {
  CK_MECHANISM_TYPE mechanism;
  CK_KEY_TYPE key_type;
  CK_RV (*generate)(const OperationScope &, ObjectRecord *, ObjectRecord *);
};
constexpr PairRow kPairRows[] = {
    {CKM_RSA_PKCS_KEY_PAIR_GEN, CKK_RSA, GenerateRsaPair},
    {CKM_DSA_KEY_PAIR_GEN, CKK_DSA, GenerateDsaPair},
    {CKM_DH_PKCS_KEY_PAIR_GEN, CKK_DH, GenerateDhPair},
    {CKM_EC_KEY_PAIR_GEN, CKK_EC, GenerateEcPair},
};

// The answer points into the constant table, so nothing is to be freed; null means the mechanism
// makes no key pairs.
const PairRow *FindPairRow(CK_MECHANISM_TYPE type) {
  for (const PairRow &row : kPairRows) {
    if (row.mechanism == type) return &row;
  }
  return nullptr;
}

// The template of a call without one: only the key type.
struct KeyTypeTemplate {
  // entry points at the key_type of this same object, so a copy would still point at the original.
  // The object has to outlive each use of entry.
  explicit KeyTypeTemplate(CK_KEY_TYPE type) : key_type(type), entry{CKA_KEY_TYPE, &key_type, sizeof(key_type)} {}
  CK_KEY_TYPE key_type;
  CK_ATTRIBUTE entry;
};

CK_RV NewKey(const OperationScope &scope, const CK_ATTRIBUTE *templ, CK_ULONG count, CK_KEY_TYPE key_type, KeyRole role,
             KeyObject *out) {
  const ObjectContext ctx = scope.Objects();
  // Declared outside the if, because templ may point into it until the call below returns.
  KeyTypeTemplate fallback(key_type);
  // Either sign of a missing template is enough: a null pointer with a count of 3 also becomes the
  // one-entry template.
  if (templ == nullptr || count == 0) {
    templ = &fallback.entry;
    count = 1;
  }
  return NewKeyObjectFromTemplate(&ctx, templ, count, key_type, role, out->out());
}

}  // namespace

// Null when the slot does not offer the mechanism. WrapKey and UnwrapKey use this lookup as well,
// so the slot's table governs both generation and wrapping.
const MechanismEntry *SlotMechanism(const OperationScope &scope, CK_MECHANISM_TYPE type) {
  const SlotRecord &slot = scope.slot();
  return MechanismFind(slot.mechanismTable, slot.mechanismCount, type);
}

CK_RV GenerateKey(const OperationScope &scope, const CK_MECHANISM *mechanism, const CK_ATTRIBUTE *templ, CK_ULONG count,
                  CK_OBJECT_HANDLE_PTR out) {
  *out = CK_INVALID_HANDLE;
  const MechanismEntry *row = mechanism != nullptr ? SlotMechanism(scope, mechanism->mechanism) : nullptr;
  CK_KEY_TYPE key_type = 0;
  // Two conditions share this answer: the slot must offer the mechanism, and a key type must be
  // known for it.
  if (row == nullptr || !KeyGenKeyType(row->type, &key_type)) return CKR_MECHANISM_INVALID;
  if ((templ == nullptr || count == 0) && NeedsTemplate(row->type)) return CKR_TEMPLATE_INCONSISTENT;
  const KeyRole role = IsParameterGeneration(row->type) ? KeyRole::kDomain : KeyRole::kSecret;
  KeyObject key;
  if (CK_RV rv = NewKey(scope, templ, count, key_type, role, &key); rv != CKR_OK) return rv;
  // The order is fixed: filling reads what the template put on the object, and settling completes
  // an object that already has its value.
  if (CK_RV rv = FillKey(scope, *row, key_type, key.get()); rv != CKR_OK) return rv;
  if (CK_RV rv = SettleGeneratedKey(key.get(), row->type); rv != CKR_OK) return rv;
  KeyObject *objects[] = {&key};
  return RegisterKeys(scope, objects, out, 1);
}

CK_RV GenerateKeyPair(const OperationScope &scope, const CK_MECHANISM *mechanism, const CK_ATTRIBUTE *pub_templ,
                      CK_ULONG pub_count, const CK_ATTRIBUTE *priv_templ, CK_ULONG priv_count,
                      CK_OBJECT_HANDLE_PTR pub_out, CK_OBJECT_HANDLE_PTR priv_out) {
  *pub_out = *priv_out = CK_INVALID_HANDLE;
  const MechanismEntry *row = mechanism != nullptr ? SlotMechanism(scope, mechanism->mechanism) : nullptr;
  if (row == nullptr) return CKR_MECHANISM_INVALID;
  const PairRow *pair = FindPairRow(row->type);
  // A mechanism the slot offers but that makes no key pairs is answered as a template fault,
  // unlike one the slot does not know.
  if (pair == nullptr) return CKR_TEMPLATE_INCONSISTENT;
  KeyObject pub, priv;
  if (CK_RV rv = NewKey(scope, pub_templ, pub_count, pair->key_type, KeyRole::kPublic, &pub); rv != CKR_OK) return rv;
  if (CK_RV rv = NewKey(scope, priv_templ, priv_count, pair->key_type, KeyRole::kPrivate, &priv); rv != CKR_OK) {
    return rv;
  }
  // DSA, DH and EC generation store their own numbers, so a value brought by either template is
  // refused before the generator runs.
  if (ObjectFindAttribute(pub.get(), CKA_VALUE) != nullptr || ObjectFindAttribute(priv.get(), CKA_VALUE) != nullptr) {
    return CKR_TEMPLATE_INCONSISTENT;
  }
  if (CK_RV rv = pair->generate(scope, pub.get(), priv.get()); rv != CKR_OK) return rv;
  if (CK_RV rv = SettleGeneratedKey(pub.get(), row->type); rv != CKR_OK) return rv;
  if (CK_RV rv = SettleGeneratedKey(priv.get(), row->type); rv != CKR_OK) return rv;
  // Both halves go into one registration, so the caller gets either two handles or none.
  KeyObject *objects[] = {&pub, &priv};
  // Starts as zeros, so copying both handles out after a failed registration still answers
  // CK_INVALID_HANDLE.
  CK_OBJECT_HANDLE handles[2] = {};
  CK_RV rv = RegisterKeys(scope, objects, handles, 2);
  *pub_out = handles[0];
  *priv_out = handles[1];
  return rv;
}
