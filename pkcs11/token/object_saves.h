// Object calls that change token objects answer only once the keystore holds
// the change: each runs the object layer's call, then saves; a save that
// fails undoes the change in memory and is the answer. The caller holds the
// slot mutex throughout, so no other save sees the change half made.
#pragma once

#include "objects/records.h"
#include "token/slot.h"

// SaveNewObject follows a create or copy that answered rv with *handle: a new
// token object is saved; when that fails the object goes again and *handle
// becomes CK_INVALID_HANDLE.
CK_RV SaveNewObject(SlotRecord &slot, CK_RV rv, CK_OBJECT_HANDLE_PTR handle);

// SaveNewObjects saves after several objects were linked at once (a key
// pair): when one is a token object and the save fails, every one of them
// goes again, from the token's list or from session_objects, and its handle
// becomes CK_INVALID_HANDLE.
CK_RV SaveNewObjects(SlotRecord &slot, LListRoot *session_objects, CK_OBJECT_HANDLE *handles, size_t count);

// SaveDestroy destroys a token object in the keystore first (a refusal of the
// object layer afterwards saves it back), then in memory through destroy.
CK_RV SaveDestroy(SlotRecord &slot, const ObjectContext &ctx, CK_OBJECT_HANDLE handle, CK_RV (*destroy)(void *),
                  void *arg);

// SaveAttributes runs set (a C_SetAttributeValue) on the object of handle and
// saves when a token object is concerned; when that fails the object's
// attributes, and its list, are put back as they were.
CK_RV SaveAttributes(SlotRecord &slot, const ObjectContext &ctx, CK_OBJECT_HANDLE handle, CK_RV (*set)(void *),
                     void *arg);
