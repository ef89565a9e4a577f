#include "operations/key_objects.h"

#include <cstring>
#include <vector>

#include "objects/attribute_rules.h"
#include "objects/management.h"
#include "objects/object_defaults.h"
#include "objects/templates.h"
#include "token/object_saves.h"

namespace {

constexpr CK_KEY_TYPE kHighestKeyType = 0x25;

CK_OBJECT_CLASS RoleClass(KeyRole role) {
  switch (role) {
    case KeyRole::kPublic: return CKO_PUBLIC_KEY;
    case KeyRole::kPrivate: return CKO_PRIVATE_KEY;
    case KeyRole::kDomain: return CKO_DOMAIN_PARAMETERS;
    default: return CKO_SECRET_KEY;  // asymmetric types have no table in the other roles
  }
}

const CK_ATTRIBUTE *FindEntry(const CK_ATTRIBUTE *templ, CK_ULONG count, CK_ATTRIBUTE_TYPE type) {
  for (CK_ULONG i = 0; i < count; ++i) {
    if (templ[i].type == type) return &templ[i];
  }
  return nullptr;
}

// EntryUlong reads a CK_ULONG entry; false when it is not one.
bool EntryUlong(const CK_ATTRIBUTE *entry, CK_ULONG *value) {
  if (entry == nullptr || entry->pValue == nullptr || entry->ulValueLen != sizeof(CK_ULONG)) return false;
  memcpy(value, entry->pValue, sizeof(CK_ULONG));
  return true;
}

// KeyTypeOf settles the key type from the role and the template: a template
// CKA_KEY_TYPE must agree with the given type, or gives it (kTypeFromTemplate).
bool KeyTypeOf(const CK_ATTRIBUTE *templ, CK_ULONG count, KeyRole role, CK_KEY_TYPE *key_type) {
  const CK_ATTRIBUTE *entry = FindEntry(templ, count, CKA_KEY_TYPE);
  if (role == KeyRole::kTypeFromTemplate) return EntryUlong(entry, key_type);
  CK_KEY_TYPE given = 0;
  return entry == nullptr || (EntryUlong(entry, &given) && given == *key_type);
}

// ClassFits: a template CKA_CLASS names the kind of object being built, so a
// private value never lands in an object the token shows as public.
bool ClassFits(const CK_ATTRIBUTE *templ, CK_ULONG count, KeyRole role) {
  const CK_ATTRIBUTE *entry = FindEntry(templ, count, CKA_CLASS);
  CK_OBJECT_CLASS cls = 0;
  if (entry == nullptr) return true;
  return EntryUlong(entry, &cls) && cls == RoleClass(role);
}

// TemplateAllowed: every entry has a row in the table and none is forbidden
// at generation.
bool TemplateAllowed(int index, const CK_ATTRIBUTE *templ, CK_ULONG count) {
  for (CK_ULONG i = 0; i < count; ++i) {
    const TemplateRow *row = TemplateFindRow(index, templ[i].type);
    if (row == nullptr || (row->flags & template_flag::kGenerateForbidden) != 0) return false;
  }
  return true;
}

// What generation itself settles: a template's values of these are not taken.
bool SettledByGeneration(CK_ATTRIBUTE_TYPE type) {
  return type == CKA_LOCAL || type == CKA_KEY_GEN_MECHANISM || type == CKA_ALWAYS_SENSITIVE ||
         type == CKA_NEVER_EXTRACTABLE;
}

// FillFromRows walks the table: supplied attributes are copied, required
// ones must be there (a derived key's value and length are settled by
// derivation), read-only booleans get their defaults; for a generated key
// what generation settles is left to SettleGeneratedKey.
bool FillFromRows(const ExpandedTemplate &table, const CK_ATTRIBUTE *templ, CK_ULONG count, bool generating,
                  ObjectRecord *object) {
  for (uint32_t r = 0; r < table.count; ++r) {
    const TemplateRow &row = table.rows[r];
    if (r > 0 && table.rows[r - 1].type == row.type) continue;  // an included row and the table's own
    if (generating && SettledByGeneration(row.type)) continue;  // SettleGeneratedKey's
    const CK_ATTRIBUTE *entry = FindEntry(templ, count, row.type);
    if (entry != nullptr) {
      if (entry->pValue == nullptr || entry->ulValueLen == 0) continue;
      if (!ObjectAppendAttribute(object, row.type, entry->pValue, entry->ulValueLen)) return false;
      continue;
    }
    if (generating && (row.flags & template_flag::kGenerateRequired) != 0 && row.type != CKA_CLASS) return false;
    if ((row.flags & template_flag::kNoDefault) != 0 || (row.flags & template_flag::kReadOnly) == 0) continue;
    if (row.kind != ValueKind::kBool) return false;
    CK_BBOOL value = row.extra != 0 ? CK_TRUE : CK_FALSE;
    if (!ObjectAppendAttribute(object, row.type, &value, 1)) return false;
  }
  return true;
}

}  // namespace

