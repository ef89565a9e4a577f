// Object search behind C_FindObjectsInit, C_FindObjects and C_FindObjectsFinal.
//
// A SearchState lives in each session (zero it when the session opens). A
// search walks the slot's session objects (of every session), then the slot's
// token objects in memory, handing out the visible ones (ObjectVisible: public
// objects to every caller) in batches of any size. Its
// position survives between calls as a pinned list cursor, so objects
// destroyed meanwhile, or the token list dropped at logout, are never read
// after release.
#pragma once

#include "objects/records.h"

struct SearchState {
  uint32_t state;       // 0 none, 1 initialised, 2 session objects, 3 token objects, 4 finished
  LListCursor cursor;   // position in the list being walked
  CK_ATTRIBUTE *templ;  // the session's own copy of the search template
  CK_ULONG count;
};

// SearchInit: CKR_OPERATION_ACTIVE while a search runs (state 1 to 3); else
// copies the template (entries without a value match nothing) and starts.
// CKR_HOST_MEMORY when the copy cannot be made.
CK_RV SearchInit(SearchState *search, const CK_ATTRIBUTE *templ, CK_ULONG count);

// SearchNext returns up to max handles; CKR_OPERATION_NOT_INITIALIZED without
// SearchInit. A null pulObjectCount, or a null phObject with max above 0, is
// CKR_ARGUMENTS_BAD.
CK_RV SearchNext(SearchState *search, const ObjectContext *ctx, CK_OBJECT_HANDLE_PTR phObject, CK_ULONG max,
                 CK_ULONG_PTR pulObjectCount);

// SearchFinal releases the template and position; CKR_OK also without a search.
// Call it (or SearchRelease) before the session's object list is destroyed.
CK_RV SearchFinal(SearchState *search);
void SearchRelease(SearchState *search);

// ObjectMatches: for every entry the object holds an attribute of that type
// with the same length and bytes. An entry without value matches nothing.
bool ObjectMatches(ObjectRecord *object, const CK_ATTRIBUTE *templ, CK_ULONG count);

// ObjectVisible: which objects a search may return: none before the slot is
// set up; a private one only while the user is logged in; a protected token
// object (sensitive, private or unextractable) not in a public session.
bool ObjectVisible(const ObjectContext *ctx, ObjectRecord *object);
