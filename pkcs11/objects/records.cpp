#include "objects/records.h"

#include <cstdlib>
#include <cstring>

#include "objects/handles.h"
#include "secure.h"
#include "objects/templates.h"

namespace {

void AttributeRelease(void *item) {
  auto *attribute = static_cast<AttributeRecord *>(item);
  if (attribute == nullptr) return;
  if (attribute->value != nullptr) {
    zyn::SecureZero(attribute->value, attribute->length);
    free(attribute->value);
  }
  zyn::SecureZero(attribute, sizeof(*attribute));
  free(attribute);
}

AttributeRecord *NewAttribute(CK_ATTRIBUTE_TYPE type, const void *value, CK_ULONG length) {
  auto *attribute = static_cast<AttributeRecord *>(calloc(1, sizeof(AttributeRecord)));
  if (attribute == nullptr) return nullptr;
  attribute->type = type;
  if (value != nullptr && length != 0) {
    attribute->value = malloc(length);
    if (attribute->value == nullptr) {
      free(attribute);
      return nullptr;
    }
    memcpy(attribute->value, value, length);
    attribute->length = length;
  }
  return attribute;
}

bool EntryBool(const CK_ATTRIBUTE &entry) {
  return entry.pValue != nullptr && entry.ulValueLen >= 1 && *static_cast<const CK_BYTE *>(entry.pValue) != 0;
}

bool NeedsEightBytes(uint64_t kind) {
  return kind == KIND_FLAGS || kind == KIND_MECHANISM || kind == KIND_CLASS || kind == KIND_KEY_TYPE ||
         kind == KIND_ULONG;
}

// Class and key type choose the object's template, and with it which values
// are withheld and stored encrypted; a modification may restate them but not
// change them, or a sensitive value could be read out.
bool ChangesTemplateChoice(const CK_ATTRIBUTE &entry, ObjectRecord *object) {
  if (entry.type != CKA_CLASS && entry.type != CKA_KEY_TYPE) return false;
  CK_ULONG current = 0, wanted = 0;
  if (entry.pValue == nullptr || entry.ulValueLen != sizeof(CK_ULONG)) return true;
  if (!ObjectGetUlong(object, entry.type, &current)) return true;
  memcpy(&wanted, entry.pValue, sizeof(wanted));
  return wanted != current;
}

CK_RV CheckEntry(const CK_ATTRIBUTE &entry, const TemplateRow *row, ObjectRecord *object, bool creating,
                 bool anybody_logged_in, bool so_logged_in) {
  if (row == nullptr) return CKR_TEMPLATE_INCONSISTENT;
  if (!anybody_logged_in && entry.type == CKA_TOKEN && EntryBool(entry) &&
      *static_cast<const CK_BYTE *>(entry.pValue) == CK_TRUE) {
    return CKR_USER_NOT_LOGGED_IN;
  }
  if (!creating && ((row->flags & TF_READ_ONLY) != 0 || ChangesTemplateChoice(entry, object))) {
    return CKR_ATTRIBUTE_READ_ONLY;
  }
  // A fixed-size kind needs its exact length and a value: an entry without one
  // would empty the attribute, and an emptied CKA_EXTRACTABLE reads as absent.
  bool fixed_size = NeedsEightBytes(row->kind) || row->kind == KIND_BOOL;
  if (fixed_size && entry.pValue == nullptr) return CKR_TEMPLATE_INCONSISTENT;
  if (NeedsEightBytes(row->kind) && entry.ulValueLen != 8) return CKR_TEMPLATE_INCONSISTENT;
  if (row->kind == KIND_BOOL && entry.ulValueLen != 1) return CKR_TEMPLATE_INCONSISTENT;
  if (!creating) {
    CK_BBOOL current = 0;
    bool held = ObjectGetBool(object, entry.type, &current);
    if (held && (row->flags & TF_STICKY_TRUE) != 0 && current != 0 && !EntryBool(entry)) {
      return CKR_TEMPLATE_INCONSISTENT;
    }
    if (held && (row->flags & TF_STICKY_FALSE) != 0 && current == 0 && EntryBool(entry)) {
      return CKR_TEMPLATE_INCONSISTENT;
    }
  }
  if ((row->flags & TF_SO_ONLY) != 0 && !so_logged_in) return CKR_USER_NOT_LOGGED_IN;
  return CKR_OK;
}

}  // namespace

