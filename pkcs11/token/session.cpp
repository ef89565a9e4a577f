#include "token/session.h"

#include <stddef.h>
#include <string.h>

#include "objects/management.h"
#include "token/keystore.h"
#include "token/session_pool.h"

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

// The part of a slot's sessions the calling thread opens its sessions in:
// threads take the parts in turn, so a few threads never share one.
uint32_t ThreadShard() { return ThreadIndex() % kSessionShards; }

// Opens a session in a part of the slot, whose mutex the caller holds: a
// record from the pool is filled in, linked into the part's list and then
// published with the one reference that the list holds, so a lookup of its
// handle finds it whole.
CK_RV OpenInPart(SlotRecord &slot, uint32_t part, CK_FLAGS flags, CK_NOTIFY notify, CK_SESSION_HANDLE_PTR out) {
  SessionShard &shard = slot.sessionShards[part];
  SessionRecord *session = PoolTake(shard);
  if (session == nullptr) return CKR_FUNCTION_FAILED;
  session->flags = flags;
  session->notify = notify;
  session->slotID = slot.id;
  session->shard = part;
  pthread_mutex_init(&session->operations, nullptr);
  shard.records.fetch_add(1, std::memory_order_relaxed);
  session->next = shard.sessions;
  if (shard.sessions != nullptr) shard.sessions->prev = session;
  shard.sessions = session;
  session->listed = true;
  shard.open.fetch_add(1);
  const uint64_t handle = PoolHandle(session);
  __atomic_store_n(&session->handle, handle, __ATOMIC_RELAXED);
  __atomic_store_n(&session->refs, 1, __ATOMIC_RELEASE);
  *out = handle;
  return CKR_OK;
}

// ShardLock holds the mutex of one part of a slot's sessions.
class ShardLock : MutexHold {
 public:
  explicit ShardLock(SessionShard &shard) : MutexHold(shard.mutex) {}
};

// Forgets a session's handle: later lookups of it fail. Of two closes of
// one handle, only the one that forgets it goes on.
bool ForgetHandle(SessionRecord &session) {
  uint64_t open = __atomic_load_n(&session.handle, __ATOMIC_RELAXED);
  return open != 0 && __atomic_compare_exchange_n(&session.handle, &open, 0, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED);
}

// Takes a reference to a record unless it has none left (released, or never
// opened): a released record is never revived by a late lookup.
bool TakeReference(SessionRecord &session) {
  uint32_t refs = __atomic_load_n(&session.refs, __ATOMIC_RELAXED);
  do {
    if (refs == 0) return false;
  } while (!__atomic_compare_exchange_n(&session.refs, &refs, refs + 1, true, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED));
  return true;
}

// Zeroes a released record. Its handle and reference count (zero by now),
// which lookups read at any time, are left to atomic stores; its count of
// opens stays.
void ZeroRecord(SessionRecord &session) {
  static_assert(offsetof(SessionRecord, refs) == offsetof(SessionRecord, handle) + sizeof(session.handle));
  static_assert(offsetof(SessionRecord, opens) == offsetof(SessionRecord, refs) + sizeof(session.refs));
  auto *bytes = reinterpret_cast<unsigned char *>(&session);
  const size_t handle_at = offsetof(SessionRecord, handle);
  const size_t body_at = offsetof(SessionRecord, opens) + sizeof(session.opens);
  memset(bytes, 0, handle_at);
  memset(bytes + body_at, 0, sizeof(session) - body_at);
  __atomic_store_n(&session.handle, 0, __ATOMIC_RELAXED);
}

}  // namespace

namespace {

// Destroys the session objects a session made; most sessions make none, and
// then the slot's session-object list is not walked at all.
void DestroyOwnObjects(SlotRecord &slot, SessionRecord *session) {
  if (__atomic_load_n(&session->objectsMade, __ATOMIC_ACQUIRE) == 0) return;
  DestroySessionObjects(&slot.sessionObjects, reinterpret_cast<uint64_t>(session));
}

}  // namespace

void SessionPut(SessionRecord *session) {
  if (session == nullptr || __atomic_sub_fetch(&session->refs, 1, __ATOMIC_ACQ_REL) != 0) return;
  SlotRecord &slot = Token().slots[session->slotID];
  SearchRelease(&session->search);
  OperationContextRelease(slot.ctx, &session->op);
  // Objects a call still holding the session added after its close.
  DestroyOwnObjects(slot, session);
  SessionShard &shard = slot.sessionShards[session->shard];
  pthread_mutex_destroy(&session->operations);
  ZeroRecord(*session);
  PoolGive(shard, session);
  shard.records.fetch_sub(1, std::memory_order_release);
}

