// SessionRecord: one open (or closing) session; see token/session.h for
// its lifetime and locks.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include "objects/search.h"
#include "pkcs11/pkcs11.h"
#include "token/operation_context.h"

// Records sit on cache lines of their own, in whole aligned pairs as the
// processor fetches them: the reference count, written by every call, shares
// no line with another session.
struct alignas(128) SessionRecord {
  CK_SLOT_ID slotID;
  CK_FLAGS flags;              // CKF_RW_SESSION, CKF_SERIAL_SESSION as given to C_OpenSession
  CK_NOTIFY notify;            // kept, never called
  SearchState search;          // C_FindObjects* state, under operations
  OperationContext op;         // the active cryptographic operation, under operations
  uint64_t handle;             // the handle it is open under, else 0 (atomic)
  uint32_t refs;               // users: the slot's list and the calls holding it; 0 when released (atomic)
  uint32_t opens;              // sessions opened on this record so far, kept when it is zeroed
  uint32_t shard;              // the part of the slot's sessions it belongs to
  SessionRecord *prev, *next;  // in its part's list while open (under the part's mutex); next links the free list
  bool listed;                 // in its part's list
  uint32_t objectsMade;        // session objects linked for it (atomic)
  pthread_mutex_t operations;  // one thread at a time works the session's search and cryptographic operation
};
