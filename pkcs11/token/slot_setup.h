// Bringing the two slots up at C_Initialize and down at C_Finalize: the
// facade context, the mechanism table, the fixed texts and the first look at
// the keystore.
#pragma once

#include "pkcs11/pkcs11.h"
#include "token/slot.h"

// SlotSetup creates, configures and attaches the slot's facade context and
// chooses its mechanism table and keystore context. CKR_OK on success;
// CKR_SLOT_ID_INVALID for a bad slot or a refused FIPS mode; CKR_DEVICE_ERROR when no module attaches.
CK_RV SlotSetup(CK_SLOT_ID id);

// SlotLabels fills the fixed token and slot texts and the parts of the
// library information the slot owns.
void SlotLabels(CK_SLOT_ID id, CK_INFO *info);

// SlotPrepare readies the slot for C_Initialize (both slots); its lock and
// lists are initialised on the first call only, so a thread still waiting on
// them across C_Finalize is safe.
void SlotPrepare(CK_SLOT_ID id);

// SlotBringUp fills the slot's texts and loads its keystore header under the
// slot lock; returns the load result.
CK_RV SlotBringUp(CK_SLOT_ID id);

// SlotRelease releases a slot's context, lists and mechanism list and marks
// it finalised (C_Finalize).
void SlotRelease(CK_SLOT_ID id);
