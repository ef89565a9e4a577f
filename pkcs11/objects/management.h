// Object management behind C_CreateObject, C_CopyObject, C_DestroyObject,
// C_GetObjectSize, C_GetAttributeValue and C_SetAttributeValue.
//
// The token shell validates the session handle and fills an ObjectContext
// (object.h); these functions do everything after that, object handle checks
// included. They take list locks only, never the slot mutex, and write no
// keystore: the entry points save a changed token object before answering
// (token/object_saves.h).
//
// Argument order of the checks, for the shims:
//   C_CreateObject: a null phObject is CKR_OBJECT_HANDLE_INVALID even before
//     the session check: call ObjectCreateCheckOut first, then check the
//     session, then ObjectCreate.
//   all others: session check first, then the function here.
#pragma once

#include "objects/records.h"

// Access: session objects are shared by every session of the slot and go
// when the session that made them closes. A private object (CKA_PRIVATE
// TRUE), session or token, exists for a caller only while the user is logged
// in: without that login it cannot be made, and its handle is invalid.

// AddObjectToOwner links a new object with LListInsert into the token-object
// list when its CKA_TOKEN is TRUE, else into the session-object list with the
// calling session as its owner.
void AddObjectToOwner(const ObjectContext *ctx, ObjectRecord *object);

// ObjectMoveBack undoes a move between the session and token lists (a change
// of CKA_TOKEN whose save failed): the object returns to the token list, or
// to the session list with owner, the session that made it.
void ObjectMoveBack(const ObjectContext *ctx, ObjectRecord *object, bool to_token, uint64_t owner);

// ObjectAccessible: the caller may see and use object (a private one only
// while the user is logged in). Every call that takes an object handle,
// operations on keys included, answers CKR_OBJECT_HANDLE_INVALID otherwise.
bool ObjectAccessible(const ObjectContext *ctx, ObjectRecord *object);

// DestroySessionObjects destroys the objects of list that session made (its
// close); DestroyPrivateObjects those whose CKA_PRIVATE is TRUE (a logout).
// Their handles are invalid from then on.
void DestroySessionObjects(LListRoot *list, uint64_t session);
void DestroyPrivateObjects(LListRoot *list);

// ObjectCreateCheckOut: null phObject gives CKR_OBJECT_HANDLE_INVALID; else
// stores 0 through it and gives CKR_OK.
CK_RV ObjectCreateCheckOut(CK_OBJECT_HANDLE_PTR phObject);

// TokenWriteAllowed: read/write session and slot state 2, 3 or 4.
bool TokenWriteAllowed(const ObjectContext *ctx);

CK_RV ObjectCreate(const ObjectContext *ctx, const CK_ATTRIBUTE *templ, CK_ULONG count, CK_OBJECT_HANDLE_PTR phObject);
CK_RV ObjectCopy(const ObjectContext *ctx, CK_OBJECT_HANDLE hObject, const CK_ATTRIBUTE *templ, CK_ULONG count,
                 CK_OBJECT_HANDLE_PTR phNewObject);
// ObjectDestroy: a valid handle whose object is in neither the slot's token
// list nor its session-object list gives CKR_OBJECT_HANDLE_INVALID.
CK_RV ObjectDestroy(const ObjectContext *ctx, CK_OBJECT_HANDLE hObject);
// ObjectGetSize: sum over the attributes of 64 plus the value length.
CK_RV ObjectGetSize(const ObjectContext *ctx, CK_OBJECT_HANDLE hObject, CK_ULONG_PTR pulSize);
// ObjectGetAttributes: every entry is processed; an attribute the object lacks
// (any type, later-version and vendor types included) gets
// CK_UNAVAILABLE_INFORMATION and CKR_ATTRIBUTE_TYPE_INVALID; the result is
// CKR_OK or the code of the last failing entry.
CK_RV ObjectGetAttributes(const ObjectContext *ctx, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR templ, CK_ULONG count);
CK_RV ObjectSetAttributes(const ObjectContext *ctx, CK_OBJECT_HANDLE hObject, const CK_ATTRIBUTE *templ,
                          CK_ULONG count);
