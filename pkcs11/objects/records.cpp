#include "objects/records.h"

#include <cstdlib>
#include <cstring>

#include "objects/handles.h"
#include "secure.h"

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
  // Whole cache lines of its own: the counts and locks that every call on
  // the object writes share no line with another record.
  constexpr size_t kLine = 64;
  constexpr size_t kSize = (sizeof(ObjectRecord) + kLine - 1) / kLine * kLine;
  auto *object = static_cast<ObjectRecord *>(aligned_alloc(kLine, kSize));
  if (object == nullptr) return nullptr;
  memset(static_cast<void *>(object), 0, kSize);
  LListInit(&object->attributes, LListCompareAttributeType, AttributeRelease);
  object->handle = NextObjectHandle();
  object->refs = 1;
  if (!ObjectHandles().Add(object->handle, object)) {
    LListFinal(&object->attributes);
    free(object);
    return nullptr;
  }
  return object;
}

void ObjectForget(ObjectRecord *object) {
  if (object != nullptr) ObjectHandles().Remove(object->handle);
}

void ObjectPut(ObjectRecord *object) {
  if (object == nullptr || __atomic_sub_fetch(&object->refs, 1, __ATOMIC_ACQ_REL) != 0) return;
  LListFinal(&object->attributes);
  zyn::SecureZero(object, sizeof(*object));
  free(object);
}

void ObjectRelease(void *item) {
  auto *object = static_cast<ObjectRecord *>(item);
  if (object == nullptr) return;
  ObjectForget(object);
  ObjectPut(object);
}

ObjectRecord *ObjectAcquire(CK_OBJECT_HANDLE handle) {
  // Registered handles are exactly the records still referenced by their
  // list (registered at creation, forgotten before that reference goes), so
  // taking a reference under the registry lock keeps the record alive.
  ObjectRecord *found = nullptr;
  ObjectHandles().IfLive(handle, [&](void *live) {
    found = static_cast<ObjectRecord *>(live);
    __atomic_add_fetch(&found->refs, 1, __ATOMIC_RELAXED);
  });
  return found;
}

namespace {
ObjectHoldHook g_hold_hook = nullptr;
}  // namespace

void SetObjectHoldHook(ObjectHoldHook hook) { __atomic_store_n(&g_hold_hook, hook, __ATOMIC_RELEASE); }

ObjectHold::ObjectHold(CK_OBJECT_HANDLE handle) : object_(ObjectAcquire(handle)) {
  ObjectHoldHook hook = __atomic_load_n(&g_hold_hook, __ATOMIC_ACQUIRE);
  if (hook != nullptr && object_ != nullptr) hook(handle);
}

ObjectRecord *ObjectFromHandle(CK_OBJECT_HANDLE handle) {
  ObjectRecord *found = nullptr;
  ObjectHandles().IfLive(handle, [&](void *live) { found = static_cast<ObjectRecord *>(live); });
  return found;
}

void ObjectListInit(LListRoot *list) {
  LListInit(list, LListCompareIdentity, ObjectRelease);
  // A walk of the list reads its objects' attributes without locking each.
  LListSetNested(list, [](void *item) { return &static_cast<ObjectRecord *>(item)->attributes; });
}

AttributeRecord *ObjectFindAttribute(ObjectRecord *object, CK_ATTRIBUTE_TYPE type) {
  if (object == nullptr) return nullptr;
  LListNode *node = LListFind(&object->attributes, &type);
  return node == nullptr ? nullptr : static_cast<AttributeRecord *>(node->item);
}

bool ObjectGetBool(ObjectRecord *object, CK_ATTRIBUTE_TYPE type, CK_BBOOL *value) {
  CK_BBOOL read_value = 0;
  bool ok = ObjectReadAttribute(
      object, type,
      [](const AttributeRecord *attribute, void *arg) {
        if (attribute->value == nullptr || attribute->length == 0) return false;
        *static_cast<CK_BBOOL *>(arg) = *static_cast<const CK_BYTE *>(attribute->value);
        return true;
      },
      &read_value);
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
  bool ok = ObjectReadAttribute(
      object, type,
      [](const AttributeRecord *attribute, void *arg) {
        if (attribute->value == nullptr || attribute->length < sizeof(CK_ULONG)) return false;
        memcpy(arg, attribute->value, sizeof(CK_ULONG));
        return true;
      },
      &read_value);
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
  LListVisit(
      &source->attributes,
      [](void *item, void *arg) {
        auto *attribute = static_cast<AttributeRecord *>(item);
        auto *w = static_cast<Walk *>(arg);
        if ((attribute->value == nullptr || attribute->length == 0) && !w->keep_empty) return true;
        w->ok = ObjectAppendAttribute(w->copy, attribute->type, attribute->value, attribute->length);
        return w->ok;
      },
      &walk);
  if (!walk.ok) {
    ObjectRelease(copy);
    return nullptr;
  }
  return copy;
}
