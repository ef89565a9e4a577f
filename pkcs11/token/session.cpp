#include "token/session.h"

#include <new>
#include <stdlib.h>
#include <string.h>

#include "objects/handles.h"
#include "objects/management.h"
#include "token/keystore.h"

namespace {

bool IsRw(CK_FLAGS flags) { return (flags & CKF_RW_SESSION) != 0; }

// Refusals of a new session by the slot-wide login state and the read/write limit.
CK_RV OpenRefusal(const SlotRecord &slot, bool rw) {
  const bool limited = Token().rwUnlimited == 0;
  if (rw && slot.state == CKS_RW_SO_FUNCTIONS && slot.rwSessionCount != 0) return CKR_SESSION_READ_WRITE_SO_EXISTS;
  if (rw && limited && slot.rwSessionCount > 0) return CKR_SESSION_COUNT;
  switch (slot.state) {
    case CKS_RW_SO_FUNCTIONS: return CKR_SESSION_READ_WRITE_SO_EXISTS;
    case CKS_RO_USER_FUNCTIONS: return rw && slot.soLoggedIn ? CKR_SESSION_READ_ONLY_EXISTS : CKR_OK;
    case CKS_RW_PUBLIC_SESSION:
    case CKS_RW_USER_FUNCTIONS: return rw && limited ? CKR_SESSION_COUNT : CKR_OK;
    default: return CKR_OK;
  }
}

// With the last session gone nobody is logged in any more: the PIN hashes
// and the private token objects leave memory as at a logout. A save that
// failed keeps the login and the objects, so nothing unsaved is dropped.
void EndLogin(SlotRecord &slot, CK_RV saved) {
  bool was_logged_in = slot.userLoggedIn || slot.soLoggedIn;
  if (was_logged_in && saved != CKR_OK) return;
  slot.state = CKS_RO_PUBLIC_SESSION;
  SlotForgetLogin(slot);
  if (was_logged_in) TokenDropPrivate(slot);
}

// A session record ready to be linked (outside the slot lock, which only
// guards the linking and the counts), holding the one reference that the
// slot's list takes over; null when memory cannot be had.
SessionRecord *NewSession(SlotRecord &slot, CK_FLAGS flags, CK_NOTIFY notify) {
  auto *session = static_cast<SessionRecord *>(calloc(1, sizeof(SessionRecord)));
  if (session == nullptr) return nullptr;
  session->flags = flags;
  session->notify = notify;
  session->slotID = slot.id;
  session->self = session;
  session->refs = 1;
  pthread_mutex_init(&session->operations, nullptr);
  slot.liveSessions.fetch_add(1, std::memory_order_relaxed);
  return session;
}

// The registry of open session handles.
HandleRegistry &SessionHandles() {
  static HandleRegistry registry;
  return registry;
}

}  // namespace

void SessionPut(SessionRecord *session) {
  if (session == nullptr || __atomic_sub_fetch(&session->refs, 1, __ATOMIC_ACQ_REL) != 0) return;
  SlotRecord &slot = Token().slots[session->slotID];
  SearchRelease(&session->search);
  OperationContextRelease(slot.ctx, &session->op);
  // Objects a call still holding the session added after its close.
  DestroySessionObjects(&slot.sessionObjects, reinterpret_cast<uint64_t>(session));
  pthread_mutex_destroy(&session->operations);
  memset(static_cast<void *>(session), 0, sizeof(*session));
  free(session);
  slot.liveSessions.fetch_sub(1, std::memory_order_release);
}

namespace {

// Destroys a session's objects once it has left the slot's list and gives
// up the list's reference.
void SessionUnlisted(SessionRecord *session) {
  DestroySessionObjects(&Token().slots[session->slotID].sessionObjects, reinterpret_cast<uint64_t>(session));
  SessionPut(session);
}

}  // namespace

void SessionRelease(void *item) {
  auto *session = static_cast<SessionRecord *>(item);
  if (session == nullptr) return;
  SessionHandles().Remove(reinterpret_cast<uint64_t>(session));
  SessionUnlisted(session);
}

void TokenObjectsChangedHook(void *arg) {
  if (arg != nullptr) TokenObjectsChanged(*static_cast<SlotRecord *>(arg));
}

