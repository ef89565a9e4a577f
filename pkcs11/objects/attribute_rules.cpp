/*
 * Decides which attribute template an object falls under and whether a caller's entries may create
 * or change it. An object's class, key type and certificate attributes give a template id, which
 * is turned into an index, and each entry is then judged by its row in that template. Creation
 * builds the record first, because the template is chosen from the record's attributes;
 * modification checks the whole list before it writes. Two further checks work on finished
 * records: whether a key agrees with the security attributes of its source, and whether a token
 * object counts as protected.
 */
#include "objects/attribute_rules.h"

#include <cstdlib>
#include <cstring>

#include "secure.h"

namespace {

// Template id per key type, by class; 0 where the class has no template.
struct KeyTemplateRow {
  CK_KEY_TYPE key_type;
  uint32_t public_key, private_key, secret_key, domain;
};
// Types with a single id in all four columns get the same template whatever the key class. The
// others differ by class: CKK_EC gives 0x37 for a public key and 0x38 for a private key, but 0 as
// a secret key or as domain parameters.
constexpr KeyTemplateRow kKeyTemplates[] = {
    {CKK_RSA, 0x23, 0x24, 0, 0},
    {CKK_DSA, 0x30, 0x31, 0, 0x32},
    {CKK_DH, 0x3C, 0x3E, 0, 0x40},
    {CKK_EC, 0x37, 0x38, 0, 0},
    {CKK_X9_42_DH, 0x3D, 0x3F, 0, 0x41},
    {CKK_GENERIC_SECRET, 0x46, 0x46, 0x46, 0x46},
    {CKK_RC2, 0x47, 0x47, 0x47, 0x47},
    {CKK_RC4, 0x4D, 0x4D, 0x4D, 0x4D},
    {CKK_DES, 0x5B, 0x5B, 0x5B, 0x5B},
    {CKK_DES3, 0x68, 0x68, 0x68, 0x68},
    {CKK_CAST, 0x5C, 0x5C, 0x5C, 0x5C},
    {CKK_CAST128, 0x5E, 0x5E, 0x5E, 0x5E},
    {CKK_AES, 0x55, 0x55, 0x55, 0x55},
    {CKK_BLOWFISH, 0x92, 0x92, 0x92, 0x92},
    {CKK_CAMELLIA, 0x56, 0x56, 0x56, 0x56},
};

// Returns 0 for a missing or unlisted key type as well as for an empty column, and callers turn 0
// into -1. For example, CKO_SECRET_KEY with CKK_RSA finds the row but yields 0, so no template
// applies.
uint32_t KeyTemplateId(CK_OBJECT_CLASS cls, bool has_key_type, CK_KEY_TYPE key_type) {
  if (!has_key_type) return 0;
  for (const KeyTemplateRow &row : kKeyTemplates) {
    if (row.key_type != key_type) continue;
    switch (cls) {
      case CKO_PUBLIC_KEY: return row.public_key;
      case CKO_PRIVATE_KEY: return row.private_key;
      case CKO_SECRET_KEY: return row.secret_key;
      case CKO_DOMAIN_PARAMETERS: return row.domain;
      default: return 0;
    }
  }
  return 0;
}

// The first match wins, so a certificate with both CKA_OWNER and a public key hash gets 0x1A.
// Presence alone counts here, not the value.
uint32_t CertificateTemplateId(ObjectRecord *object) {
  if (ObjectFindAttribute(object, CKA_OWNER) != nullptr) return 0x1A;
  if (ObjectFindAttribute(object, CKA_HASH_OF_SUBJECT_PUBLIC_KEY) != nullptr) return 0x19;
  if (ObjectFindAttribute(object, CKA_HASH_OF_ISSUER_PUBLIC_KEY) != nullptr) return 0x19;
  return 0x18;
}

// Reads the first byte only, and any nonzero byte is true. A null or empty value is false, not an
// error.
bool EntryBool(const CK_ATTRIBUTE &entry) {
  return entry.pValue != nullptr && entry.ulValueLen >= 1 && *static_cast<const CK_BYTE *>(entry.pValue) != 0;
}

bool NeedsEightBytes(ValueKind kind) {
  using enum ValueKind;
  return kind == kFlags || kind == kMechanism || kind == kClass || kind == kKeyType || kind == kUlong;
}

// Class and key type choose the object's template, and with it which values
// are withheld and stored encrypted; a modification may restate them but not
// change them, or a sensitive value could be read out.
bool ChangesTemplateChoice(const CK_ATTRIBUTE &entry, ObjectRecord *object) {
  if (entry.type != CKA_CLASS && entry.type != CKA_KEY_TYPE) return false;
  CK_ULONG current = 0, wanted = 0;
  // A malformed value counts as a change, so it is refused and never compared.
  if (entry.pValue == nullptr || entry.ulValueLen != sizeof(CK_ULONG)) return true;
  if (!ObjectGetUlong(object, entry.type, &current)) return true;
  // Copied rather than read through a cast, since the caller's buffer need not be aligned for a
  // CK_ULONG.
  memcpy(&wanted, entry.pValue, sizeof(wanted));
  return wanted != current;
}

// Judges one entry against its row. The order of the tests decides which code a caller sees when
// several rules are broken, and the row must be known to exist before its flags are read.
CK_RV CheckEntry(const CK_ATTRIBUTE &entry, const TemplateRow *row, ObjectRecord *object, bool creating,
                 bool anybody_logged_in, bool so_logged_in) {
  if (row == nullptr) return CKR_TEMPLATE_INCONSISTENT;
  if (!anybody_logged_in && entry.type == CKA_TOKEN && EntryBool(entry) &&
      *static_cast<const CK_BYTE *>(entry.pValue) == CK_TRUE) {
    return CKR_USER_NOT_LOGGED_IN;
  }
  // On creation both tests are skipped, because the class, the key type and read-only attributes
  // have to be given their first value somehow.
  if (!creating && ((row->flags & template_flag::kReadOnly) != 0 || ChangesTemplateChoice(entry, object))) {
    return CKR_ATTRIBUTE_READ_ONLY;
  }
  // A fixed-size kind needs its exact length and a value: an entry without one
  // would empty the attribute, and an emptied CKA_EXTRACTABLE reads as absent.
  bool fixed_size = NeedsEightBytes(row->kind) || row->kind == ValueKind::kBool;
  if (fixed_size && entry.pValue == nullptr) return CKR_TEMPLATE_INCONSISTENT;
  if (NeedsEightBytes(row->kind) && entry.ulValueLen != 8) return CKR_TEMPLATE_INCONSISTENT;
  if (row->kind == ValueKind::kBool && entry.ulValueLen != 1) return CKR_TEMPLATE_INCONSISTENT;
  if (!creating) {
    CK_BBOOL current = 0;
    // The sticky rules compare with the value held now, so an absent attribute is free to take
    // either value. With kStickyTrue a held 1 may be restated as 1 but not set to 0, while a held
    // 0 may still become 1; kStickyFalse is the reverse.
    bool held = ObjectGetBool(object, entry.type, &current);
    if (held && (row->flags & template_flag::kStickyTrue) != 0 && current != 0 && !EntryBool(entry)) {
      return CKR_TEMPLATE_INCONSISTENT;
    }
    if (held && (row->flags & template_flag::kStickyFalse) != 0 && current == 0 && EntryBool(entry)) {
      return CKR_TEMPLATE_INCONSISTENT;
    }
  }
  // Applies on creation as well as on modification; a normal user's login is not enough.
  if ((row->flags & template_flag::kSoOnly) != 0 && !so_logged_in) return CKR_USER_NOT_LOGGED_IN;
  return CKR_OK;
}

bool IsKeyClass(CK_ULONG cls) {
  return cls == CKO_PUBLIC_KEY || cls == CKO_PRIVATE_KEY || cls == CKO_SECRET_KEY || cls == CKO_DOMAIN_PARAMETERS;
}

const CK_ATTRIBUTE *FindEntry(const CK_ATTRIBUTE *templ, CK_ULONG count, CK_ATTRIBUTE_TYPE type) {
  for (CK_ULONG i = 0; i < count; ++i) {
    if (templ[i].type == type) return &templ[i];
  }
  return nullptr;
}

// Why no template applies to a new object made from templ: its class (or a
// key's type) is missing, or malformed, or names nothing the token keeps.
CK_RV NoTemplateAnswer(const CK_ATTRIBUTE *templ, CK_ULONG count) {
  // Trace: a class entry with a null value and length 0 passes the shape check but is not stored,
  // so no template is found and the answer is CKR_ATTRIBUTE_VALUE_INVALID. A secret key without
  // CKA_KEY_TYPE gives CKR_TEMPLATE_INCOMPLETE.
  const CK_ATTRIBUTE *cls = FindEntry(templ, count, CKA_CLASS);
  if (cls == nullptr) return CKR_TEMPLATE_INCOMPLETE;
  if (cls->pValue == nullptr || cls->ulValueLen != sizeof(CK_ULONG)) return CKR_ATTRIBUTE_VALUE_INVALID;
  CK_ULONG value = 0;
  memcpy(&value, cls->pValue, sizeof value);
  if (IsKeyClass(value) && FindEntry(templ, count, CKA_KEY_TYPE) == nullptr) return CKR_TEMPLATE_INCOMPLETE;
  return CKR_ATTRIBUTE_VALUE_INVALID;
}

}  // namespace

