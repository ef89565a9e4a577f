#include "token/login.h"

#include <ctype.h>
#include <string.h>

#include "objects/management.h"
#include "secure.h"
#include "token/audit.h"
#include "token/keystore.h"
#include "token/session.h"

using namespace keystore;

namespace {

using PinHashBuffer = zyn::Secret<32>;

// The state that remains when nobody is logged in.
int32_t PublicState(const SlotRecord &slot) {
  return slot.rwSessionCount > 0 ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
}

// Private session objects go with the login that allowed them.
void EndPrivateAccess(SlotRecord &slot) { DestroyPrivateObjects(&slot.sessionObjects); }

// A save that fails inside a PIN call has already wiped the role's secrets:
// the slot state then follows, so it never names a role nobody holds, and the
// private session objects go as at a logout.
void SettleState(SlotRecord &slot, bool was_logged_in) {
  if (!was_logged_in || slot.userLoggedIn || slot.soLoggedIn) return;
  slot.state = PublicState(slot);
  EndPrivateAccess(slot);
}

CK_RV LoginGuards(const SlotRecord &slot, CK_USER_TYPE user_type) {
  if (user_type == CKU_SO) {
    if (slot.soLoggedIn) return CKR_USER_ALREADY_LOGGED_IN;
    if (slot.userLoggedIn) return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
    if (SlotSessionCount(slot) > 1) return CKR_SESSION_READ_ONLY_EXISTS;
    return CKR_OK;
  }
  if (user_type == CKU_USER) {
    if (slot.soLoggedIn) return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
    if (slot.userLoggedIn) return CKR_USER_ALREADY_LOGGED_IN;
    return CKR_OK;
  }
  return CKR_USER_TYPE_INVALID;
}

CK_RV LoginVerified(const SessionScope &scope, CK_USER_TYPE user_type, const CK_UTF8CHAR *pin, CK_ULONG pin_len) {
  SlotRecord &slot = scope.slot();
  if (CK_RV rv = LoginGuards(slot, user_type); rv != CKR_OK) return rv;
  if (CK_RV rv = PinQualityCheck(pin, pin_len); rv != CKR_OK) return rv;
  // Verification, counting and loading happen in one hold of the keystore; a
  // keystore that fails its checks leaves nobody logged in and counts nothing.
  CK_RV rv = KeystoreCheckPin(slot, user_type, pin, pin_len, true);
  if (rv != CKR_OK) {
    SlotForgetLogin(slot);
    return rv;
  }
  slot.state = !scope.rw() ? CKS_RO_USER_FUNCTIONS : user_type == CKU_SO ? CKS_RW_SO_FUNCTIONS : CKS_RW_USER_FUNCTIONS;
  return rv;
}

// Writes the fresh keystore of token initialisation: GUID, creation time,
// the SO's wrapped master key and verifier. CKR_OK or the failure.
CK_RV CreateKeystore(SlotRecord &slot) {
  uint8_t header[kHeaderSize] = {};
  if (slot.keystoreCtx == nullptr || ZYN_RAND_bytes(slot.keystoreCtx, slot.masterKey, 32) != 1) {
    return CKR_FUNCTION_FAILED;
  }
  GuidEnsure(slot);
  char guid_text[kGuidTextSize + 1];
  GuidText(slot.guid, guid_text);
  memcpy(header + kGuidOffset, guid_text, kGuidTextSize);
  TimeText(reinterpret_cast<char *>(header + kCreatedOffset));
  CK_RV rv = MasterKeyWrap(slot, slot.soPinHash, slot.wrappedMasterKey);
  zyn::SecureZero(slot.masterKey, sizeof(slot.masterKey));
  return rv == CKR_OK ? KeystoreWrite(slot, header) : rv;
}

// Replaces an existing keystore, which needs the SO PIN. CKR_OK when the slot
// may create a new one.
CK_RV EraseExisting(SlotRecord &slot, const CK_UTF8CHAR *pin, CK_ULONG pin_len, bool &replaced) {
  replaced = false;
  if (ProbeKeystore(slot) == KeystoreProbe::kNoFile) return CKR_OK;
  CK_RV rv = KeystoreCheckPin(slot, CKU_SO, pin, pin_len, false);
  if (rv != CKR_OK) {
    slot.soLoggedIn = 0;
    return rv;
  }
  replaced = true;
  if (KeystoreOpen(slot, KeystoreAccess::kReadWrite) == CKR_OK) KeystoreErase(slot);
  KeystoreClose(slot);
  return CKR_OK;
}

CK_RV InitTokenLocked(SlotRecord &slot, const CK_UTF8CHAR *pin, CK_ULONG pin_len, const CK_UTF8CHAR *label,
                      bool &replaced) {
  replaced = false;
  if (SlotSessionCount(slot) > 0) return CKR_SESSION_EXISTS;
  // Another process may have made or remade the keystore since start-up; its
  // GUID salts the SO PIN hash, so its header is taken over first.
  TokenLoad(slot);
  if (CK_RV rv = PinQualityCheck(pin, pin_len); rv != CKR_OK) return rv;
  if (CK_RV rv = EraseExisting(slot, pin, pin_len, replaced); rv != CKR_OK) return rv;

  // The label changes only now that the call may make the new keystore, and
  // returns to the one before when no keystore is written.
  CK_UTF8CHAR kept_label[32];
  memcpy(kept_label, slot.tokenInfo.label, 32);
  if (label != nullptr) {
    // A zero byte and everything after it become blanks.
    size_t n = strnlen(reinterpret_cast<const char *>(label), 32);
    memset(slot.tokenInfo.label, ' ', 32);
    memcpy(slot.tokenInfo.label, label, n);
  }

  // The new keystore has an SO PIN, fresh counters, no user PIN and no objects.
  if (CK_RV rv = PinHash(slot, pin, pin_len, slot.soPinHash); rv != CKR_OK) return rv;
  slot.soLoggedIn = 1;
  slot.soFailCount = 0;
  slot.userFailCount = 0;
  zyn::SecureZero(slot.userPinHash, sizeof(slot.userPinHash));
  slot.userLoggedIn = 0;
  TokenDropObjects(slot);

  CK_RV rv = CKR_OK;
  const bool opened = KeystoreOpen(slot, KeystoreAccess::kReadWrite) == CKR_OK;
  if (opened) {
    rv = CreateKeystore(slot);
    if (rv != CKR_OK) KeystoreErase(slot);
    KeystoreClose(slot);
  }
  if (!opened || rv != CKR_OK) memcpy(slot.tokenInfo.label, kept_label, 32);
  if (opened && rv != CKR_OK) {
    SlotForgetLogin(slot);
    return rv;
  }
  TokenDropObjects(slot);
  rv = TokenUnload(slot);
  SlotForgetLogin(slot);
  if (rv == CKR_OK) rv = TokenLoad(slot);
  // A keystore that could not be created is never reported as made.
  if (!opened && rv == CKR_OK) rv = CKR_DEVICE_ERROR;
  return rv;
}

CK_RV InitPinLocked(SlotRecord &slot, const CK_UTF8CHAR *pin, CK_ULONG pin_len) {
  if (!slot.soLoggedIn) return CKR_USER_NOT_LOGGED_IN;
  if (SlotSessionCount(slot) > 1) return CKR_SESSION_READ_ONLY_EXISTS;
  if (CK_RV rv = PinQualityCheck(pin, pin_len); rv != CKR_OK) return rv;
  if (CK_RV rv = PinHash(slot, pin, pin_len, slot.userPinHash); rv != CKR_OK) return rv;
  slot.userFailCount = 0;
  KeystoreMarkChanged(slot, keystore_field::kUserPin | keystore_field::kUserFailCount);
  PinHashBuffer so_hash;
  memcpy(so_hash.data(), slot.soPinHash, 32);
  CK_RV rv = TokenUnload(slot);
  if (rv != CKR_OK) return rv;
  slot.soLoggedIn = 1;
  memcpy(slot.soPinHash, so_hash.data(), 32);
  return TokenLoad(slot);
}

CK_RV SetPinLocked(SlotRecord &slot, const CK_UTF8CHAR *old_pin, CK_ULONG old_len, const CK_UTF8CHAR *new_pin,
                   CK_ULONG new_len) {
  const bool so = slot.soLoggedIn != 0;
  if (!so && !slot.userLoggedIn) return CKR_USER_NOT_LOGGED_IN;
  if (old_pin == nullptr || new_pin == nullptr) return CKR_ARGUMENTS_BAD;
  uint8_t *role_hash = so ? slot.soPinHash : slot.userPinHash;
  if (CK_RV rv = PinLengthCheck(old_pin, old_len); rv != CKR_OK) return rv;
  PinHashBuffer old_hash;
  if (CK_RV rv = PinHash(slot, old_pin, old_len, old_hash.data()); rv != CKR_OK) return rv;
  if (!zyn::ConstantTimeEqual(old_hash.data(), role_hash, 32)) return CKR_PIN_INCORRECT;
  if (CK_RV rv = PinQualityCheck(new_pin, new_len); rv != CKR_OK) return rv;

  PinHashBuffer new_hash;
  if (MasterKeyUnwrap(slot) != CKR_OK) return CKR_FUNCTION_FAILED;
  CK_RV rv = PinHash(slot, new_pin, new_len, new_hash.data());
  uint8_t wrapped[48];
  if (rv == CKR_OK) rv = MasterKeyWrap(slot, new_hash.data(), wrapped);
  zyn::SecureZero(slot.masterKey, sizeof(slot.masterKey));
  if (rv != CKR_OK) return rv;
  memcpy(role_hash, new_hash.data(), 32);
  memcpy(slot.wrappedMasterKey, wrapped, 48);
  // Only this role's fields are written; the other role's stay as in the file.
  KeystoreMarkChanged(slot, so ? keystore_field::kSoPin : keystore_field::kUserPin);

  rv = TokenUnload(slot);
  if (rv != CKR_OK) return rv;
  (so ? slot.soLoggedIn : slot.userLoggedIn) = 1;
  memcpy(so ? slot.soPinHash : slot.userPinHash, new_hash.data(), 32);
  return TokenLoad(slot);
}

}  // namespace

