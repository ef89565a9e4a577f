/*
 * Answers information queries on the library, slots, tokens and mechanisms from the stored
 * records. The calls that take a slot id report a bad one before they look at the output pointer.
 * For a token, the session counts and flags are worked out per call and laid over a copy of the
 * stored record, under the slot lock.
 */
#include "token/info.h"

#include <string.h>

#include "objects/copy_out.h"
#include "objects/mechanism_tables.h"
#include "token/keystore.h"

namespace {

CK_FLAGS SetIf(CK_FLAGS flags, CK_FLAGS bit, bool on) { return on ? (flags | bit) : (flags & ~bit); }

}  // namespace

// Recomputes the PIN and initialisation bits from the slot's counters and marks, clearing as well
// as setting them, so a stale stored bit does not survive. ProbeKeystore tries to open the
// keystore file on each call.
CK_FLAGS TokenFlags(SlotRecord &slot) {
  CK_FLAGS flags = slot.tokenInfo.flags;
  // A token without a keystore never asks for a login.
  if (ProbeKeystore(slot) == KeystoreProbe::kNoFile) flags &= ~CKF_LOGIN_REQUIRED;
  // Locked exactly when a login is refused; final try when one attempt is left.
  flags = SetIf(flags, CKF_USER_PIN_LOCKED, PinLocked(slot.userFailCount));
  // One failure is enough: a count of 1 sets this bit, and the 0 left by a right PIN clears it.
  flags = SetIf(flags, CKF_USER_PIN_COUNT_LOW, slot.userFailCount != 0);
  flags = SetIf(flags, CKF_USER_PIN_FINAL_TRY, PinFinalTry(slot.userFailCount));
  flags = SetIf(flags, CKF_SO_PIN_LOCKED, PinLocked(slot.soFailCount));
  flags = SetIf(flags, CKF_SO_PIN_COUNT_LOW, slot.soFailCount != 0);
  flags = SetIf(flags, CKF_SO_PIN_FINAL_TRY, PinFinalTry(slot.soFailCount));
  flags = SetIf(flags, CKF_USER_PIN_INITIALIZED, slot.userPinInitialized != 0);
  flags = SetIf(flags, CKF_TOKEN_INITIALIZED, slot.tokenInitialized != 0);
  return flags & ~CKF_WRITE_PROTECTED;
}

CK_RV GetInfo(CK_INFO_PTR info) {
  if (info == nullptr) return CKR_ARGUMENTS_BAD;
  *info = Token().info;
  return CKR_OK;
}

CK_RV GetSlotList(CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
  static const CK_SLOT_ID kIds[kSlotCount] = {kPlainSlot, kFipsSlot};
  // The slot count decides how many leading ids are reported, so it must not exceed kSlotCount.
  return CopyOut(kIds, Token().slotCount, sizeof(CK_SLOT_ID), list, count, true);
}

CK_RV GetSlotInfo(CK_SLOT_ID slot_id, CK_SLOT_INFO_PTR info) {
  SlotRecord *slot = SlotById(slot_id);
  if (slot == nullptr) return CKR_SLOT_ID_INVALID;
  if (slot->ctx == nullptr) return CKR_DEVICE_ERROR;
  if (info == nullptr) return CKR_ARGUMENTS_BAD;
  *info = slot->slotInfo;
  return CKR_OK;
}

CK_RV GetTokenInfo(CK_SLOT_ID slot_id, CK_TOKEN_INFO_PTR info) {
  SlotRecord *slot = SlotById(slot_id);
  if (slot == nullptr) return CKR_SLOT_ID_INVALID;
  if (info == nullptr) return CKR_ARGUMENTS_BAD;
  SlotLock lock(*slot);
  *info = slot->tokenInfo;
  // From here on the fields must be set after the struct copy, which would overwrite them.
  info->ulMaxSessionCount = CK_EFFECTIVELY_INFINITE;
  info->ulMaxRwSessionCount = Token().rwUnlimited ? 0 : 1;
  info->ulSessionCount = static_cast<CK_ULONG>(static_cast<CK_LONG>(SlotSessionCount(*slot)));
  info->ulRwSessionCount = static_cast<CK_ULONG>(static_cast<CK_LONG>(slot->rwSessionCount));
  info->flags = TokenFlags(*slot);
  return CKR_OK;
}

CK_RV GetMechanismList(CK_SLOT_ID slot_id, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count) {
  SlotRecord *slot = SlotById(slot_id);
  if (slot == nullptr) return CKR_SLOT_ID_INVALID;
  return MechanismGetList(slot->mechanismTypes, slot->mechanismCount, list, count);
}

CK_RV GetMechanismInfo(CK_SLOT_ID slot_id, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info) {
  SlotRecord *slot = SlotById(slot_id);
  if (slot == nullptr) return CKR_SLOT_ID_INVALID;
  // The type list and this table share mechanismCount, so both must hold that many entries.
  return MechanismGetInfo(slot->mechanismTable, slot->mechanismCount, type, info);
}
