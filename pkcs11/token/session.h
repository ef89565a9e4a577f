// Sessions: SessionRecord, session handles and the shared prologue of every
// C_ function that takes a session.
//
// A session handle is the address of its SessionRecord. A handle is accepted
// only when it is found among the open sessions, so a stale or random value is
// refused without reading memory the library does not own.
#pragma once

#include "objects/search.h"
#include "pkcs11/pkcs11.h"
#include "token/slot.h"

struct SessionRecord {
  CK_SLOT_ID slotID;
  CK_FLAGS flags;          // CKF_RW_SESSION, CKF_SERIAL_SESSION as given to C_OpenSession
  CK_NOTIFY notify;        // kept, never called
  LListRoot objects;       // the session's own objects
  SearchState search;      // C_FindObjects* state
  SessionRecord *self;     // own address while open
};

// SessionRelease frees a session record (the slot session list's release).
void SessionRelease(void *item);

// SessionFind returns the open session of a handle, else null; slot_id, when
// given, receives the session's slot, read while the handle is known live.
SessionRecord *SessionFind(CK_SESSION_HANDLE handle, CK_SLOT_ID *slot_id = nullptr);

// SessionScope is the shared prologue: it finds the session of a handle and
// its slot. rv() is CKR_OK or CKR_SESSION_HANDLE_INVALID.
class SessionScope {
 public:
  explicit SessionScope(CK_SESSION_HANDLE handle) : session_(SessionFind(handle, &slot_id_)) {}
  CK_RV rv() const { return session_ != nullptr ? CKR_OK : CKR_SESSION_HANDLE_INVALID; }
  SessionRecord &session() const { return *session_; }
  SlotRecord &slot() const { return Token().slots[slot_id_]; }
  bool rw() const { return (session_->flags & CKF_RW_SESSION) != 0; }
  // Objects is the context the object functions run in for this session.
  ObjectContext Objects() const {
    SlotRecord &s = slot();
    return ObjectContext{&session_->objects, &s.tokenObjects, rw(), s.state, s.userLoggedIn != 0,
                         s.soLoggedIn != 0, nullptr, nullptr};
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