CK_RV PinLengthCheck(const CK_UTF8CHAR *pin, CK_ULONG length) {
  if (pin == nullptr) return CKR_ARGUMENTS_BAD;
  return length < kMinPinLength || length > kMaxPinLength ? CKR_PIN_LEN_RANGE : CKR_OK;
}

CK_RV PinQualityCheck(const CK_UTF8CHAR *pin, CK_ULONG length) {
  if (CK_RV rv = PinLengthCheck(pin, length); rv != CKR_OK) return rv;
  // A byte that occurs more than three times does so more than three times
  // from its first position on, so whole-PIN counts give the same answer.
  CK_ULONG counts[256] = {};
  bool digit = false, upper = false, lower = false, other = false;
  for (CK_ULONG i = 0; i < length; i++) {
    const unsigned char c = pin[i];
    if (++counts[c] > 3) return CKR_PIN_INVALID;
    if (i + 2 < length && pin[i + 1] == c && pin[i + 2] == c) return CKR_PIN_INVALID;
    if (isdigit(c)) {
      digit = true;
    } else if (isupper(c)) {
      upper = true;
    } else if (islower(c)) {
      lower = true;
    } else {
      other = true;
    }
  }
  return (upper && lower && (digit || other)) ? CKR_OK : CKR_PIN_INVALID;
}

