// PINs and login: the PIN rules, token and PIN initialisation, PIN changes,
// login with lock-out counting, and logout. Every call that changes who may
// use a token, or tries to, leaves one audit record.
//
// A role's PIN hash stays in memory while it is logged in; the token objects
// are loaded at login and dropped at logout. The failed-login counters are
// written to the keystore header at every attempt that reaches the PIN
// comparison; above 5 failures the login refuses with CKR_PIN_LOCKED.
#pragma once

#include "pkcs11/pkcs11.h"
#include "token/slot.h"

constexpr CK_ULONG kMinPinLength = 16;  // the token's ulMinPinLen
constexpr CK_ULONG kMaxPinLength = 32;  // its ulMaxPinLen: a PIN hash takes in 32 bytes

// PinLengthCheck: CKR_PIN_LEN_RANGE for fewer than 16 or more than 32 bytes,
// CKR_ARGUMENTS_BAD for a null PIN; nothing of the PIN is read.
CK_RV PinLengthCheck(const CK_UTF8CHAR *pin, CK_ULONG length);

// PinQualityCheck: 16 to 32 bytes (CKR_PIN_LEN_RANGE); no byte more than
// three times and never three equal bytes in a row; an upper-case and a
// lower-case letter and a digit or another character (else CKR_PIN_INVALID).
// A null PIN is CKR_ARGUMENTS_BAD.
CK_RV PinQualityCheck(const CK_UTF8CHAR *pin, CK_ULONG length);

CK_RV InitToken(CK_SLOT_ID slot_id, const CK_UTF8CHAR *pin, CK_ULONG pin_len, const CK_UTF8CHAR *label);
CK_RV InitPin(CK_SESSION_HANDLE handle, const CK_UTF8CHAR *pin, CK_ULONG pin_len);
CK_RV SetPin(CK_SESSION_HANDLE handle, const CK_UTF8CHAR *old_pin, CK_ULONG old_len, const CK_UTF8CHAR *new_pin,
             CK_ULONG new_len);
CK_RV Login(CK_SESSION_HANDLE handle, CK_USER_TYPE user_type, const CK_UTF8CHAR *pin, CK_ULONG pin_len);
CK_RV Logout(CK_SESSION_HANDLE handle);
