#include "token/slot.h"

namespace {

TokenState g_token = {
    .info = {.cryptokiVersion = {2, 20},
             .manufacturerID = "TOV",
             .flags = 0,
             .libraryDescription = "TOV ZYN Software PKCS#11",
             .libraryVersion = {0, 0}},
    .slotCount = kSlotCount,
    .initialized = 0,
    .rwUnlimited = 0,
    .slots = {},
};

}  // namespace

TokenState &Token() { return g_token; }

SlotRecord *SlotById(CK_SLOT_ID id) { return id < g_token.slotCount ? &g_token.slots[id] : nullptr; }