void SetUlongAttribute(ObjectRecord *object, CK_ATTRIBUTE_TYPE type, CK_ULONG value) {
  SetObjectAttribute(object, type, &value, sizeof(value));
}

CK_RV NewKeyObjectFromTemplate(const ObjectContext *ctx, const CK_ATTRIBUTE *templ, CK_ULONG count,
                               CK_KEY_TYPE key_type, KeyRole role, ObjectRecord **out) {
  *out = nullptr;
  if (CK_RV rv = CheckTemplateShape(templ, count); rv != CKR_OK) return rv;
  if (!KeyTypeOf(templ, count, role, &key_type) || !ClassFits(templ, count, role)) return CKR_TEMPLATE_INCONSISTENT;
  if (key_type > kHighestKeyType) return CKR_TEMPLATE_INCONSISTENT;
  const int index = KeyTemplateIndex(RoleClass(role), key_type);
  const ExpandedTemplate *table = TemplateAt(index);
  if (table == nullptr || !TemplateAllowed(index, templ, count)) return CKR_TEMPLATE_INCONSISTENT;
  KeyObject object;
  *object.out() = ObjectNew();
  if (object.get() == nullptr) return CKR_HOST_MEMORY;
  if (!FillFromRows(*table, templ, count, role != KeyRole::kTypeFromTemplate, object.get())) {
    return CKR_TEMPLATE_INCONSISTENT;
  }
  if (ObjectFindAttribute(object.get(), CKA_KEY_TYPE) == nullptr)
    SetUlongAttribute(object.get(), CKA_KEY_TYPE, key_type);
  // Every key gets its class, so its template applies to it (a derived key
  // without one would show a sensitive value).
  if (ObjectFindAttribute(object.get(), CKA_CLASS) == nullptr)
    SetUlongAttribute(object.get(), CKA_CLASS, RoleClass(role));
  // Sizes of fixed-size values, the security officer's attributes and
  // CKA_TOKEN without a login are checked as for any new object.
  if (CK_RV rv = CheckTemplate(ctx, object.get(), templ, count, true); rv != CKR_OK) {
    return rv == CKR_ARGUMENTS_BAD ? CKR_TEMPLATE_INCONSISTENT : rv;
  }
  *out = object.release();
  return CKR_OK;
}

CK_RV SettleGeneratedKey(ObjectRecord *object, CK_MECHANISM_TYPE mechanism) {
  if (CK_RV rv = CompleteObject(object, ObjectOrigin::kGenerated, mechanism); rv != CKR_OK) return rv;
  // A private key's table has no CKA_ALWAYS_SENSITIVE row; PKCS#11 defines it all the same.
  CK_ULONG cls = 0;
  if (!ObjectGetUlong(object, CKA_CLASS, &cls) || cls != CKO_PRIVATE_KEY ||
      ObjectFindAttribute(object, CKA_ALWAYS_SENSITIVE) != nullptr) {
    return CKR_OK;
  }
  CK_BBOOL sensitive = ObjectIsTrue(object, CKA_SENSITIVE, true) ? CK_TRUE : CK_FALSE;
  return ObjectAppendAttribute(object, CKA_ALWAYS_SENSITIVE, &sensitive, 1) ? CKR_OK : CKR_HOST_MEMORY;
}

