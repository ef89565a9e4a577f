#include "objects/management.h"

#include <cstring>
#include <mutex>

#include "objects/attribute_rules.h"
#include "objects/object_defaults.h"
#include "objects/templates.h"

namespace {

// Destroying an object and moving it between the token's and a session's
// list take this lock, so an object in transit is never missed by a destroy
// nor put back after one.
std::mutex g_object_moves;

void NotifyTokenChange(const ObjectContext *ctx) {
  if (ctx->token_objects_changed != nullptr) ctx->token_objects_changed(ctx->hook_arg);
}

// The value of the first entry of type in a template is TRUE.
bool TemplateSetsTrue(const CK_ATTRIBUTE *templ, CK_ULONG count, CK_ATTRIBUTE_TYPE type) {
  for (CK_ULONG i = 0; i < count; ++i) {
    if (templ[i].type != type) continue;
    return templ[i].pValue != nullptr && templ[i].ulValueLen >= 1 &&
           *static_cast<const CK_BYTE *>(templ[i].pValue) == CK_TRUE;
  }
  return false;
}

// Some CKA_PRIVATE entry of a template is nonzero: applied, it makes the object private.
bool TemplateMakesPrivate(const CK_ATTRIBUTE *templ, CK_ULONG count) {
  for (CK_ULONG i = 0; i < count; ++i) {
    if (templ[i].type == CKA_PRIVATE && templ[i].pValue != nullptr && templ[i].ulValueLen >= 1 &&
        *static_cast<const CK_BYTE *>(templ[i].pValue) != 0) {
      return true;
    }
  }
  return false;
}

// Protected for reading: a key (class and key type held) that is sensitive or
// not extractable.
bool ReadProtected(ObjectRecord *object) {
  if (ObjectFindAttribute(object, CKA_CLASS) == nullptr || ObjectFindAttribute(object, CKA_KEY_TYPE) == nullptr) {
    return false;
  }
  if (ObjectIsTrue(object, CKA_SENSITIVE, true)) return true;
  CK_BBOOL extractable = 1;
  return ObjectGetBool(object, CKA_EXTRACTABLE, &extractable) && extractable == 0;
}

// The held object of a call when the caller may use it, else null.
ObjectRecord *Usable(const ObjectContext *ctx, ObjectRecord *held) {
  return ObjectAccessible(ctx, held) ? held : nullptr;
}
ObjectRecord *Usable(const ObjectContext *ctx, const ObjectHold &hold) { return Usable(ctx, hold.get()); }

// Destroys every object of list that pick chooses. One at a time: a removed
// node that readers keep alive is marked, and walks pass marked nodes by.
// The object found is held past the walk: a caller without the slot lock
// (the last user of a closed session) may race a destroy of the same object.
template <typename Pick>
void DestroyObjectsWhere(LListRoot *list, Pick pick) {
  for (;;) {
    struct Search {
      Pick *pick;
      ObjectRecord *found;
    } search{&pick, nullptr};
    LListVisit(
        list,
        [](void *item, void *arg) {
          auto *s = static_cast<Search *>(arg);
          if (!(*s->pick)(static_cast<ObjectRecord *>(item))) return true;
          s->found = static_cast<ObjectRecord *>(item);
          ObjectRetain(s->found);
          return false;
        },
        &search);
    if (search.found == nullptr) return;
    ObjectForget(search.found);
    LListRemove(list, search.found);
    ObjectPut(search.found);
  }
}

}  // namespace

bool ObjectAccessible(const ObjectContext *ctx, ObjectRecord *object) {
  return ctx != nullptr && object != nullptr && (ctx->user_logged_in || !ObjectIsPrivate(object));
}

void DestroySessionObjects(LListRoot *list, uint64_t session) {
  DestroyObjectsWhere(list, [session](ObjectRecord *object) { return object->owner == session; });
}

void DestroyPrivateObjects(LListRoot *list) {
  DestroyObjectsWhere(list, [](ObjectRecord *object) { return ObjectIsPrivate(object); });
}

void AddObjectToOwner(const ObjectContext *ctx, ObjectRecord *object) {
  if (ctx == nullptr || object == nullptr) return;
  bool token = ObjectIsTrue(object, CKA_TOKEN);
  object->owner = token ? 0 : ctx->session;
  if (!token && ctx->session_objects_made != nullptr)
    __atomic_add_fetch(ctx->session_objects_made, 1, __ATOMIC_RELEASE);
  LListInsert(token ? ctx->token_objects : ctx->session_objects, object);
  if (token && ctx->token_objects_changed != nullptr) ctx->token_objects_changed(ctx->hook_arg);
}

void ObjectMoveBack(const ObjectContext *ctx, ObjectRecord *object, bool to_token, uint64_t owner) {
  if (ctx == nullptr || object == nullptr) return;
  std::lock_guard<std::mutex> moves(g_object_moves);
  if (!to_token) ObjectKeepHandle(object);
  // Not found: destroyed meanwhile, or its list dropped.
  if (LListUnlink(to_token ? ctx->session_objects : ctx->token_objects, object) == 0) return;
  object->owner = owner;
  LListInsert(to_token ? ctx->token_objects : ctx->session_objects, object);
}