CK_RV Login(CK_SESSION_HANDLE handle, CK_USER_TYPE user_type, const CK_UTF8CHAR *pin, CK_ULONG pin_len) {
  SessionScope scope(handle);
  if (scope.rv() != CKR_OK) {
    AuditWrite(kPlainSlot, AuditUserType(Token().slots[kPlainSlot]), "C_Login", scope.rv());
    return scope.rv();
  }
  CK_RV rv;
  {
    // The whole login holds the slot lock: the keystore descriptor, the
    // counters and the marks are the slot's, shared by its sessions.
    SlotLock lock(scope.slot());
    rv = LoginVerified(scope, user_type, pin, pin_len);
  }
  AuditWrite(scope.slot().id, AuditUserType(scope.slot()), "C_Login", rv);
  return rv;
}

CK_RV Logout(CK_SESSION_HANDLE handle) {
  SessionScope scope(handle);
  if (scope.rv() != CKR_OK) return scope.rv();
  SlotRecord &slot = scope.slot();
  int user_type;
  CK_RV rv;
  {
    // Checked under the slot lock: of two logouts at once, one logs out.
    SlotLock lock(slot);
    if (!slot.userLoggedIn && !slot.soLoggedIn) return CKR_USER_NOT_LOGGED_IN;
    user_type = AuditUserType(slot);
    rv = TokenFlush(slot);
    if (rv == CKR_OK) {
      SlotForgetLogin(slot);
      slot.state = PublicState(slot);
      // Private objects leave with the login: the session ones are destroyed,
      // the token ones dropped (they come back, under new handles, at the next
      // login).
      EndPrivateAccess(slot);
      TokenDropPrivate(slot);  // only the public objects stay
    }
    // A save that failed keeps the login and the objects in memory.
  }
  AuditWrite(slot.id, user_type, "C_Logout", rv);
  return rv;
}

