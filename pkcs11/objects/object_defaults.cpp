#include "objects/object_defaults.h"

#include "objects/attribute_rules.h"
#include "objects/templates.h"

namespace {

// What an attribute the maker did not give becomes.
enum class Fill {
  kRequired,  // nothing: the maker must give it (CKR_TEMPLATE_INCOMPLETE)
  kFalse,
  kTrue,
  kEmpty,             // present with a zero-length value
  kZero,              // CK_ULONG 0
  kByteLength,        // CK_ULONG: the byte length of the source attribute
  kBitLength,         // CK_ULONG: the bit length of the source, a big-endian integer
  kStoredTrue,        // TRUE for an object read from a keystore (CKA_TOKEN)
  kLocal,             // TRUE when the token generated the key
  kAlwaysSensitive,   // generated: CKA_SENSITIVE; else FALSE
  kNeverExtractable,  // generated: the opposite of CKA_EXTRACTABLE; else FALSE
  kKeyGenMechanism,   // generated: the mechanism; else CK_UNAVAILABLE_INFORMATION
};

constexpr uint32_t Of(CK_OBJECT_CLASS cls) { return 1u << cls; }
constexpr uint32_t kData = Of(CKO_DATA), kCert = Of(CKO_CERTIFICATE), kPublic = Of(CKO_PUBLIC_KEY),
                   kPrivate = Of(CKO_PRIVATE_KEY), kSecret = Of(CKO_SECRET_KEY);
constexpr uint32_t kAny = ~0u;

// One row per attribute and the classes it applies to; for an attribute the
// first row whose classes hold the object's class counts. Attributes of a
// template without a row here (CKA_CHECK_VALUE, the attribute arrays, the
// allowed mechanisms) have no default and stay absent until given.
struct CompletionRow {
  uint32_t classes;
  CK_ATTRIBUTE_TYPE type;
  Fill fill;
  CK_ATTRIBUTE_TYPE source = 0;  // kByteLength, kBitLength: the attribute measured
};
constexpr CompletionRow kCompletion[] = {
    // Storage objects.
    {kAny, CKA_TOKEN, Fill::kStoredTrue},
    {kPrivate | kSecret, CKA_PRIVATE, Fill::kTrue},
    {kAny, CKA_PRIVATE, Fill::kFalse},
    {kAny, CKA_MODIFIABLE, Fill::kTrue},
    {kAny, CKA_LABEL, Fill::kEmpty},
    // Data objects.
    {kData, CKA_APPLICATION, Fill::kEmpty},
    {kData, CKA_OBJECT_ID, Fill::kEmpty},
    {kData, CKA_VALUE, Fill::kEmpty},
    // Certificates.
    {kCert, CKA_CERTIFICATE_TYPE, Fill::kRequired},
    {kCert, CKA_SUBJECT, Fill::kRequired},
    {kCert, CKA_OWNER, Fill::kRequired},
    {kCert, CKA_CERTIFICATE_CATEGORY, Fill::kZero},
    {kAny, CKA_ISSUER, Fill::kEmpty},
    {kAny, CKA_SERIAL_NUMBER, Fill::kEmpty},
    {kAny, CKA_AC_ISSUER, Fill::kEmpty},
    {kAny, CKA_ATTR_TYPES, Fill::kEmpty},
    {kAny, CKA_HASH_OF_SUBJECT_PUBLIC_KEY, Fill::kEmpty},
    {kAny, CKA_HASH_OF_ISSUER_PUBLIC_KEY, Fill::kEmpty},
    // Keys and domain parameters.
    {kAny, CKA_ID, Fill::kEmpty},
    {kAny, CKA_SUBJECT, Fill::kEmpty},
    {kAny, CKA_START_DATE, Fill::kEmpty},
    {kAny, CKA_END_DATE, Fill::kEmpty},
    {kAny, CKA_DERIVE, Fill::kFalse},
    {kAny, CKA_LOCAL, Fill::kLocal},
    {kAny, CKA_KEY_GEN_MECHANISM, Fill::kKeyGenMechanism},
    {kAny, CKA_ENCRYPT, Fill::kTrue},
    {kAny, CKA_DECRYPT, Fill::kTrue},
    {kAny, CKA_SIGN, Fill::kTrue},
    {kAny, CKA_SIGN_RECOVER, Fill::kTrue},
    {kAny, CKA_VERIFY, Fill::kTrue},
    {kAny, CKA_VERIFY_RECOVER, Fill::kTrue},
    {kAny, CKA_WRAP, Fill::kTrue},
    {kAny, CKA_UNWRAP, Fill::kTrue},
    {kAny, CKA_TRUSTED, Fill::kFalse},
    {kAny, CKA_SENSITIVE, Fill::kFalse},
    {kAny, CKA_EXTRACTABLE, Fill::kTrue},
    {kAny, CKA_ALWAYS_SENSITIVE, Fill::kAlwaysSensitive},
    {kAny, CKA_NEVER_EXTRACTABLE, Fill::kNeverExtractable},
    {kAny, CKA_WRAP_WITH_TRUSTED, Fill::kFalse},
    {kAny, CKA_ALWAYS_AUTHENTICATE, Fill::kFalse},
    {kAny, CKA_SECONDARY_AUTH, Fill::kFalse},
    {kAny, CKA_AUTH_PIN_FLAGS, Fill::kZero},
    // Key material.
    {kPublic | kPrivate, CKA_MODULUS, Fill::kRequired},
    {kPublic, CKA_PUBLIC_EXPONENT, Fill::kRequired},
    {kPrivate, CKA_PRIVATE_EXPONENT, Fill::kRequired},
    {kPublic, CKA_MODULUS_BITS, Fill::kBitLength, CKA_MODULUS},
    {kAny, CKA_PRIME, Fill::kRequired},
    {kAny, CKA_SUBPRIME, Fill::kRequired},
    {kAny, CKA_BASE, Fill::kRequired},
    {kAny, CKA_PRIME_BITS, Fill::kBitLength, CKA_PRIME},
    {kAny, CKA_SUBPRIME_BITS, Fill::kBitLength, CKA_SUBPRIME},
    {kPublic | kPrivate, CKA_EC_PARAMS, Fill::kRequired},
    {kPublic, CKA_EC_POINT, Fill::kRequired},
    {kAny, CKA_VALUE, Fill::kRequired},
    {kAny, CKA_VALUE_LEN, Fill::kByteLength, CKA_VALUE},
    {kAny, CKA_VALUE_BITS, Fill::kBitLength, CKA_VALUE},
};

const CompletionRow *CompletionFor(CK_OBJECT_CLASS cls, CK_ATTRIBUTE_TYPE type) {
  const uint32_t class_bit = cls < 32 ? Of(cls) : 0;
  for (const CompletionRow &row : kCompletion) {
    if (row.type == type && (row.classes & class_bit) != 0) return &row;
  }
  return nullptr;
}

// The length of an attribute's value in bytes (kByteLength) or, as an
// unsigned big-endian integer without its leading zero bytes, in bits.
bool MeasureSource(ObjectRecord *object, CK_ATTRIBUTE_TYPE source, bool bits, CK_ULONG *out) {
  struct Measure {
    bool bits;
    CK_ULONG result;
  } m{bits, 0};
  bool found = ObjectReadAttribute(
      object, source,
      [](const AttributeRecord *attribute, void *arg) {
        auto *measure = static_cast<Measure *>(arg);
        const auto *bytes = static_cast<const CK_BYTE *>(attribute->value);
        CK_ULONG length = bytes == nullptr ? 0 : attribute->length;
        if (!measure->bits) {
          measure->result = length;
          return true;
        }
        CK_ULONG skip = 0;
        while (skip < length && bytes[skip] == 0) skip++;
        if (skip == length) return true;
        CK_ULONG top_bits = 0;
        for (CK_BYTE top = bytes[skip]; top != 0; top >>= 1) top_bits++;
        measure->result = (length - skip - 1) * 8 + top_bits;
        return true;
      },
      &m);
  *out = m.result;
  return found;
}

// Adds the default of one attribute; false when memory fails. A value that
// has no source to measure is left out.
bool AddDefault(ObjectRecord *object, const CompletionRow &row, ObjectOrigin origin, CK_MECHANISM_TYPE mechanism) {
  const bool generated = origin == ObjectOrigin::kGenerated;
  CK_BBOOL flag = CK_FALSE;
  CK_ULONG number = 0;
  switch (row.fill) {
    case Fill::kRequired: return true;
    case Fill::kEmpty: return ObjectAppendAttribute(object, row.type, nullptr, 0);
    case Fill::kFalse: break;
    case Fill::kTrue: flag = CK_TRUE; break;
    case Fill::kStoredTrue: flag = origin == ObjectOrigin::kStored ? CK_TRUE : CK_FALSE; break;
    case Fill::kLocal: flag = generated ? CK_TRUE : CK_FALSE; break;
    case Fill::kAlwaysSensitive: flag = generated && ObjectIsTrue(object, CKA_SENSITIVE, true); break;
    case Fill::kNeverExtractable: {
      CK_BBOOL extractable = CK_TRUE;
      flag = generated && ObjectGetBool(object, CKA_EXTRACTABLE, &extractable) && extractable == 0;
      break;
    }
    case Fill::kZero: return ObjectAppendAttribute(object, row.type, &number, sizeof(number));
    case Fill::kKeyGenMechanism:
      number = generated ? mechanism : CK_UNAVAILABLE_INFORMATION;
      return ObjectAppendAttribute(object, row.type, &number, sizeof(number));
    case Fill::kByteLength:
    case Fill::kBitLength:
      if (!MeasureSource(object, row.source, row.fill == Fill::kBitLength, &number)) return true;
      return ObjectAppendAttribute(object, row.type, &number, sizeof(number));
  }
  return ObjectAppendAttribute(object, row.type, &flag, 1);
}

// An attribute counts as given when the object holds it with a value.
bool Holds(ObjectRecord *object, CK_ATTRIBUTE_TYPE type) {
  AttributeRecord *attribute = ObjectFindAttribute(object, type);
  return attribute != nullptr && attribute->length != 0;
}

}  // namespace