// A null value with length 0 is allowed and means an empty value; only a null value that claims a
// length fails. A null list passes too, so a caller that has a count must test the list itself.
bool EntriesHaveValues(const CK_ATTRIBUTE *templ, CK_ULONG count) {
  for (CK_ULONG i = 0; templ != nullptr && i < count; ++i) {
    if (templ[i].pValue == nullptr && templ[i].ulValueLen != 0) return false;
  }
  return true;
}

CK_RV CheckTemplateShape(const CK_ATTRIBUTE *templ, CK_ULONG count) {
  // Comes first because the duplicate search below reads templ without a test of its own. A null
  // list with count 0 is valid.
  if (count != 0 && templ == nullptr) return CKR_ARGUMENTS_BAD;
  if (!EntriesHaveValues(templ, count)) return CKR_ARGUMENTS_BAD;
  for (CK_ULONG i = 0; i < count; ++i) {
    // Each entry is compared with those before it. In the list class, token, class, the third
    // entry matches the first and the whole list is refused, so later code never has to choose
    // between two values of one type.
    for (CK_ULONG j = 0; j < i; ++j) {
      if (templ[j].type == templ[i].type) return CKR_TEMPLATE_INCONSISTENT;
    }
  }
  return CKR_OK;
}

// Returns -1 when the object is null, has no readable class, or has a class and key type without a
// template. The ids are fixed numbers; TemplateIndexOfId turns one into the index that
// TemplateFindRow takes.
int ObjectTemplateIndex(ObjectRecord *object) {
  CK_ULONG cls = 0;
  if (object == nullptr || !ObjectGetUlong(object, CKA_CLASS, &cls)) return -1;
  CK_ULONG key_type = 0;
  bool has_key_type = ObjectGetUlong(object, CKA_KEY_TYPE, &key_type);
  uint32_t id = 0;
  switch (cls) {
    case CKO_DATA: id = 0x16; break;
    case CKO_CERTIFICATE: id = CertificateTemplateId(object); break;
    case CKO_PUBLIC_KEY:
    case CKO_PRIVATE_KEY:
    case CKO_SECRET_KEY:
    case CKO_DOMAIN_PARAMETERS: id = KeyTemplateId(cls, has_key_type, key_type); break;
    default: return -1;
  }
  return id == 0 ? -1 : TemplateIndexOfId(id);
}

