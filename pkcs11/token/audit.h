// Audit log: one comma-separated line per call that changes who may use a
// token, appended to "Slot0.aud" or "Slot1.aud" in the keystore directory.
// A line names the keystore (GUID, label), the process and its user, the
// time, the function, the role and the result; never a PIN or a key.
#pragma once

#include "pkcs11/pkcs11.h"
#include "token/slot.h"

// User-type codes: 2 x (SO logged in) + (user logged in).
constexpr int kAuditNone = 0;
constexpr int kAuditUser = 1;
constexpr int kAuditSo = 2;

// AuditUserType is the code for the slot's login marks.
inline int AuditUserType(const SlotRecord &slot) { return 2 * (slot.soLoggedIn != 0) + (slot.userLoggedIn != 0); }

// AuditWrite appends one record (after the header line when the file is
// empty) for slot 0 or 1 with a single write, so a full disk leaves whole lines
// only. CKR_OK when written, CKR_SLOT_ID_INVALID for another slot,
// CKR_FUNCTION_FAILED when the file is not a regular file, cannot be opened
// or refuses the record. Callers ignore the answer.
// It takes the slot lock to read the slot: call it without holding that lock.
CK_RV AuditWrite(CK_SLOT_ID slot_id, int user_type, const char *function, CK_RV result);

// AuditClose closes the slot's audit file, which AuditWrite keeps open
// between records (finalisation).
void AuditClose(CK_SLOT_ID slot_id);

// AuditRecordLine formats the record line (without writing it) into out.
void AuditRecordLine(const SlotRecord &slot, int user_type, const char *function, CK_RV result, char *out,
                     size_t out_len);

// AuditHeaderLine is the first line of every audit file.
const char *AuditHeaderLine();
