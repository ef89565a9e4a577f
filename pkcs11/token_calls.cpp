// The C_ entries of the library, slot, token, session, login and random-number
// calls: each hands its arguments to the token layer's function of the same name.
#include "export.h"
#include "pkcs11/pkcs11.h"
#include "token/info.h"
#include "token/login.h"
#include "token/random.h"
#include "token/session.h"

// The wrappers check nothing themselves: a null pointer or bad handle reaches the token layer as
// given, and its CK_RV goes back unchanged.
ZYN_API CK_RV C_GetInfo(CK_INFO_PTR pInfo) { return GetInfo(pInfo); }
// tokenPresent is ignored: both slots always hold a token.
ZYN_API CK_RV C_GetSlotList(CK_BBOOL, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount) {
  return GetSlotList(pSlotList, pulCount);
}
ZYN_API CK_RV C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo) { return GetSlotInfo(slotID, pInfo); }
ZYN_API CK_RV C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) { return GetTokenInfo(slotID, pInfo); }
// The list and count pointers are passed on untouched, so any handling of a null list or a short
// buffer belongs in GetMechanismList.
ZYN_API CK_RV C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList, CK_ULONG_PTR pulCount) {
  return GetMechanismList(slotID, pMechanismList, pulCount);
}
ZYN_API CK_RV C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo) {
  return GetMechanismInfo(slotID, type, pInfo);
}

ZYN_API CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR, CK_NOTIFY Notify,
                            CK_SESSION_HANDLE_PTR phSession) {
  // The unnamed third argument, the application's pointer for its callback, is dropped here; only
  // Notify goes on.
  return OpenSession(slotID, flags, Notify, phSession);
}
ZYN_API CK_RV C_CloseSession(CK_SESSION_HANDLE hSession) { return CloseSession(hSession); }
ZYN_API CK_RV C_CloseAllSessions(CK_SLOT_ID slotID) { return CloseAllSessions(slotID); }
ZYN_API CK_RV C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo) {
  return GetSessionInfo(hSession, pInfo);
}

// Works on a slot, not a session. The PIN comes with its length, but pLabel has none, so InitToken
// must know how many bytes to read.
ZYN_API CK_RV C_InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen, CK_UTF8CHAR_PTR pLabel) {
  return InitToken(slotID, pPin, ulPinLen, pLabel);
}
ZYN_API CK_RV C_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
  return InitPin(hSession, pPin, ulPinLen);
}
// The old and new PIN pairs have the same types, so swapping them would still compile; keep the
// order when editing.
ZYN_API CK_RV C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen, CK_UTF8CHAR_PTR pNewPin,
                       CK_ULONG ulNewLen) {
  return SetPin(hSession, pOldPin, ulOldLen, pNewPin, ulNewLen);
}
ZYN_API CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
  return Login(hSession, userType, pPin, ulPinLen);
}
ZYN_API CK_RV C_Logout(CK_SESSION_HANDLE hSession) { return Logout(hSession); }

// The length is in bytes and is forwarded whole; nothing is split or capped at this level.
ZYN_API CK_RV C_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR RandomData, CK_ULONG ulRandomLen) {
  return GenerateRandom(hSession, RandomData, ulRandomLen);
}
ZYN_API CK_RV C_SeedRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen) {
  return SeedRandom(hSession, pSeed, ulSeedLen);
}