// Gives the same answer as ObjectTemplateIndex for a key whose class and type are known before
// there is a record.
int KeyTemplateIndex(CK_OBJECT_CLASS cls, CK_KEY_TYPE key_type) {
  uint32_t id = KeyTemplateId(cls, true, key_type);
  return id == 0 ? -1 : TemplateIndexOfId(id);
}

CK_RV CheckTemplate(const ObjectContext *ctx, ObjectRecord *object, const CK_ATTRIBUTE *templ, CK_ULONG count,
                    bool creating) {
  if (object == nullptr) return CKR_OK;
  if (CK_RV rv = CheckTemplateShape(templ, count); rv != CKR_OK) return rv;
  int index = ObjectTemplateIndex(object);
  if (index <= 0) return CKR_ARGUMENTS_BAD;
  // A missing context counts as nobody logged in. The security officer also counts as somebody, so
  // that login passes both the CKA_TOKEN test and the officer-only rows, while a user's login
  // passes just the first.
  bool so = ctx != nullptr && ctx->so_logged_in;
  bool anybody = so || (ctx != nullptr && ctx->user_logged_in);
  for (CK_ULONG i = 0; i < count; ++i) {
    CK_RV rv = CheckEntry(templ[i], TemplateFindRow(index, templ[i].type), object, creating, anybody, so);
    if (rv != CKR_OK) return rv;
  }
  return CKR_OK;
}

