#include "objects/object_defaults.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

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
  // The rows sorted by type, each type's rows in table order, so a lookup
  // is a binary search (every object loaded asks once per template row).
  static const std::vector<const CompletionRow *> by_type = [] {
    std::vector<const CompletionRow *> rows;
    for (const CompletionRow &row : kCompletion) rows.push_back(&row);
    std::stable_sort(rows.begin(), rows.end(),
                     [](const CompletionRow *a, const CompletionRow *b) { return a->type < b->type; });
    return rows;
  }();
  const uint32_t class_bit = cls < 32 ? Of(cls) : 0;
  auto it = std::lower_bound(by_type.begin(), by_type.end(), type,
                             [](const CompletionRow *row, CK_ATTRIBUTE_TYPE t) { return row->type < t; });
  for (; it != by_type.end() && (*it)->type == type; ++it) {
    if (((*it)->classes & class_bit) != 0) return *it;
  }
  return nullptr;
}

// The completion rows of a template's rows for a class, in template order.
// Each template's list is made once (a template serves one class) and kept
// for the life of the process; a class that is not the template's own gets
// a list of its own every time.
struct TemplateCompletion {
  CK_OBJECT_CLASS cls;
  uint32_t count;  // rows of the template the list was made from
  std::vector<const CompletionRow *> rows;
};

std::vector<const CompletionRow *> MakeCompletionRows(const ExpandedTemplate *table, CK_OBJECT_CLASS cls) {
  std::vector<const CompletionRow *> rows;
  for (uint32_t r = 0; r < table->count; ++r) {
    if (const CompletionRow *row = CompletionFor(cls, table->rows[r].type)) rows.push_back(row);
  }
  return rows;
}

const std::vector<const CompletionRow *> &CompletionRowsOf(int index, const ExpandedTemplate *table,
                                                           CK_OBJECT_CLASS cls) {
  static std::atomic<const TemplateCompletion *> made[kTemplateCount] = {};
  static std::mutex making;
  thread_local std::vector<const CompletionRow *> other;
  auto fits = [&](const TemplateCompletion *c) { return c != nullptr && c->cls == cls && c->count == table->count; };
  if (index < 0 || static_cast<size_t>(index) >= kTemplateCount) {
    other = MakeCompletionRows(table, cls);
    return other;
  }
  const TemplateCompletion *cached = made[index].load(std::memory_order_acquire);
  if (fits(cached)) return cached->rows;
  if (cached == nullptr) {
    std::lock_guard<std::mutex> guard(making);
    cached = made[index].load(std::memory_order_acquire);
    if (cached == nullptr) {
      cached = new TemplateCompletion{cls, table->count, MakeCompletionRows(table, cls)};
      made[index].store(cached, std::memory_order_release);
    }
    if (fits(cached)) return cached->rows;
  }
  other = MakeCompletionRows(table, cls);
  return other;
}

// The length of a value in bytes (kByteLength) or, as an unsigned big-endian
// integer without its leading zero bytes, in bits.
CK_ULONG Measure(const CK_BYTE *bytes, CK_ULONG length, bool bits) {
  if (bytes == nullptr) length = 0;
  if (!bits) return length;
  CK_ULONG skip = 0;
  while (skip < length && bytes[skip] == 0) skip++;
  if (skip == length) return 0;
  CK_ULONG top_bits = 0;
  for (CK_BYTE top = bytes[skip]; top != 0; top >>= 1) top_bits++;
  return (length - skip - 1) * 8 + top_bits;
}

// The defaults one completion adds, gathered and appended in batches, and
// the types the object held before: the object's list is read once, not once
// per template row. Later defaults see earlier ones (a measured length, say).
class Completion {
 public:
  explicit Completion(ObjectRecord *object) : object_(object) {
    LListVisit(
        &object->attributes,
        [](void *item, void *arg) {
          static_cast<Completion *>(arg)->Held(static_cast<AttributeRecord *>(item)->type);
          return true;
        },
        this);
  }

  bool Has(CK_ATTRIBUTE_TYPE type) const {
    for (size_t i = 0; i < held_count_ && i < kHeldRoom; i++) {
      if (held_[i] == type) return true;
    }
    if (Pending(type) != nullptr) return true;
    return held_count_ > kHeldRoom && ObjectFindAttribute(object_, type) != nullptr;
  }

  // Reads a value of the object as completed so far; false when absent.
  template <typename Reader>
  bool Read(CK_ATTRIBUTE_TYPE type, Reader read) const {
    if (const CK_ATTRIBUTE *pending = Pending(type)) {
      read(static_cast<const CK_BYTE *>(pending->pValue), pending->ulValueLen);
      return true;
    }
    return ObjectReadAttribute(
        object_, type,
        [](const AttributeRecord *attribute, void *arg) {
          (*static_cast<Reader *>(arg))(static_cast<const CK_BYTE *>(attribute->value), attribute->length);
          return true;
        },
        &read);
  }

  bool IsTrue(CK_ATTRIBUTE_TYPE type) const {
    bool value = false;
    Read(type,
         [&value](const CK_BYTE *bytes, CK_ULONG length) { value = bytes != nullptr && length != 0 && bytes[0] != 0; });
    return value;
  }