namespace {

// Destroys a session's objects once it has left the slot's list and gives
// up the list's reference.
void SessionUnlisted(SessionRecord *session) {
  DestroyOwnObjects(Token().slots[session->slotID], session);
  SessionPut(session);
}

// Takes a session out of its part's list (the caller holds the part's mutex)
// and out of the part's count; false when it was not listed.
bool UnlinkSession(SessionShard &shard, SessionRecord &session) {
  if (!session.listed) return false;
  (session.prev != nullptr ? session.prev->next : shard.sessions) = session.next;
  if (session.next != nullptr) session.next->prev = session.prev;
  session.prev = session.next = nullptr;
  session.listed = false;
  shard.open.fetch_sub(1);
  return true;
}

// After a session left the count of its part: false when some part still
// counts a session, so this close was not the slot's last. Two closes at
// once each lower their count before looking at the others (sequentially
// consistent), so at least one of them sees both and answers true.
bool MayBeLastSession(const SlotRecord &slot, uint32_t own) {
  if (slot.sessionShards[own].open.load() > 0) return false;
  thread_local uint32_t hint = 0;  // where a session was found last time
  if (slot.sessionShards[hint].open.load() > 0) return false;
  for (uint32_t i = 0; i < kSessionShards; i++) {
    if (slot.sessionShards[i].open.load() > 0) {
      hint = i;
      return false;
    }
  }
  return true;
}

// What a close does under SlotLock once the session has left its part: the
// keystore save and, after the slot's last session, the end of the login.
CK_RV SettleClose(SlotRecord &slot) {
  CK_RV rv = TokenFlush(slot);
  if (SlotSessionCount(slot) <= 0) {
    slot.rwSessionCount = 0;
    EndLogin(slot, rv);
  }
  return rv;
}

}  // namespace

void SessionRelease(SessionRecord *session) {
  if (session == nullptr) return;
  ForgetHandle(*session);
  SessionUnlisted(session);
}

void TokenObjectsChangedHook(void *arg) {
  if (arg != nullptr) TokenObjectsChanged(*static_cast<SlotRecord *>(arg));
}

SessionRecord *SessionAcquire(CK_SESSION_HANDLE handle) {
  SessionRecord *session = PoolRecord(handle);
  if (session == nullptr || !TakeReference(*session)) return nullptr;
  if (__atomic_load_n(&session->handle, __ATOMIC_ACQUIRE) == handle && session->slotID < kSlotCount) return session;
  SessionPut(session);  // closed meanwhile
  return nullptr;
}

CK_RV OpenSession(CK_SLOT_ID slot_id, CK_FLAGS flags, CK_NOTIFY notify, CK_SESSION_HANDLE_PTR out) {
  if (out == nullptr) return CKR_ARGUMENTS_BAD;
  *out = CK_INVALID_HANDLE;
  SlotRecord *slot = SlotById(slot_id);
  if (slot == nullptr) return CKR_SLOT_ID_INVALID;
  if (!SlotRunning(*slot)) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if ((flags & CKF_SERIAL_SESSION) == 0) return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
  const uint32_t part = ThreadShard();
  if (!IsRw(flags)) {
    // The slot state only reaches CKS_RW_SO_FUNCTIONS under SlotLock, which
    // holds this part's mutex too.
    ShardLock lock(slot->sessionShards[part]);
    if (CK_RV rv = OpenRefusal(*slot, false); rv != CKR_OK) return rv;
    return OpenInPart(*slot, part, flags, notify, out);
  }
  SlotLock lock(*slot);
  if (CK_RV rv = OpenRefusal(*slot, true); rv != CKR_OK) return rv;
  if (CK_RV rv = OpenInPart(*slot, part, flags, notify, out); rv != CKR_OK) return rv;
  slot->state = slot->userLoggedIn ? CKS_RW_USER_FUNCTIONS
                : slot->soLoggedIn ? CKS_RW_SO_FUNCTIONS
                                   : CKS_RW_PUBLIC_SESSION;
  slot->rwSessionCount++;
  return CKR_OK;
}

CK_RV CloseSession(CK_SESSION_HANDLE handle) {
  SessionScope scope(handle);
  if (scope.rv() != CKR_OK) return scope.rv();
  SlotRecord &slot = scope.slot();
  SessionRecord &session = scope.session();
  SessionShard &shard = slot.sessionShards[session.shard];
  const bool rw = scope.rw();
  bool unlinked = false;
  if (!rw) {
    ShardLock lock(shard);
    if (!ForgetHandle(session)) return CKR_SESSION_HANDLE_INVALID;
    unlinked = UnlinkSession(shard, session);
  }
  // The keystore save, the end of the login after the slot's last session
  // and the destruction of the session's objects (which a move of one of
  // them to the token would race) run under SlotLock. A read-only session
  // that made no objects, closed while others stay open and nothing is to
  // be saved, needs none of them.
  if (rw || __atomic_load_n(&session.objectsMade, __ATOMIC_ACQUIRE) != 0 || TokenFlushPending(slot) ||
      MayBeLastSession(slot, session.shard)) {
    SlotLock lock(slot);
    if (rw) {
      if (!ForgetHandle(session)) return CKR_SESSION_HANDLE_INVALID;
      unlinked = UnlinkSession(shard, session);
      slot.rwSessionCount--;
    }
    CK_RV rv = SettleClose(slot);
    if (unlinked) SessionUnlisted(&session);  // the handle is forgotten already
    return rv;
  }
  if (unlinked) SessionUnlisted(&session);
  return CKR_OK;
}

CK_RV CloseAllSessions(CK_SLOT_ID slot_id) {
  SlotRecord *slot = SlotById(slot_id);
  if (slot == nullptr) return CKR_SLOT_ID_INVALID;
  SlotLock lock(*slot);
  CK_RV rv = TokenFlush(*slot);
  for (SessionShard &shard : slot->sessionShards) {
    SessionRecord *chain = shard.sessions;
    shard.sessions = nullptr;
    shard.open = 0;
    while (chain != nullptr) {
      SessionRecord *next = chain->next;
      chain->listed = false;
      SessionRelease(chain);
      chain = next;
    }
  }
  LListDestroy(&slot->sessionObjects);
  EndLogin(*slot, rv);
  slot->rwSessionCount = 0;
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
