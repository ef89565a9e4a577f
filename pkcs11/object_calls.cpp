// The C_ entries of object management and object search: the session check,
// then the object layer's function over the session's ObjectContext.
#include "export.h"
#include "objects/management.h"
#include "objects/search.h"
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

// A null phObject is refused before the session is looked at.
CK_RV CreateObject(CK_SESSION_HANDLE handle, const CK_ATTRIBUTE *templ, CK_ULONG count, CK_OBJECT_HANDLE_PTR out) {
  if (CK_RV rv = ObjectCreateCheckOut(out); rv != CKR_OK) return rv;
  return WithObjects(handle, [&](SessionRecord &, const ObjectContext *ctx) { return ObjectCreate(ctx, templ, count, out); });
}

}  // namespace

ZYN_API CK_RV C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                             CK_OBJECT_HANDLE_PTR phObject) {
  return CreateObject(hSession, pTemplate, ulCount, phObject);
}

ZYN_API CK_RV C_CopyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                           CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phNewObject) {
  return WithObjects(hSession, [&](SessionRecord &, const ObjectContext *ctx) {
    return ObjectCopy(ctx, hObject, pTemplate, ulCount, phNewObject);
  });
}

ZYN_API CK_RV C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
  return WithObjects(hSession, [&](SessionRecord &, const ObjectContext *ctx) { return ObjectDestroy(ctx, hObject); });
}

ZYN_API CK_RV C_GetObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ULONG_PTR pulSize) {
  return WithObjects(hSession,
                     [&](SessionRecord &, const ObjectContext *ctx) { return ObjectGetSize(ctx, hObject, pulSize); });
}

ZYN_API CK_RV C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                                  CK_ULONG ulCount) {
  return WithObjects(hSession, [&](SessionRecord &, const ObjectContext *ctx) {
    return ObjectGetAttributes(ctx, hObject, pTemplate, ulCount);
  });
}

ZYN_API CK_RV C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                                  CK_ULONG ulCount) {
  return WithObjects(hSession, [&](SessionRecord &, const ObjectContext *ctx) {
    return ObjectSetAttributes(ctx, hObject, pTemplate, ulCount);
  });
}

// The search state is the session's: a session shared between threads runs
// one search call at a time.
ZYN_API CK_RV C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  return WithObjects(hSession, [&](SessionRecord &s, const ObjectContext *) {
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
