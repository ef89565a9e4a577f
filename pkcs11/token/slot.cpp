/*
 * Holds the process-wide token state and small helpers that take no lock themselves.
 */
#include "token/slot.h"

#include "secure.h"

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

// With slotCount at 1, ID 1 gives null although its record exists.
SlotRecord *SlotById(CK_SLOT_ID id) { return id < g_token.slotCount ? &g_token.slots[id] : nullptr; }

// Leaves slot.state and the token objects to the caller; EndLogin handles both around this call.
void SlotForgetLogin(SlotRecord &slot) {
  slot.userLoggedIn = 0;
  slot.soLoggedIn = 0;
  zyn::SecureZero(slot.userPinHash, sizeof(slot.userPinHash));
  zyn::SecureZero(slot.soPinHash, sizeof(slot.soPinHash));
  zyn::SecureZero(slot.wrappedMasterKey, sizeof(slot.wrappedMasterKey));
}

uint32_t ThreadIndex() {
  static std::atomic<uint32_t> next{0};
  // The initialiser runs once per thread, so the number stays; index 17 lands in session part 17 %
  // 16 = 1.
  thread_local uint32_t index = next.fetch_add(1, std::memory_order_relaxed);
  return index;
}

int32_t SlotSessionCount(const SlotRecord &slot) {
  int32_t count = 0;
  // Parts are read in turn, so without SlotLock the sum may mix different moments.
  for (const SessionShard &shard : slot.sessionShards) count += shard.open.load();
  return count;
}
