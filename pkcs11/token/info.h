// Library, slot, token and mechanism information.
#pragma once

#include "pkcs11/pkcs11.h"
#include "token/slot.h"

// TokenFlags derives the reported token flags from the stored ones, the
// keystore file and the failure counters.
CK_FLAGS TokenFlags(SlotRecord &slot);

CK_RV GetInfo(CK_INFO_PTR info);
CK_RV GetSlotList(CK_SLOT_ID_PTR list, CK_ULONG_PTR count);
CK_RV GetSlotInfo(CK_SLOT_ID slot_id, CK_SLOT_INFO_PTR info);
CK_RV GetTokenInfo(CK_SLOT_ID slot_id, CK_TOKEN_INFO_PTR info);
CK_RV GetMechanismList(CK_SLOT_ID slot_id, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count);
CK_RV GetMechanismInfo(CK_SLOT_ID slot_id, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info);