CK_RV InitToken(CK_SLOT_ID slot_id, const CK_UTF8CHAR *pin, CK_ULONG pin_len, const CK_UTF8CHAR *label) {
  SlotRecord *slot = SlotById(slot_id);
  if (slot == nullptr) {
    AuditWrite(slot_id, kAuditNone, "C_InitToken", CKR_SLOT_ID_INVALID);
    return CKR_SLOT_ID_INVALID;
  }
  if (!SlotRunning(*slot)) {
    AuditWrite(slot_id, kAuditNone, "C_InitToken", CKR_CRYPTOKI_NOT_INITIALIZED);
    return CKR_CRYPTOKI_NOT_INITIALIZED;
  }
  bool replaced = false;
  CK_RV rv;
  {
    SlotLock lock(*slot);
    rv = InitTokenLocked(*slot, pin, pin_len, label, replaced);
  }
  AuditWrite(slot_id, replaced ? kAuditSo : kAuditNone, "C_InitToken", rv);
  return rv;
}

CK_RV InitPin(CK_SESSION_HANDLE handle, const CK_UTF8CHAR *pin, CK_ULONG pin_len) {
  SessionScope scope(handle);
  if (scope.rv() != CKR_OK) return scope.rv();
  SlotRecord &slot = scope.slot();
  CK_RV rv;
  {
    SlotLock lock(slot);
    const bool was_logged_in = slot.userLoggedIn || slot.soLoggedIn;
    rv = InitPinLocked(slot, pin, pin_len);
    SettleState(slot, was_logged_in);
  }
  AuditWrite(slot.id, AuditUserType(slot), "C_InitPIN", rv);
  return rv;
}

CK_RV SetPin(CK_SESSION_HANDLE handle, const CK_UTF8CHAR *old_pin, CK_ULONG old_len, const CK_UTF8CHAR *new_pin,
             CK_ULONG new_len) {
  SessionScope scope(handle);
  if (scope.rv() != CKR_OK) return scope.rv();
  SlotRecord &slot = scope.slot();
  CK_RV rv;
  {
    SlotLock lock(slot);
    const bool was_logged_in = slot.userLoggedIn || slot.soLoggedIn;
    rv = SetPinLocked(slot, old_pin, old_len, new_pin, new_len);
    SettleState(slot, was_logged_in);
  }
  AuditWrite(slot.id, AuditUserType(slot), "C_SetPIN", rv);
  return rv;
}
