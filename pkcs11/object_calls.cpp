// The C_ entries of object management and object search: the session check,
// then the object layer's function over the session's ObjectContext.
#include "export.h"
#include "objmgmt.h"
#include "search.h"
#include "session.h"

ZYN_API CK_RV C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                             CK_OBJECT_HANDLE_PTR phObject) {
  // A null phObject is refused before the session is looked at.
  if (CK_RV rv = ObjectCreateCheckOut(phObject); rv != CKR_OK) return rv;
  SessionScope scope(hSession);
  if (scope.rv() != CKR_OK) return scope.rv();
  ObjectContext ctx = scope.Objects();
  return ObjectCreate(&ctx, pTemplate, ulCount, phObject);
}

ZYN_API CK_RV C_CopyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                           CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phNewObject) {
  SessionScope scope(hSession);
  if (scope.rv() != CKR_OK) return scope.rv();
  ObjectContext ctx = scope.Objects();
  return ObjectCopy(&ctx, hObject, pTemplate, ulCount, phNewObject);
}

ZYN_API CK_RV C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
  SessionScope scope(hSession);
  if (scope.rv() != CKR_OK) return scope.rv();
  ObjectContext ctx = scope.Objects();
  return ObjectDestroy(&ctx, hObject);
}

ZYN_API CK_RV C_GetObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ULONG_PTR pulSize) {
  SessionScope scope(hSession);
  if (scope.rv() != CKR_OK) return scope.rv();
  ObjectContext ctx = scope.Objects();
  return ObjectGetSize(&ctx, hObject, pulSize);
}

ZYN_API CK_RV C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                                  CK_ULONG ulCount) {
  SessionScope scope(hSession);
  if (scope.rv() != CKR_OK) return scope.rv();
  ObjectContext ctx = scope.Objects();
  return ObjectGetAttributes(&ctx, hObject, pTemplate, ulCount);
}

ZYN_API CK_RV C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                                  CK_ULONG ulCount) {
  SessionScope scope(hSession);
  if (scope.rv() != CKR_OK) return scope.rv();
  ObjectContext ctx = scope.Objects();
  return ObjectSetAttributes(&ctx, hObject, pTemplate, ulCount);
}

ZYN_API CK_RV C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  SessionScope scope(hSession);
  if (scope.rv() != CKR_OK) return scope.rv();
  return SearchInit(&scope.session().search, pTemplate, ulCount);
}

ZYN_API CK_RV C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxObjectCount,
                            CK_ULONG_PTR pulObjectCount) {
  SessionScope scope(hSession);
  if (scope.rv() != CKR_OK) return scope.rv();
  ObjectContext ctx = scope.Objects();
  return SearchNext(&scope.session().search, &ctx, phObject, ulMaxObjectCount, pulObjectCount);
}

ZYN_API CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE hSession) {
  SessionScope scope(hSession);
  if (scope.rv() != CKR_OK) return scope.rv();
  return SearchFinal(&scope.session().search);
}