// On success the caller receives the new record through out; on failure out holds null and the
// record has been released.
CK_RV NewObjectFromTemplate(const ObjectContext *ctx, const CK_ATTRIBUTE *templ, CK_ULONG count, ObjectRecord **out) {
  if (out == nullptr) return CKR_ARGUMENTS_BAD;
  *out = nullptr;
  if (CK_RV rv = CheckTemplateShape(templ, count); rv != CKR_OK) return rv;
  ObjectRecord *object = ObjectNew();
  if (object == nullptr) return CKR_HOST_MEMORY;
  for (CK_ULONG i = 0; i < count; ++i) {
    // Empty values are not stored, so such an attribute is absent from the record when the
    // template is chosen. The entry itself is still judged by CheckTemplate below.
    if (templ[i].pValue == nullptr || templ[i].ulValueLen == 0) continue;
    if (!ObjectAppendAttribute(object, templ[i].type, templ[i].pValue, templ[i].ulValueLen)) {
      ObjectRelease(object);
      return CKR_HOST_MEMORY;
    }
  }
  CK_RV rv =
      ObjectTemplateIndex(object) < 0 ? NoTemplateAnswer(templ, count) : CheckTemplate(ctx, object, templ, count, true);
  if (rv != CKR_OK) {
    ObjectRelease(object);
    return rv;
  }
  *out = object;
  return CKR_OK;
}

CK_RV ApplyTemplate(const ObjectContext *ctx, ObjectRecord *object, const CK_ATTRIBUTE *templ, CK_ULONG count) {
  if (object == nullptr) return CKR_FUNCTION_FAILED;
  CK_BBOOL modifiable = 1;
  // An object without CKA_MODIFIABLE may be changed; only a stored 0 refuses.
  if (ObjectGetBool(object, CKA_MODIFIABLE, &modifiable) && modifiable == 0) return CKR_TEMPLATE_INCONSISTENT;
  // The whole list is checked before the first write, so an entry refused by a rule leaves the
  // object as it was.
  CK_RV rv = CheckTemplate(ctx, object, templ, count, false);
  if (rv != CKR_OK) return rv;
  for (CK_ULONG i = 0; i < count; ++i) {
    const CK_ATTRIBUTE &entry = templ[i];
    AttributeRecord *attribute = ObjectFindAttribute(object, entry.type);
    if (attribute == nullptr) {
      SetObjectAttribute(object, entry.type, entry.pValue, entry.ulValueLen);
      continue;
    }
    // Replace the value in place: the record keeps its position in the list.
    // The swap happens under the list's write lock, so readers (who read
    // values under the read lock) never see a value being freed.
    void *copy = nullptr;
    // A null value becomes length 0, which leaves copy null and the attribute present but empty.
    CK_ULONG length = entry.pValue != nullptr ? entry.ulValueLen : 0;
    if (length != 0) {
      copy = malloc(length);
      if (copy == nullptr) return CKR_HOST_MEMORY;
      memcpy(copy, entry.pValue, length);
    }
    LListWriteLock(&object->attributes);
    DetachedValue old = AttributeSwapValue(object, attribute, copy, length);
    LListWriteUnlock(&object->attributes);
    // Done after the unlock: the old value no longer belongs to the record, so readers need not
    // wait for the wipe.
    DetachedValueWipe(old);
  }
  return CKR_OK;
}

