// What a slot takes from the object layer: its mechanism table and the
// release function of its token object list.
#pragma once

#include "slot.h"

// SlotChooseMechanisms sets the slot's mechanism table (the current variant
// when current, else the older one), its row count and its mechanism list;
// false when the list cannot be allocated.
bool SlotChooseMechanisms(SlotRecord &slot, bool current);

// SlotObjectRelease is the release function of object lists.
LListRelease SlotObjectRelease();
