/*
 * Runs a search as a state machine whose progress lies in the SearchState between calls.
 * SearchInit takes a private copy of the template and sets state 1; SearchNext starts the cursor
 * on the session objects (2), moves it to the token objects (3) and ends in 4; SearchRelease
 * brings any state back to 0. Collect does the walking: for each object it holds the attribute
 * list's read lock while ObjectVisible and MatchesHeld decide, then stores the handle.
 */
#include "objects/search.h"

#include <cstdlib>
#include <cstring>

#include "objects/attribute_rules.h"
#include "objects/management.h"
#include "secure.h"

namespace {

// Values are wiped before they are freed. A null pValue is normal: SearchInit also calls this on a
// half-filled copy, whose remaining entries calloc left zeroed.
void FreeTemplate(SearchState *search) {
  if (search->templ != nullptr) {
    for (CK_ULONG i = 0; i < search->count; ++i) {
      CK_ATTRIBUTE &entry = search->templ[i];
      if (entry.pValue != nullptr) {
        zyn::SecureZero(entry.pValue, entry.ulValueLen);
        free(entry.pValue);
      }
    }
    free(search->templ);
  }
  search->templ = nullptr;
  search->count = 0;
}

// Some live attribute of the entry's type holds the entry's value. The
// caller holds the attribute list, so its nodes are walked as they lie.
bool EntryMatches(const ObjectRecord *object, const CK_ATTRIBUTE &entry) {
  if (entry.pValue == nullptr || entry.ulValueLen == 0) return false;
  for (const LListNode *node = object->attributes.head; node != nullptr; node = node->next) {
    const auto *attribute = static_cast<const AttributeRecord *>(node->item);
    // A removed attribute can stay linked with its deleted mark set; without this test its old
    // value would still match.
    if (attribute == nullptr || __atomic_load_n(&node->deleted, __ATOMIC_RELAXED) != 0) continue;
    if (attribute->type == entry.type && attribute->length == entry.ulValueLen && attribute->value != nullptr &&
        memcmp(attribute->value, entry.pValue, attribute->length) == 0) {
      return true;
    }
  }
  return false;
}

// ObjectMatches for a caller that holds the object's attribute list.
bool MatchesHeld(const ObjectRecord *object, const CK_ATTRIBUTE *templ, CK_ULONG count) {
  // An empty template (count 0) skips the loop and matches every object.
  if (count != 0 && templ == nullptr) return false;
  for (CK_ULONG i = 0; i < count; ++i) {
    if (!EntryMatches(object, templ[i])) return false;
  }
  return true;
}

// Walks the cursor's list under one read lock, collecting matches until out
// is full or the list ends. Returns true when the list is exhausted.
bool Collect(SearchState *search, const ObjectContext *ctx, CK_OBJECT_HANDLE_PTR out, CK_ULONG max, CK_ULONG *found) {
  // The callback checks for room only after storing a handle, so a buffer that is already full has
  // to be turned away here.
  if (*found >= max) return false;
  struct Batch {
    const SearchState *search;
    const ObjectContext *ctx;
    CK_OBJECT_HANDLE_PTR out;
    CK_ULONG max;
    CK_ULONG *found;
  } batch{search, ctx, out, max, found};
  return LListCursorWalk(
      &search->cursor,
      [](void *item, void *arg) {
        auto *b = static_cast<Batch *>(arg);
        auto *object = static_cast<ObjectRecord *>(item);
        // One read lock on the object covers the visibility and match reads.
        LListReadLock(&object->attributes);
        bool take = ObjectVisible(b->ctx, object) && MatchesHeld(object, b->search->templ, b->search->count);
        LListReadUnlock(&object->attributes);
        if (take) b->out[(*b->found)++] = object->handle;
        return *b->found < b->max;
      },
      &batch);
}

}  // namespace

// Takes the list's read lock itself; code that already holds it, as Collect does, calls
// MatchesHeld instead.
bool ObjectMatches(ObjectRecord *object, const CK_ATTRIBUTE *templ, CK_ULONG count) {
  if (object == nullptr) return false;
  LListReadLock(&object->attributes);
  const bool matches = MatchesHeld(object, templ, count);
  LListReadUnlock(&object->attributes);
  return matches;
}

