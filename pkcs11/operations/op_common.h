// What every cryptographic operation shares: the session prologue with the
// login check, the mechanism lookup, the key object of a handle, key values,
// mechanism parameters and the length rules.
#pragma once

#include <climits>
#include <cstddef>

#include "objects/mechanism_tables.h"
#include "objects/records.h"
#include "token/operation_context.h"
#include "secure.h"
#include "token/session.h"

// OperationScope holds the session of a handle and its operation lock for
// the call and, when asked, applies the login check: a token that carries
// CKF_LOGIN_REQUIRED with nobody logged in gives CKR_USER_NOT_LOGGED_IN.
// rv() is CKR_OK or the refusal.
class OperationScope {
 public:
  OperationScope(CK_SESSION_HANDLE handle, bool check_login);
  ~OperationScope();
  OperationScope(const OperationScope &) = delete;
  OperationScope &operator=(const OperationScope &) = delete;
  CK_RV rv() const { return rv_; }
  SessionRecord &session() const { return scope_.session(); }
  SlotRecord &slot() const { return scope_.slot(); }
  OperationContext &op() const { return scope_.session().op; }
  FacadeContext *ctx() const { return scope_.slot().ctx; }
  ObjectContext Objects() const { return scope_.Objects(); }

 private:
  SessionScope scope_;
  CK_RV rv_;
  bool locked_ = false;
};

// LookupMechanism stores the slot's table row of type (or null) as the active
// mechanism; CKR_MECHANISM_INVALID when absent or pMechanism is null.
CK_RV LookupMechanism(const OperationScope &scope, const CK_MECHANISM *mechanism);

// SessionKey returns the key object, held (ObjectHold) or read
// (ObjectReading) for the call, when the session may use it: a session
// object of its slot or a token object, still linked, and a private one only
// while the user is logged in. Else null.
ObjectRecord *SessionKey(const OperationScope &scope, ObjectRecord *key);

// UseSessionKey sets the operation's pkey to the library key of a key
// object: the session's cached one while the object's key attributes are
// unchanged byte for byte, else a fresh conversion that replaces the cache.
// False when the object does not convert.
bool UseSessionKey(const OperationScope &scope, ObjectRecord *key);

// KeyValue copies CKA_VALUE of a key into value; false when it has none.
// With use_value_len, a CKA_VALUE_LEN shorter than the value shortens it.
bool KeyValue(ObjectRecord *key, zyn::SecretBytes *value, bool use_value_len = false);

// MechanismParam returns pParameter when it holds at least size bytes, else null.
const void *MechanismParam(const CK_MECHANISM *mechanism, size_t size);

// FitsInt: a data length the library takes as a 32-bit signed integer.
inline bool FitsInt(CK_ULONG length) { return length <= static_cast<CK_ULONG>(INT_MAX); }

// CipherByKeyLength asks for the cipher whose name is pattern with %u
// replaced by the key length in bits ("AES-%u-CBC"); lengths 16, 24 and 32
// only. Null otherwise.
const EVP_CIPHER *CipherByKeyLength(FacadeContext *ctx, const char *pattern, size_t key_len);

// CipherKey prepares the key bytes a fixed-length cipher reads: the key
// itself when long enough, a two-key triple-DES key expanded to three, else
// CKR_KEY_SIZE_RANGE. The bytes beyond the cipher's length are not used.
CK_RV CipherKey(FacadeContext *ctx, const EVP_CIPHER *cipher, zyn::SecretBytes *key);