bool ObjectReadAttribute(ObjectRecord *object, CK_ATTRIBUTE_TYPE type,
                         bool (*read)(const AttributeRecord *attribute, void *arg), void *arg) {
  if (object == nullptr || read == nullptr) return false;
  LListReadLock(&object->attributes);
  bool found = false, result = false;
  for (LListNode *node = object->attributes.head; node != nullptr && !found; node = node->next) {
    auto *attribute = static_cast<const AttributeRecord *>(node->item);
    if (node->deleted != 0 || attribute == nullptr || attribute->type != type) continue;
    found = true;
    result = read(attribute, arg);
  }
  LListReadUnlock(&object->attributes);
  return found && result;
}

ObjectRecord *ObjectNew() {
  auto *object = static_cast<ObjectRecord *>(calloc(1, sizeof(ObjectRecord)));
  if (object == nullptr) return nullptr;
  LListInit(&object->attributes, LListCompareAttributeType, AttributeRelease);
  object->handle = reinterpret_cast<CK_OBJECT_HANDLE>(object);
  if (!ObjectHandles().Add(object->handle)) {
    LListDestroy(&object->attributes);
    pthread_mutex_destroy(&object->attributes.lock.mutex);
    free(object);
    return nullptr;
  }
  return object;
}

void ObjectForget(ObjectRecord *object) {
  if (object != nullptr) ObjectHandles().Remove(reinterpret_cast<CK_OBJECT_HANDLE>(object));
}

void ObjectRelease(void *item) {
  auto *object = static_cast<ObjectRecord *>(item);
  if (object == nullptr) return;
  ObjectForget(object);
  LListDestroy(&object->attributes);
  pthread_mutex_destroy(&object->attributes.lock.mutex);
  zyn::SecureZero(object, sizeof(*object));
  free(object);
}

ObjectRecord *ObjectFromHandle(CK_OBJECT_HANDLE handle) {
  // Registered handles are exactly the live records (registered at creation,
  // forgotten before release), so nothing is read at an unknown address.
  return ObjectHandles().Contains(handle) ? reinterpret_cast<ObjectRecord *>(handle) : nullptr;
}

void ObjectListInit(LListRoot *list) { LListInit(list, LListCompareIdentity, ObjectRelease); }

AttributeRecord *ObjectFindAttribute(ObjectRecord *object, CK_ATTRIBUTE_TYPE type) {
  if (object == nullptr) return nullptr;
  LListNode *node = LListFind(&object->attributes, &type);
  return node == nullptr ? nullptr : static_cast<AttributeRecord *>(node->item);
}

bool ObjectGetBool(ObjectRecord *object, CK_ATTRIBUTE_TYPE type, CK_BBOOL *value) {
  CK_BBOOL read_value = 0;
  bool ok = ObjectReadAttribute(object, type, [](const AttributeRecord *attribute, void *arg) {
    if (attribute->value == nullptr || attribute->length == 0) return false;
    *static_cast<CK_BBOOL *>(arg) = *static_cast<const CK_BYTE *>(attribute->value);
    return true;
  }, &read_value);
  if (ok && value != nullptr) *value = read_value;
  return ok;
}

bool ObjectIsTrue(ObjectRecord *object, CK_ATTRIBUTE_TYPE type, bool any_nonzero) {
  CK_BBOOL value = 0;
  if (!ObjectGetBool(object, type, &value)) return false;
  return any_nonzero ? value != 0 : value == CK_TRUE;
}

bool ObjectGetUlong(ObjectRecord *object, CK_ATTRIBUTE_TYPE type, CK_ULONG *value) {
  CK_ULONG read_value = 0;
  bool ok = ObjectReadAttribute(object, type, [](const AttributeRecord *attribute, void *arg) {
    if (attribute->value == nullptr || attribute->length < sizeof(CK_ULONG)) return false;
    memcpy(arg, attribute->value, sizeof(CK_ULONG));
    return true;
  }, &read_value);
  if (ok && value != nullptr) *value = read_value;
  return ok;
}

bool ObjectAppendAttribute(ObjectRecord *object, CK_ATTRIBUTE_TYPE type, const void *value, CK_ULONG length) {
  if (object == nullptr) return false;
  AttributeRecord *attribute = NewAttribute(type, value, length);
  if (attribute == nullptr) return false;
  LListAppend(&object->attributes, attribute);
  return true;
}

void SetObjectAttribute(ObjectRecord *object, CK_ATTRIBUTE_TYPE type, const void *value, CK_ULONG length) {
  if (object == nullptr) return;
  LListRemove(&object->attributes, &type);
  if (value != nullptr && length != 0) ObjectAppendAttribute(object, type, value, length);
}

