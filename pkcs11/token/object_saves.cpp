/*
 * Keeps objects in memory and the keystore file in step. Creations and attribute changes happen in
 * memory first, then TokenSave runs, and a failure is undone; a destroy saves first, so a failed
 * save leaves the object untouched. Being on slot.tokenObjects decides whether a save is needed.
 */
#include "token/object_saves.h"

#include "objects/management.h"
#include "token/keystore.h"

namespace {

bool IsTokenListed(SlotRecord &slot, ObjectRecord *object) { return ObjectLinkedIn(object, &slot.tokenObjects); }

// A private copy of an object's attributes, reachable by no handle.
ObjectRecord *Snapshot(ObjectRecord *object) { return ObjectDuplicate(object, true, false); }

}  // namespace

CK_RV SaveNewObject(SlotRecord &slot, CK_RV rv, CK_OBJECT_HANDLE_PTR handle) {
  if (rv != CKR_OK || handle == nullptr) return rv;
  return SaveNewObjects(slot, nullptr, handle, 1);
}

CK_RV SaveNewObjects(SlotRecord &slot, LListRoot *session_objects, CK_OBJECT_HANDLE *handles, size_t count) {
  bool any_token = false;
  for (size_t i = 0; i < count; i++) {
    ObjectHold hold(handles[i]);
    any_token = any_token || IsTokenListed(slot, hold.get());
  }
  // Session objects alone cause no write to the file.
  if (!any_token) return CKR_OK;
  CK_RV rv = TokenSave(slot);
  if (rv == CKR_OK) return rv;
  for (size_t i = 0; i < count; i++) {
    ObjectHold hold(handles[i]);
    ObjectRecord *object = hold.get();
    if (object == nullptr) continue;
    // Read before ObjectForget, since it picks the list to unlink from.
    bool token = IsTokenListed(slot, object);
    ObjectForget(object);
    if (token) {
      LListRemove(&slot.tokenObjects, object);
    } else if (session_objects != nullptr) {
      LListRemove(session_objects, object);
    }
    handles[i] = CK_INVALID_HANDLE;
  }
  return rv;
}

CK_RV SaveDestroy(SlotRecord &slot, const ObjectContext &ctx, CK_OBJECT_HANDLE handle, CK_RV (*destroy)(void *),
                  void *arg) {
  ObjectHold hold(handle);
  ObjectRecord *object = hold.get();
  // Here destroy alone gives the answer, and the file is not written.
  if (!IsTokenListed(slot, object) || !TokenWriteAllowed(&ctx)) return destroy(arg);
  CK_RV rv = TokenSave(slot, object);
  if (rv != CKR_OK) return rv;
  rv = destroy(arg);
  if (rv != CKR_OK) {
    TokenSave(slot);  // refused after all: the file gets the object back
  } else {
    // The file already lacks the object, so no second save is needed.
    TokenMarkSaved(slot);
  }
  return rv;
}

CK_RV SaveAttributes(SlotRecord &slot, const ObjectContext &ctx, CK_OBJECT_HANDLE handle, CK_RV (*set)(void *),
                     void *arg) {
  ObjectHold hold(handle);
  ObjectRecord *object = hold.get();
  if (object == nullptr) return set(arg);
  // List and owner are noted before set runs, because set may move the object to another list.
  const bool was_token = IsTokenListed(slot, object);
  const uint64_t owner = object->owner;
  ObjectRecord *before = Snapshot(object);
  if (before == nullptr) return CKR_HOST_MEMORY;
  CK_RV rv = set(arg);
  const bool is_token = IsTokenListed(slot, object);
  // An object that left the token's list also changes the file, so either side counts.
  if (rv == CKR_OK && (was_token || is_token)) {
    CK_RV saved = TokenSave(slot);
    if (saved != CKR_OK) {
      ObjectSwapAttributes(object, before);
      if (was_token != is_token) ObjectMoveBack(&ctx, object, was_token, owner);
      rv = saved;
    }
  }
  // Freed now: after an undo it holds attributes in the object's block,
  // which may go as soon as the object's hold is given up.
  ObjectDiscard(before);
  return rv;
}