CK_RV CompleteObject(ObjectRecord *object, ObjectOrigin origin, CK_MECHANISM_TYPE key_gen_mechanism) {
  const ExpandedTemplate *table = TemplateAt(ObjectTemplateIndex(object));
  CK_ULONG cls = 0;
  if (table == nullptr || !ObjectGetUlong(object, CKA_CLASS, &cls)) return CKR_OK;
  // Required attributes first: an incomplete object gets no defaults.
  for (uint32_t r = 0; origin != ObjectOrigin::kStored && r < table->count; ++r) {
    const CompletionRow *row = CompletionFor(cls, table->rows[r].type);
    if (row != nullptr && row->fill == Fill::kRequired && !Holds(object, row->type)) return CKR_TEMPLATE_INCOMPLETE;
  }
  for (uint32_t r = 0; r < table->count; ++r) {
    const CompletionRow *row = CompletionFor(cls, table->rows[r].type);
    if (row == nullptr || ObjectFindAttribute(object, row->type) != nullptr) continue;
    if (!AddDefault(object, *row, origin, key_gen_mechanism)) return CKR_HOST_MEMORY;
  }
  return CKR_OK;
}

bool ObjectIsPrivate(ObjectRecord *object) { return ObjectIsTrue(object, CKA_PRIVATE, true); }
