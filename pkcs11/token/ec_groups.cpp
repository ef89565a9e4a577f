/*
 * Caches decoded EC curves per slot, keyed by the exact parameter bytes. A lookup scans the slot's
 * table under its lock and decodes only on a miss; a successful decode takes the next free entry.
 * Groups stay in place until the release empties the table, so a returned pointer outlives the
 * lock.
 */
#include "token/ec_groups.h"

#include <climits>
#include <cstring>
#include <mutex>

namespace {

constexpr size_t kCurvesPerSlot = 16;
constexpr size_t kParamsMax = 512;  // explicit curve parameters of large fields fit

struct CurveEntry {
  unsigned char params[kParamsMax];
  size_t params_len;
  EC_GROUP *group;
};

struct SlotCurves {
  std::mutex lock;
  CurveEntry entries[kCurvesPerSlot];
  size_t count;
};

SlotCurves g_curves[kSlotCount];

}  // namespace

const EC_GROUP *SlotEcGroup(SlotRecord &slot, const unsigned char *params, size_t params_len) {
  // The upper bound also keeps the memcpy into entry.params within its 512 bytes.
  if (slot.id >= kSlotCount || params == nullptr || params_len == 0 || params_len > kParamsMax) return nullptr;
  SlotCurves &curves = g_curves[slot.id];
  std::lock_guard<std::mutex> hold(curves.lock);
  for (size_t i = 0; i < curves.count; i++) {
    const CurveEntry &entry = curves.entries[i];
    if (entry.params_len == params_len && memcmp(entry.params, params, params_len) == 0) return entry.group;
  }
  // A full table evicts nothing, since earlier callers may still hold its groups.
  if (curves.count == kCurvesPerSlot) return nullptr;
  const unsigned char *cursor = params;
  EC_GROUP *group = ZYN_d2i_ECPKParameters(slot.ctx, nullptr, &cursor, static_cast<long>(params_len));
  if (group == nullptr) return nullptr;
  // Reached only after a successful decode, so a bad value takes up no entry.
  CurveEntry &entry = curves.entries[curves.count++];
  memcpy(entry.params, params, params_len);
  entry.params_len = params_len;
  entry.group = group;
  return group;
}

void SlotEcGroupsRelease(SlotRecord &slot) {
  if (slot.id >= kSlotCount) return;
  SlotCurves &curves = g_curves[slot.id];
  std::lock_guard<std::mutex> hold(curves.lock);
  for (size_t i = 0; i < curves.count; i++) ZYN_EC_GROUP_free(slot.ctx, curves.entries[i].group);
  curves.count = 0;
}
