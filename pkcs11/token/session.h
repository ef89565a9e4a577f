// Sessions: SessionRecord, session handles and the shared prologue of every
// C_ function that takes a session.
//
// A session handle is the address of its SessionRecord, tagged with the
// number of sessions opened on that record (token/session_pool.h). Records live in the
// session pool (token/session_pool.h), whose memory the library keeps, so a
// handle is checked by its value alone: a stale or random value is refused
// without reading memory the library does not own.
//
// Lifetime: the session list of its slot's part holds one reference to a
// record and every call that looks its handle up holds another (SessionScope)
// until it returns. A lookup takes its reference only while the count is not
// zero and then checks that the record is still open under that handle.
// Closing a session clears the record's handle (so it answers invalid at
// once), unlinks it and drops
// its objects; the record is released when the last reference goes, so calls
// still running on it finish on intact memory, and only then is it zeroed and
// kept for a later session. C_Finalize waits until every record of a slot is
// released before it tears the slot down.
//
// Locks: a read-only session opens and closes under the mutex of its part
// (SessionShard) alone. Read/write sessions, and a close that may be the
// slot's last or finds the keystore to be saved, take SlotLock.
#pragma once

#include "pkcs11/pkcs11.h"
#include "token/session_record.h"
#include "token/slot.h"

// TokenObjectsChangedHook tells the keystore (arg: the SlotRecord) that a
// token object changed in memory.
void TokenObjectsChangedHook(void *arg);

// SessionRelease forgets a session's handle, drops its objects and gives up
// the list's reference, once the session has left its part's list.
void SessionRelease(SessionRecord *session);

// SessionAcquire returns the open session of a handle with a reference taken,
// else null; SessionPut gives it back, releasing the record after the last.
SessionRecord *SessionAcquire(CK_SESSION_HANDLE handle);
void SessionPut(SessionRecord *session);

// SessionOperations holds a session's operation lock for a scope: a session
// shared by several threads runs one search step at a time.
class SessionOperations : MutexHold {
 public:
  explicit SessionOperations(SessionRecord &session) : MutexHold(session.operations) {}
};

// SessionScope is the shared prologue: it holds the session of a handle for
// the call and finds its slot. rv() is CKR_OK or CKR_SESSION_HANDLE_INVALID.
class SessionScope {
 public:
  explicit SessionScope(CK_SESSION_HANDLE handle) : session_(SessionAcquire(handle)) {
    if (session_ != nullptr) slot_id_ = session_->slotID;
  }
  ~SessionScope() { SessionPut(session_); }
  SessionScope(const SessionScope &) = delete;
  SessionScope &operator=(const SessionScope &) = delete;
  CK_RV rv() const { return session_ != nullptr ? CKR_OK : CKR_SESSION_HANDLE_INVALID; }
  SessionRecord &session() const { return *session_; }
  SlotRecord &slot() const { return Token().slots[slot_id_]; }
  bool rw() const { return (session_->flags & CKF_RW_SESSION) != 0; }
  // Objects is the context the object functions run in for this session: a
  // snapshot of the slot's login state taken at the start of the call.
  ObjectContext Objects() const {
    SlotRecord &s = slot();
    return ObjectContext{&s.sessionObjects,
                         &s.tokenObjects,
                         rw(),
                         s.state.load(),
                         s.userLoggedIn.load() != 0,
                         s.soLoggedIn.load() != 0,
                         reinterpret_cast<uint64_t>(session_),
                         &session_->objectsMade,
                         TokenObjectsChangedHook,
                         &s};
  }

 private:
  CK_SLOT_ID slot_id_ = 0;
  SessionRecord *session_;
};

// Session calls (the C_ functions are one-line shims over these).
CK_RV OpenSession(CK_SLOT_ID slot_id, CK_FLAGS flags, CK_NOTIFY notify, CK_SESSION_HANDLE_PTR out);
CK_RV CloseSession(CK_SESSION_HANDLE handle);
CK_RV CloseAllSessions(CK_SLOT_ID slot_id);
CK_RV GetSessionInfo(CK_SESSION_HANDLE handle, CK_SESSION_INFO_PTR info);