CK_RV ObjectCreateCheckOut(CK_OBJECT_HANDLE_PTR phObject) {
  if (phObject == nullptr) return CKR_OBJECT_HANDLE_INVALID;
  *phObject = CK_INVALID_HANDLE;
  return CKR_OK;
}

bool TokenWriteAllowed(const ObjectContext *ctx) {
  return ctx->rw_session && ctx->slot_state >= static_cast<int32_t>(CKS_RW_PUBLIC_SESSION) &&
         ctx->slot_state <= static_cast<int32_t>(CKS_RW_SO_FUNCTIONS);
}

CK_RV ObjectCreate(const ObjectContext *ctx, const CK_ATTRIBUTE *templ, CK_ULONG count, CK_OBJECT_HANDLE_PTR phObject) {
  CK_RV rv = ObjectCreateCheckOut(phObject);
  if (rv != CKR_OK) return rv;
  if (ctx == nullptr) return CKR_ARGUMENTS_BAD;
  ObjectRecord *object = nullptr;
  rv = NewObjectFromTemplate(ctx, templ, count, &object);
  if (rv != CKR_OK) return rv;
  rv = CompleteObject(object, ObjectOrigin::kCreated);
  // A private object is made only while the user is logged in.
  if (rv == CKR_OK && !ObjectAccessible(ctx, object)) rv = CKR_USER_NOT_LOGGED_IN;
  if (rv == CKR_OK && ObjectIsTrue(object, CKA_TOKEN) && !TokenWriteAllowed(ctx)) rv = CKR_TOKEN_WRITE_PROTECTED;
  if (rv != CKR_OK) {
    ObjectRelease(object);
    return rv;
  }
  // Once linked, the object belongs to its list and may go at any time.
  *phObject = object->handle;
  AddObjectToOwner(ctx, object);
  return CKR_OK;
}

CK_RV ObjectCopy(const ObjectContext *ctx, CK_OBJECT_HANDLE hObject, const CK_ATTRIBUTE *templ, CK_ULONG count,
                 CK_OBJECT_HANDLE_PTR phNewObject) {
  if (ctx == nullptr) return CKR_ARGUMENTS_BAD;
  ObjectHold hold(hObject);
  ObjectRecord *source = Usable(ctx, hold);
  if (source == nullptr) return CKR_OBJECT_HANDLE_INVALID;
  if (phNewObject == nullptr) return CKR_FUNCTION_FAILED;
  *phNewObject = CK_INVALID_HANDLE;
  CK_RV rv = CheckTemplate(ctx, source, templ, count, true);
  if (rv != CKR_OK) return rv;
  ObjectRecord *copy = ObjectDuplicate(source, true);
  if (copy == nullptr) return CKR_HOST_MEMORY;
  if (LListCount(&copy->attributes) == 0) {
    ObjectRelease(copy);
    return CKR_TEMPLATE_INCONSISTENT;
  }
  bool token = ObjectIsTrue(copy, CKA_TOKEN) || TemplateSetsTrue(templ, count, CKA_TOKEN);
  if (token && !TokenWriteAllowed(ctx)) {
    ObjectRelease(copy);
    return CKR_TOKEN_WRITE_PROTECTED;
  }
  rv = ApplyTemplate(ctx, copy, templ, count);
  if (rv == CKR_OK && InheritKeySecurity(source, copy, false) != CKR_OK) rv = CKR_TEMPLATE_INCONSISTENT;
  if (rv == CKR_OK && !ObjectAccessible(ctx, copy)) rv = CKR_USER_NOT_LOGGED_IN;
  if (rv != CKR_OK) {
    ObjectRelease(copy);
    return rv;
  }
  *phNewObject = copy->handle;
  AddObjectToOwner(ctx, copy);
  return CKR_OK;
}

CK_RV ObjectDestroy(const ObjectContext *ctx, CK_OBJECT_HANDLE hObject) {
  if (ctx == nullptr) return CKR_ARGUMENTS_BAD;
  ObjectHold hold(hObject);
  ObjectRecord *object = Usable(ctx, hold);
  if (object == nullptr) return CKR_OBJECT_HANDLE_INVALID;
  bool token = ObjectIsTrue(object, CKA_TOKEN);
  if (token && !TokenWriteAllowed(ctx)) return CKR_TOKEN_WRITE_PROTECTED;
  LListRoot *list = token ? ctx->token_objects : ctx->session_objects;
  LListRoot *other = token ? ctx->session_objects : ctx->token_objects;
  {
    // Of two destroys of one object one succeeds; an object that a change of
    // CKA_TOKEN is moving is found in the list it is moving to.
    std::lock_guard<std::mutex> moves(g_object_moves);
    if (LListRemove(list, object) == 0 && LListRemove(other, object) == 0) return CKR_OBJECT_HANDLE_INVALID;
  }
  // The list's reference is gone, or goes once a parked search cursor moves
  // on; the handle is invalid for every caller from now on either way.
  ObjectForget(object);
  if (token) NotifyTokenChange(ctx);
  return CKR_OK;
}

