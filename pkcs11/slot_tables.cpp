/*
 * Gives a slot no mechanisms and object lists no release function.
 */
#include "slot_tables.h"

bool SlotChooseMechanisms(SlotRecord &slot, bool) {
  slot.mechanismTable = nullptr;
  slot.mechanismCount = 0;
  slot.mechanismTypes = nullptr;
  return true;
}

LListRelease SlotObjectRelease() { return nullptr; }