bool ObjectVisible(const ObjectContext *ctx, ObjectRecord *object) {
  if (!ObjectAccessible(ctx, object)) return false;
  // A slot_state of -1 (finalised) reaches the default case and hides every object.
  switch (ctx->slot_state) {
    case CKS_RO_PUBLIC_SESSION:
    case CKS_RW_PUBLIC_SESSION: return !IsProtectedTokenObject(object);
    case CKS_RO_USER_FUNCTIONS:
    case CKS_RW_USER_FUNCTIONS:
    case CKS_RW_SO_FUNCTIONS: return true;
    default: return false;
  }
}

CK_RV SearchInit(SearchState *search, const CK_ATTRIBUTE *templ, CK_ULONG count) {
  if (search == nullptr) return CKR_ARGUMENTS_BAD;
  if (search->state >= 1 && search->state <= 3) return CKR_OPERATION_ACTIVE;
  if (!EntriesHaveValues(templ, count)) return CKR_ARGUMENTS_BAD;
  // A finished search (state 4) still owns its template, which would leak if it were overwritten.
  // This also sets state 0, where a failed allocation below leaves the search.
  SearchRelease(search);
  CK_ATTRIBUTE *copy = nullptr;
  if (count != 0) {
    copy = static_cast<CK_ATTRIBUTE *>(calloc(count, sizeof(CK_ATTRIBUTE)));
    if (copy == nullptr) return CKR_HOST_MEMORY;
  }
  // Stored before the values are copied, so that FreeTemplate finds a partial copy: if the third
  // value cannot be allocated, the first two are wiped and freed.
  search->templ = copy;
  search->count = count;
  for (CK_ULONG i = 0; templ != nullptr && i < count; ++i) {
    // The skipped entry stays zeroed rather than being dropped, so it fails in EntryMatches and
    // the whole search finds nothing.
    if (templ[i].pValue == nullptr || templ[i].ulValueLen == 0) continue;
    void *value = malloc(templ[i].ulValueLen);
    if (value == nullptr) {
      FreeTemplate(search);
      return CKR_HOST_MEMORY;
    }
    memcpy(value, templ[i].pValue, templ[i].ulValueLen);
    copy[i] = {templ[i].type, value, templ[i].ulValueLen};
  }
  search->state = 1;
  return CKR_OK;
}

CK_RV SearchNext(SearchState *search, const ObjectContext *ctx, CK_OBJECT_HANDLE_PTR phObject, CK_ULONG max,
                 CK_ULONG_PTR pulObjectCount) {
  if (search == nullptr || ctx == nullptr || pulObjectCount == nullptr) return CKR_ARGUMENTS_BAD;
  *pulObjectCount = 0;
  if (phObject == nullptr && max != 0) return CKR_ARGUMENTS_BAD;
  CK_RV rv = CKR_OK;
  switch (search->state) {
    case 0:
      rv = CKR_OPERATION_NOT_INITIALIZED;
      search->state = 4;
      break;
    case 1:
      search->state = 2;
      LListCursorStart(&search->cursor, ctx->session_objects);
      break;
    case 2:
    case 3:
    case 4: break;
    default: rv = CKR_OPERATION_NOT_INITIALIZED; break;
  }
  CK_ULONG found = 0;
  // One call can span both lists: with max 10, 4 session matches and 3 token matches give found 7
  // and state 4. With max 0 the loop is skipped and the position is kept.
  while (found < max) {
    if (search->state == 2) {
      if (!Collect(search, ctx, phObject, max, &found)) break;
      // Token objects are searched with or without a login: without one only
      // the public ones are in memory, and ObjectVisible filters the rest.
      LListCursorStart(&search->cursor, ctx->token_objects);
      search->state = 3;
    } else if (search->state == 3) {
      if (!Collect(search, ctx, phObject, max, &found)) break;
      search->state = 4;
    } else {
      LListCursorRelease(&search->cursor);
      search->state = 4;
      break;
    }
  }
  // A batch that is not full means nothing is left to walk, so the cursor is let go now instead of
  // at SearchFinal. Further calls in state 4 return CKR_OK with no handles.
  if (found < max) {
    LListCursorRelease(&search->cursor);
    search->state = 4;
  }
  *pulObjectCount = found;
  return rv;
}

CK_RV SearchFinal(SearchState *search) {
  if (search == nullptr) return CKR_ARGUMENTS_BAD;
  SearchRelease(search);
  return CKR_OK;
}

void SearchRelease(SearchState *search) {
  if (search == nullptr) return;
  LListCursorRelease(&search->cursor);
  FreeTemplate(search);
  search->state = 0;
}