CK_RV RegisterKeys(const OperationScope &scope, KeyObject *const *objects, CK_OBJECT_HANDLE *handles, size_t count) {
  SlotRecord &slot = scope.slot();
  SlotLock lock(slot);
  const ObjectContext ctx = scope.Objects();
  for (size_t i = 0; i < count; i++) {
    handles[i] = CK_INVALID_HANDLE;
    // As for created objects: a private key only while the user is logged in.
    if (!ObjectAccessible(&ctx, objects[i]->get())) return CKR_USER_NOT_LOGGED_IN;
    if (ObjectIsTrue(objects[i]->get(), CKA_TOKEN) && !TokenWriteAllowed(&ctx)) return CKR_TOKEN_WRITE_PROTECTED;
  }
  for (size_t i = 0; i < count; i++) {
    ObjectRecord *object = objects[i]->release();
    handles[i] = object->handle;
    AddObjectToOwner(&ctx, object);
  }
  return SaveNewObjects(slot, ctx.session_objects, handles, count);
}

void SetSecretValue(ObjectRecord *object, const void *value, size_t length) {
  SetObjectAttribute(object, CKA_VALUE, value, length);
  if (TemplateFindRow(ObjectTemplateIndex(object), CKA_VALUE_LEN) != nullptr) {
    SetUlongAttribute(object, CKA_VALUE_LEN, length);
  }
}

namespace {

// A stored template attribute (CKA_WRAP_TEMPLATE, CKA_UNWRAP_TEMPLATE) is
// self-contained: its CK_ATTRIBUTE entries, then their values in order. The
// entries' pointers are never followed: they belong to the process that made
// the object. A stored array whose values do not follow it cannot be honoured.
struct StoredEntry {
  CK_ATTRIBUTE_TYPE type;
  std::vector<unsigned char> value;
};
bool ReadStoredTemplate(ObjectRecord *key, CK_ATTRIBUTE_TYPE type, std::vector<StoredEntry> *entries, bool *present) {
  std::vector<unsigned char> raw;
  *present = ObjectReadAttribute(
      key, type,
      [](const AttributeRecord *attribute, void *arg) {
        auto *bytes = static_cast<std::vector<unsigned char> *>(arg);
        const auto *begin = static_cast<const unsigned char *>(attribute->value);
        if (begin != nullptr) bytes->assign(begin, begin + attribute->length);
        return true;
      },
      &raw);
  if (!*present) return true;
  const size_t count = raw.size() / sizeof(CK_ATTRIBUTE);
  size_t at = count * sizeof(CK_ATTRIBUTE);
  for (size_t i = 0; i < count; i++) {
    CK_ATTRIBUTE entry;
    memcpy(&entry, raw.data() + i * sizeof(CK_ATTRIBUTE), sizeof(entry));
    if (entry.ulValueLen > raw.size() - at) return false;
    entries->push_back(
        {entry.type, std::vector<unsigned char>(raw.begin() + static_cast<long>(at),
                                                raw.begin() + static_cast<long>(at + entry.ulValueLen))});
    at += entry.ulValueLen;
  }
  return true;
}

template <typename Matches>
bool EveryEntryMatches(ObjectRecord *key, CK_ATTRIBUTE_TYPE type, Matches matches) {
  std::vector<StoredEntry> entries;
  bool present = false;
  if (!ReadStoredTemplate(key, type, &entries, &present)) return false;
  for (const StoredEntry &entry : entries) {
    if (!matches(entry)) return false;
  }
  return true;
}

bool SameValue(const StoredEntry &entry, const void *value, CK_ULONG length) {
  if (entry.value.size() != length) return false;
  return length == 0 || (value != nullptr && memcmp(entry.value.data(), value, length) == 0);
}

}  // namespace

bool KeyTemplateMatchesObject(ObjectRecord *key, CK_ATTRIBUTE_TYPE type, ObjectRecord *target) {
  return EveryEntryMatches(key, type, [&](const StoredEntry &entry) {
    struct Compare {
      const StoredEntry *entry;
      bool same;
    } compare{&entry, false};
    ObjectReadAttribute(
        target, entry.type,
        [](const AttributeRecord *attribute, void *arg) {
          auto *c = static_cast<Compare *>(arg);
          c->same = SameValue(*c->entry, attribute->value, attribute->length);
          return true;
        },
        &compare);
    return compare.same;
  });
}

bool KeyTemplateMatchesEntries(ObjectRecord *key, CK_ATTRIBUTE_TYPE type, const CK_ATTRIBUTE *templ, CK_ULONG count) {
  return EveryEntryMatches(key, type, [&](const StoredEntry &entry) {
    for (CK_ULONG i = 0; i < count; i++) {
      if (templ[i].type == entry.type && SameValue(entry, templ[i].pValue, templ[i].ulValueLen)) return true;
    }
    return false;
  });
}