ObjectRecord *ObjectDuplicate(ObjectRecord *source, bool keep_empty) {
  if (source == nullptr) return nullptr;
  ObjectRecord *copy = ObjectNew();
  if (copy == nullptr) return nullptr;
  struct Walk {
    ObjectRecord *copy;
    bool keep_empty;
    bool ok;
  } walk{copy, keep_empty, true};
  LListVisit(&source->attributes, [](void *item, void *arg) {
    auto *attribute = static_cast<AttributeRecord *>(item);
    auto *w = static_cast<Walk *>(arg);
    if ((attribute->value == nullptr || attribute->length == 0) && !w->keep_empty) return true;
    w->ok = ObjectAppendAttribute(w->copy, attribute->type, attribute->value, attribute->length);
    return w->ok;
  }, &walk);
  if (!walk.ok) {
    ObjectRelease(copy);
    return nullptr;
  }
  return copy;
}

CK_RV CheckTemplate(const ObjectContext *ctx, ObjectRecord *object, const CK_ATTRIBUTE *templ, CK_ULONG count,
                    bool creating) {
  if (object == nullptr) return CKR_OK;
  int index = ObjectTemplateIndex(object);
  if (index <= 0) return CKR_ARGUMENTS_BAD;
  if (count != 0 && templ == nullptr) return CKR_ARGUMENTS_BAD;
  bool so = ctx != nullptr && ctx->so_logged_in;
  bool anybody = so || (ctx != nullptr && ctx->user_logged_in);
  for (CK_ULONG i = 0; i < count; ++i) {
    CK_RV rv = CheckEntry(templ[i], TemplateFindRow(index, templ[i].type), object, creating, anybody, so);
    if (rv != CKR_OK) return rv;
  }
  return CKR_OK;
}

CK_RV NewObjectFromTemplate(const ObjectContext *ctx, const CK_ATTRIBUTE *templ, CK_ULONG count,
                            ObjectRecord **out) {
  if (out == nullptr) return CKR_ARGUMENTS_BAD;
  *out = nullptr;
  if (count != 0 && templ == nullptr) return CKR_ARGUMENTS_BAD;
  ObjectRecord *object = ObjectNew();
  if (object == nullptr) return CKR_HOST_MEMORY;
  for (CK_ULONG i = 0; i < count; ++i) {
    if (templ[i].pValue == nullptr || templ[i].ulValueLen == 0) continue;
    if (!ObjectAppendAttribute(object, templ[i].type, templ[i].pValue, templ[i].ulValueLen)) {
      ObjectRelease(object);
      return CKR_HOST_MEMORY;
    }
  }
  CK_RV rv = CheckTemplate(ctx, object, templ, count, true);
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
  if (ObjectGetBool(object, CKA_MODIFIABLE, &modifiable) && modifiable == 0) return CKR_TEMPLATE_INCONSISTENT;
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
    CK_ULONG length = entry.pValue != nullptr ? entry.ulValueLen : 0;
    if (length != 0) {
      copy = malloc(length);
      if (copy == nullptr) return CKR_HOST_MEMORY;
      memcpy(copy, entry.pValue, length);
    }
    LListWriteLock(&object->attributes);
    void *old_value = attribute->value;
    CK_ULONG old_length = attribute->length;
    attribute->value = copy;
    attribute->length = length;
    LListWriteUnlock(&object->attributes);
    if (old_value != nullptr) {
      zyn::SecureZero(old_value, old_length);
      free(old_value);
    }
  }
  return CKR_OK;
}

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
      if (!ObjectGetBool(source, rule.always, &always)) continue;
      if (always != 0) {
        if (!ObjectGetBool(source, rule.current, &current)) continue;
        expected = rule.invert ? (current == 0 ? 1 : 0) : (current != 0 ? 1 : 0);
      }
    } else {
      CK_BBOOL current = 0;
      if (!ObjectGetBool(source, rule.current, &current)) continue;
      expected = current != 0 ? 1 : 0;
    }
    CK_BBOOL held = 0;
    if (ObjectGetBool(target, rule.target, &held)) {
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
  CK_BBOOL extractable = 1;
  return ObjectGetBool(object, CKA_EXTRACTABLE, &extractable) && extractable == 0;
}

void AddObjectToOwner(const ObjectContext *ctx, ObjectRecord *object) {
  if (ctx == nullptr || object == nullptr) return;
  bool token = ObjectIsTrue(object, CKA_TOKEN);
  LListInsert(token ? ctx->token_objects : ctx->session_objects, object);
  if (token && ctx->token_objects_changed != nullptr) ctx->token_objects_changed(ctx->hook_arg);
}