  // False when memory fails.
  bool Add(CK_ATTRIBUTE_TYPE type, const void *value, CK_ULONG length) {
    if (count_ == kBatch && !Flush()) return false;
    if (length != 0) memcpy(&cells_[count_], value, length);
    pending_[count_] = CK_ATTRIBUTE{type, &cells_[count_], length};
    count_++;
    return true;
  }

  bool Flush() {
    if (!ObjectAppendAttributes(object_, pending_, count_)) return false;
    for (size_t i = 0; i < count_; i++) Held(pending_[i].type);
    count_ = 0;
    return true;
  }

 private:
  static constexpr size_t kHeldRoom = 96;  // more and the object itself is asked
  static constexpr size_t kBatch = 32;

  void Held(CK_ATTRIBUTE_TYPE type) {
    if (held_count_ < kHeldRoom) held_[held_count_] = type;
    held_count_++;
  }
  const CK_ATTRIBUTE *Pending(CK_ATTRIBUTE_TYPE type) const {
    for (size_t i = 0; i < count_; i++) {
      if (pending_[i].type == type) return &pending_[i];
    }
    return nullptr;
  }

  ObjectRecord *object_;
  CK_ATTRIBUTE_TYPE held_[kHeldRoom];
  size_t held_count_ = 0;
  CK_ATTRIBUTE pending_[kBatch];
  uint64_t cells_[kBatch];  // every default fits 8 bytes
  size_t count_ = 0;
};

// Adds the default of one attribute; false when memory fails. A value that
// has no source to measure is left out.
bool AddDefault(Completion &completion, const CompletionRow &row, ObjectOrigin origin, CK_MECHANISM_TYPE mechanism) {
  const bool generated = origin == ObjectOrigin::kGenerated;
  CK_BBOOL flag = CK_FALSE;
  CK_ULONG number = 0;
  switch (row.fill) {
    case Fill::kRequired: return true;
    case Fill::kEmpty: return completion.Add(row.type, nullptr, 0);
    case Fill::kFalse: break;
    case Fill::kTrue: flag = CK_TRUE; break;
    case Fill::kStoredTrue: flag = origin == ObjectOrigin::kStored ? CK_TRUE : CK_FALSE; break;
    case Fill::kLocal: flag = generated ? CK_TRUE : CK_FALSE; break;
    case Fill::kAlwaysSensitive: flag = generated && completion.IsTrue(CKA_SENSITIVE); break;
    case Fill::kNeverExtractable: {
      bool not_extractable = false;
      completion.Read(CKA_EXTRACTABLE, [&not_extractable](const CK_BYTE *bytes, CK_ULONG length) {
        not_extractable = bytes != nullptr && length != 0 && bytes[0] == 0;
      });
      flag = generated && not_extractable;
      break;
    }
    case Fill::kZero: return completion.Add(row.type, &number, sizeof(number));
    case Fill::kKeyGenMechanism:
      number = generated ? mechanism : CK_UNAVAILABLE_INFORMATION;
      return completion.Add(row.type, &number, sizeof(number));
    case Fill::kByteLength:
    case Fill::kBitLength: {
      const bool bits = row.fill == Fill::kBitLength;
      if (!completion.Read(row.source, [&number, bits](const CK_BYTE *bytes, CK_ULONG length) {
            number = Measure(bytes, length, bits);
          })) {
        return true;
      }
      return completion.Add(row.type, &number, sizeof(number));
    }
  }
  return completion.Add(row.type, &flag, 1);
}

// An attribute counts as given when the object holds it with a value.
bool Holds(ObjectRecord *object, CK_ATTRIBUTE_TYPE type) {
  AttributeRecord *attribute = ObjectFindAttribute(object, type);
  return attribute != nullptr && attribute->length != 0;
}

}  // namespace

CK_RV CompleteObject(ObjectRecord *object, ObjectOrigin origin, CK_MECHANISM_TYPE key_gen_mechanism) {
  return CompleteObjectAs(object, ObjectTemplateIndex(object), origin, key_gen_mechanism);
}

CK_RV CompleteObjectAs(ObjectRecord *object, int index, ObjectOrigin origin, CK_MECHANISM_TYPE key_gen_mechanism) {
  const ExpandedTemplate *table = TemplateAt(index);
  CK_ULONG cls = 0;
  if (table == nullptr || !ObjectGetUlong(object, CKA_CLASS, &cls)) return CKR_OK;
  const std::vector<const CompletionRow *> &rows = CompletionRowsOf(index, table, cls);
  // Required attributes first: an incomplete object gets no defaults.
  for (const CompletionRow *row : rows) {
    if (origin != ObjectOrigin::kStored && row->fill == Fill::kRequired && !Holds(object, row->type)) {
      return CKR_TEMPLATE_INCOMPLETE;
    }
  }
  Completion completion(object);
  for (const CompletionRow *row : rows) {
    if (completion.Has(row->type)) continue;
    if (!AddDefault(completion, *row, origin, key_gen_mechanism)) return CKR_HOST_MEMORY;
  }
  return completion.Flush() ? CKR_OK : CKR_HOST_MEMORY;
}

bool ObjectIsPrivate(ObjectRecord *object) { return ObjectIsTrue(object, CKA_PRIVATE, true); }