// Makes target agree with source on four security attributes. With fill, those target lacks are
// added; without it, a missing one is an error just like a differing one.
CK_RV InheritKeySecurity(ObjectRecord *source, ObjectRecord *target, bool fill) {
  struct Rule {
    CK_ATTRIBUTE_TYPE target;   // attribute made to agree
    CK_ATTRIBUTE_TYPE always;   // the "always/never" attribute of the source, or 0
    CK_ATTRIBUTE_TYPE current;  // the current-state attribute of the source
    bool invert;                // expected value is the opposite of current
  };
  static constexpr Rule kRules[] = {
      {CKA_ALWAYS_SENSITIVE, CKA_ALWAYS_SENSITIVE, CKA_SENSITIVE, false},
      {CKA_SENSITIVE, 0, CKA_SENSITIVE, false},
      {CKA_NEVER_EXTRACTABLE, CKA_NEVER_EXTRACTABLE, CKA_EXTRACTABLE, true},
      {CKA_EXTRACTABLE, 0, CKA_EXTRACTABLE, false},
  };
  for (const Rule &rule : kRules) {
    CK_BBOOL expected = 0;
    if (rule.always != 0) {
      CK_BBOOL always = 0, current = 0;
      // An attribute the source does not hold sets no demand, so the rule is passed over.
      if (!ObjectGetBool(source, rule.always, &always)) continue;
      if (always != 0) {
        if (!ObjectGetBool(source, rule.current, &current)) continue;
        // Reached only when the source's history attribute is true; otherwise expected stays 0. A
        // source with CKA_NEVER_EXTRACTABLE 1 and CKA_EXTRACTABLE 0 gives 1 through the inversion,
        // and with CKA_EXTRACTABLE 1 it gives 0.
        expected = rule.invert ? (current == 0 ? 1 : 0) : (current != 0 ? 1 : 0);
      }
    } else {
      CK_BBOOL current = 0;
      if (!ObjectGetBool(source, rule.current, &current)) continue;
      expected = current != 0 ? 1 : 0;
    }
    CK_BBOOL held = 0;
    if (ObjectGetBool(target, rule.target, &held)) {
      // Both sides are reduced to true or false first, so stored bytes 1 and 255 agree.
      if ((held != 0) != (expected != 0)) return CKR_TEMPLATE_INCONSISTENT;
    } else if (fill && target != nullptr) {
      SetObjectAttribute(target, rule.target, &expected, 1);
    } else {
      return CKR_TEMPLATE_INCONSISTENT;
    }
  }
  return CKR_OK;
}

bool IsProtectedTokenObject(ObjectRecord *object) {
  if (object == nullptr || !ObjectIsTrue(object, CKA_TOKEN)) return false;
  if (ObjectIsTrue(object, CKA_SENSITIVE, true) || ObjectIsTrue(object, CKA_PRIVATE, true)) return true;
  // CKA_EXTRACTABLE protects only when it is present and 0. The start value 1 is never the answer
  // by itself, because a failed read already gives false.
  CK_BBOOL extractable = 1;
  return ObjectGetBool(object, CKA_EXTRACTABLE, &extractable) && extractable == 0;
}
