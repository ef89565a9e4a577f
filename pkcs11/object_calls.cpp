// The C_ entries of object management and object search: the session check,
// then the object layer's function over the session's ObjectContext.
#include "export.h"
#include "objects/handles.h"
#include "objects/management.h"
#include "objects/search.h"
#include "token/keystore.h"
#include "token/object_saves.h"
#include "token/session.h"

namespace {

// WithObjects checks the session handle, then runs action with the session
// and the ObjectContext of the call.
template <typename Action>
CK_RV WithObjects(CK_SESSION_HANDLE handle, Action action) {
  SessionScope scope(handle);
  if (scope.rv() != CKR_OK) return scope.rv();
  const ObjectContext ctx = scope.Objects();
  return action(scope.session(), &ctx);
}

// WithSavedObjects is WithObjects for the calls that change objects: it holds
// the slot mutex, so the change and its save are one step for the slot.
template <typename Action>
CK_RV WithSavedObjects(CK_SESSION_HANDLE handle, Action action) {
  SessionScope scope(handle);
  if (scope.rv() != CKR_OK) return scope.rv();
  SlotLock lock(scope.slot());
  const ObjectContext ctx = scope.Objects();
  return action(scope.slot(), &ctx);
}

// WithFreshObjects is WithObjects after the slot took in changes other
// processes made to the keystore; a stat showing the file as it was at the
// last look skips the slot mutex and the file read.
template <typename Action>
CK_RV WithFreshObjects(CK_SESSION_HANDLE handle, Action action) {
  SessionScope scope(handle);
  if (scope.rv() != CKR_OK) return scope.rv();
  if (!TokenSeenUnchanged(scope.slot())) {
    SlotLock lock(scope.slot());
    TokenRefresh(scope.slot());
  }
  const ObjectContext ctx = scope.Objects();
  return action(scope.session(), &ctx);
}

// A null phObject is refused before the session is looked at.
CK_RV CreateObject(CK_SESSION_HANDLE handle, const CK_ATTRIBUTE *templ, CK_ULONG count, CK_OBJECT_HANDLE_PTR out) {
  if (CK_RV rv = ObjectCreateCheckOut(out); rv != CKR_OK) return rv;
  return WithSavedObjects(handle, [&](SlotRecord &slot, const ObjectContext *ctx) {
    return SaveNewObject(slot, ObjectCreate(ctx, templ, count, out), out);
  });
}

}  // namespace

ZYN_API CK_RV C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                             CK_OBJECT_HANDLE_PTR phObject) {
  return CreateObject(hSession, pTemplate, ulCount, phObject);
}

ZYN_API CK_RV C_CopyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                           CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phNewObject) {
  return WithSavedObjects(hSession, [&](SlotRecord &slot, const ObjectContext *ctx) {
    return SaveNewObject(slot, ObjectCopy(ctx, hObject, pTemplate, ulCount, phNewObject), phNewObject);
  });
}

ZYN_API CK_RV C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
  return WithSavedObjects(hSession, [&](SlotRecord &slot, const ObjectContext *ctx) {
    auto destroy = [&] { return ObjectDestroy(ctx, hObject); };
    return SaveDestroy(
        slot, *ctx, hObject, [](void *f) { return (*static_cast<decltype(destroy) *>(f))(); }, &destroy);
  });
}

ZYN_API CK_RV C_GetObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ULONG_PTR pulSize) {
  return WithObjects(hSession,
                     [&](SessionRecord &, const ObjectContext *ctx) { return ObjectGetSize(ctx, hObject, pulSize); });
}

ZYN_API CK_RV C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                                  CK_ULONG ulCount) {
  ObjectHandles().Prefetch(hObject);  // arrives while the session and the keystore are checked
  return WithFreshObjects(hSession, [&](SessionRecord &, const ObjectContext *ctx) {
    return ObjectGetAttributes(ctx, hObject, pTemplate, ulCount);
  });
}

ZYN_API CK_RV C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                                  CK_ULONG ulCount) {
  return WithSavedObjects(hSession, [&](SlotRecord &slot, const ObjectContext *ctx) {
    auto set = [&] { return ObjectSetAttributes(ctx, hObject, pTemplate, ulCount); };
    return SaveAttributes(
        slot, *ctx, hObject, [](void *f) { return (*static_cast<decltype(set) *>(f))(); }, &set);
  });
}

// The search state is the session's: a session shared between threads runs
// one search call at a time.
ZYN_API CK_RV C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  return WithFreshObjects(hSession, [&](SessionRecord &s, const ObjectContext *) {
    SessionOperations one_at_a_time(s);
    return SearchInit(&s.search, pTemplate, ulCount);
  });
}

ZYN_API CK_RV C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxObjectCount,
                            CK_ULONG_PTR pulObjectCount) {
  return WithObjects(hSession, [&](SessionRecord &s, const ObjectContext *ctx) {
    SessionOperations one_at_a_time(s);
    return SearchNext(&s.search, ctx, phObject, ulMaxObjectCount, pulObjectCount);
  });
}

ZYN_API CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE hSession) {
  return WithObjects(hSession, [&](SessionRecord &s, const ObjectContext *) {
    SessionOperations one_at_a_time(s);
    return SearchFinal(&s.search);
  });
}