CK_RV ObjectGetSize(const ObjectContext *ctx, CK_OBJECT_HANDLE hObject, CK_ULONG_PTR pulSize) {
  if (ctx == nullptr) return CKR_ARGUMENTS_BAD;
  ObjectReading reading(hObject);
  ObjectRecord *object = Usable(ctx, reading.get());
  if (object == nullptr) return CKR_OBJECT_HANDLE_INVALID;
  if (pulSize == nullptr) return CKR_ARGUMENTS_BAD;
  CK_ULONG size = 0;
  LListVisit(
      &object->attributes,
      [](void *item, void *arg) {
        *static_cast<CK_ULONG *>(arg) += 64 + static_cast<AttributeRecord *>(item)->length;
        return true;
      },
      &size);
  *pulSize = size;
  return CKR_OK;
}

CK_RV ObjectGetAttributes(const ObjectContext *ctx, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR templ, CK_ULONG count) {
  if (ctx == nullptr) return CKR_ARGUMENTS_BAD;
  // Held for reading for the whole call: the reads inside neither wait for
  // a writer halfway nor take a lock.
  ObjectReading reading(hObject);
  ObjectRecord *object = Usable(ctx, reading.get());
  if (object == nullptr) return CKR_OBJECT_HANDLE_INVALID;
  bool protected_object = ReadProtected(object);
  if (count == 0) return CKR_OK;
  if (templ == nullptr) return CKR_ARGUMENTS_BAD;
  int index = ObjectTemplateIndex(object);
  CK_RV result = CKR_OK;
  for (CK_ULONG i = 0; i < count; ++i) {
    CK_ATTRIBUTE &entry = templ[i];
    const TemplateRow *row = index >= 0 ? TemplateFindRow(index, entry.type) : nullptr;
    struct Read {
      CK_ATTRIBUTE *entry;
      bool withheld;
      CK_RV rv;
    } read{&entry, protected_object && row != nullptr && (row->flags & template_flag::kSensitive) != 0, CKR_OK};
    // The value is copied while the attribute list is read-locked.
    bool found = ObjectReadAttribute(
        object, entry.type,
        [](const AttributeRecord *attribute, void *arg) {
          auto *r = static_cast<Read *>(arg);
          CK_ATTRIBUTE &e = *r->entry;
          if (r->withheld) {
            e.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            r->rv = CKR_ATTRIBUTE_SENSITIVE;
          } else if (e.pValue == nullptr) {
            e.ulValueLen = attribute->length;
          } else if (e.ulValueLen < attribute->length) {
            e.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            r->rv = CKR_BUFFER_TOO_SMALL;
          } else {
            if (attribute->length != 0) memcpy(e.pValue, attribute->value, attribute->length);
            e.ulValueLen = attribute->length;
          }
          return true;
        },
        &read);
    if (!found) {
      entry.ulValueLen = CK_UNAVAILABLE_INFORMATION;
      result = CKR_ATTRIBUTE_TYPE_INVALID;
    } else if (read.rv != CKR_OK) {
      result = read.rv;
    }
  }
  return result;
}

CK_RV ObjectSetAttributes(const ObjectContext *ctx, CK_OBJECT_HANDLE hObject, const CK_ATTRIBUTE *templ,
                          CK_ULONG count) {
  if (ctx == nullptr) return CKR_ARGUMENTS_BAD;
  ObjectHold hold(hObject);
  ObjectRecord *object = Usable(ctx, hold);
  if (object == nullptr) return CKR_OBJECT_HANDLE_INVALID;
  if (CK_RV rv = CheckTemplateShape(templ, count); rv != CKR_OK) return rv;
  bool was_token = ObjectIsTrue(object, CKA_TOKEN);
  if ((was_token || TemplateSetsTrue(templ, count, CKA_TOKEN)) && !TokenWriteAllowed(ctx))
    return CKR_TOKEN_WRITE_PROTECTED;
  if (!ctx->user_logged_in && TemplateMakesPrivate(templ, count)) return CKR_USER_NOT_LOGGED_IN;
  CK_RV rv = ApplyTemplate(ctx, object, templ, count);
  if (rv != CKR_OK) return rv;
  bool is_token = ObjectIsTrue(object, CKA_TOKEN);
  if (is_token != was_token) {
    std::lock_guard<std::mutex> moves(g_object_moves);
    if (was_token) ObjectKeepHandle(object);
    // Not found: destroyed meanwhile, or its list dropped.
    if (LListUnlink(was_token ? ctx->token_objects : ctx->session_objects, object) == 0) {
      return CKR_FUNCTION_FAILED;
    }
    AddObjectToOwner(ctx, object);
    if (was_token) NotifyTokenChange(ctx);  // AddObjectToOwner reported the other direction
  } else if (is_token) {
    NotifyTokenChange(ctx);
  }
  return rv;
}
