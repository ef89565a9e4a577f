// The EC curves a slot has decoded, kept for the life of its FacadeContext:
// decoding CKA_EC_PARAMS builds the curve anew, which costs more than
// generating a key on it.
#pragma once

#include <cstddef>

#include "token/slot.h"

// SlotEcGroup returns the slot's curve of a DER CKA_EC_PARAMS value, decoding
// it on first use; null when the value does not decode or the slot keeps as
// many curves as it may (the caller decodes it itself then). The group lives
// until SlotEcGroupsRelease.
const EC_GROUP *SlotEcGroup(SlotRecord &slot, const unsigned char *params, size_t params_len);

// SlotEcGroupsRelease frees the slot's curves; called before its context goes.
void SlotEcGroupsRelease(SlotRecord &slot);