SessionRecord *SessionAcquire(CK_SESSION_HANDLE handle) {
  SessionRecord *found = nullptr;
  SessionHandles().IfLive(handle, [&](void *live) {
    auto *session = static_cast<SessionRecord *>(live);
    if (reinterpret_cast<CK_SESSION_HANDLE>(session->self) != handle || session->slotID >= kSlotCount) return;
    __atomic_add_fetch(&session->refs, 1, __ATOMIC_RELAXED);
    found = session;
  });
  return found;
}

CK_RV OpenSession(CK_SLOT_ID slot_id, CK_FLAGS flags, CK_NOTIFY notify, CK_SESSION_HANDLE_PTR out) {
  if (out == nullptr) return CKR_ARGUMENTS_BAD;
  *out = CK_INVALID_HANDLE;
  SlotRecord *slot = SlotById(slot_id);
  if (slot == nullptr) return CKR_SLOT_ID_INVALID;
  if (!SlotRunning(*slot)) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if ((flags & CKF_SERIAL_SESSION) == 0) return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
  SessionRecord *session = NewSession(*slot, flags, notify);
  if (session == nullptr) return CKR_FUNCTION_FAILED;
  SlotLock lock(*slot);
  const bool rw = IsRw(flags);
  if (CK_RV rv = OpenRefusal(*slot, rw); rv != CKR_OK) {
    SessionPut(session);
    return rv;
  }
  if (LListInsert(&slot->sessions, session) != 0) {
    SessionPut(session);
    return CKR_HOST_MEMORY;
  }
  if (!SessionHandles().Add(reinterpret_cast<uint64_t>(session))) {
    LListRemove(&slot->sessions, session);
    return CKR_HOST_MEMORY;
  }
  *out = reinterpret_cast<CK_SESSION_HANDLE>(session);
  if (rw) {
    slot->state = slot->userLoggedIn ? CKS_RW_USER_FUNCTIONS
                  : slot->soLoggedIn ? CKS_RW_SO_FUNCTIONS
                                     : CKS_RW_PUBLIC_SESSION;
    slot->rwSessionCount++;
  }
  slot->sessionCount++;
  return CKR_OK;
}

CK_RV CloseSession(CK_SESSION_HANDLE handle) {
  SessionScope scope(handle);
  if (scope.rv() != CKR_OK) return scope.rv();
  SlotRecord &slot = scope.slot();
  SessionRecord &session = scope.session();
  SlotLock lock(slot);
  // Of two closes of one handle, the one that forgets it counts the close.
  if (!SessionHandles().Remove(handle)) return CKR_SESSION_HANDLE_INVALID;
  const bool rw = IsRw(session.flags);
  CK_RV rv = TokenFlush(slot);
  if (LListUnlink(&slot.sessions, &session) != 0) SessionUnlisted(&session);  // the handle is forgotten already
  slot.sessionCount--;
  if (rw) slot.rwSessionCount--;
  if (slot.sessionCount <= 0) {
    slot.sessionCount = 0;
    slot.rwSessionCount = 0;
    EndLogin(slot, rv);
  }
  return rv;
}

CK_RV CloseAllSessions(CK_SLOT_ID slot_id) {
  SlotRecord *slot = SlotById(slot_id);
  if (slot == nullptr) return CKR_SLOT_ID_INVALID;
  SlotLock lock(*slot);
  CK_RV rv = TokenFlush(*slot);
  LListDestroy(&slot->sessions);
  LListDestroy(&slot->sessionObjects);
  EndLogin(*slot, rv);
  slot->rwSessionCount = 0;
  slot->sessionCount = 0;
  return rv;
}

CK_RV GetSessionInfo(CK_SESSION_HANDLE handle, CK_SESSION_INFO_PTR info) {
  SessionScope scope(handle);
  if (scope.rv() != CKR_OK) return scope.rv();
  const SlotRecord &slot = scope.slot();
  if (slot.state == kStateFinalized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (info == nullptr) return CKR_ARGUMENTS_BAD;
  memset(info, 0, sizeof(*info));
  info->slotID = scope.session().slotID;
  if (scope.rw()) {
    info->state = static_cast<CK_STATE>(slot.state);
  } else {
    bool user =
        slot.state == CKS_RO_USER_FUNCTIONS || slot.state == CKS_RW_USER_FUNCTIONS || slot.state == CKS_RW_SO_FUNCTIONS;
    info->state = user ? CKS_RO_USER_FUNCTIONS : CKS_RO_PUBLIC_SESSION;
  }
  info->flags = scope.session().flags;
  info->ulDeviceError = 0;
  return CKR_OK;
}
