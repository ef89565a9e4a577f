#include "objects/readers.h"

#include <sched.h>

#include <atomic>

namespace {

// A slot's count: readers inside in the low half, times it emptied in the
// high half.
constexpr uint64_t kInside = 0xffffffffull;
constexpr uint64_t kEmptied = 1ull << 32;

struct alignas(64) ReaderSlot {
  std::atomic<uint64_t> count{0};
  std::atomic<const void *> named{nullptr};
  std::atomic<bool> taken{false};
};
ReaderSlot g_slots[kReaderSlots];

// Initial-exec and trivially destructible: found without a call.
__attribute__((tls_model("initial-exec"))) thread_local ReaderSlot *t_slot = nullptr;

// Gives the thread's slot back when the thread ends; touched once, when the
// slot is taken, which registers the destructor.
struct SlotReturn {
  bool armed = false;
  ~SlotReturn() {
    if (t_slot == nullptr) return;
    t_slot->taken.store(false, std::memory_order_release);
    t_slot = nullptr;
  }
};
thread_local SlotReturn t_return;

ReaderSlot *OwnSlot() {
  if (t_slot != nullptr) return t_slot;
  for (ReaderSlot &slot : g_slots) {
    bool free = false;
    if (slot.taken.load(std::memory_order_relaxed) ||
        !slot.taken.compare_exchange_strong(free, true, std::memory_order_acquire)) {
      continue;
    }
    t_slot = &slot;
    t_return.armed = true;
    return t_slot;
  }
  return nullptr;
}

}  // namespace

// Entering, naming and the writers' and snapshots' loads are sequentially
// consistent: of a reader that names an object and then looks for a writer's
// mark, and a writer that marks it and then looks at the names, at least one
// sees the other. Likewise a reader entering before its lookup is seen
// inside by whoever made the object unreachable before taking a snapshot.
bool ReadersEnter() {
  ReaderSlot *slot = OwnSlot();
  if (slot == nullptr || (slot->count.load(std::memory_order_relaxed) & kInside) != 0) return false;
  slot->count.fetch_add(1, std::memory_order_seq_cst);
  return true;
}

// Only the slot's own thread writes its count, and it is inside once at most
// (ReadersEnter refuses a second entry), so leaving always empties the slot.
void ReadersLeave() {
  ReaderSlot *slot = t_slot;
  slot->named.store(nullptr, std::memory_order_release);
  slot->count.fetch_add(kEmptied - 1, std::memory_order_seq_cst);
}

void ReadersName(const void *object) { t_slot->named.store(object, std::memory_order_seq_cst); }

void ReadersAwaitNamed(const void *object) {
  for (ReaderSlot &slot : g_slots) {
    if (&slot == t_slot) continue;  // the thread's own reads cannot race its writes
    while (slot.named.load(std::memory_order_seq_cst) == object) sched_yield();
  }
}

bool ReadersTake(ReadersSnapshot *seen) {
  bool inside = false;
  for (size_t i = 0; i < kReaderSlots; i++) {
    seen->slot[i] = g_slots[i].count.load(std::memory_order_seq_cst);
    inside = inside || (seen->slot[i] & kInside) != 0;
  }
  return inside;
}

bool ReadersPassed(const ReadersSnapshot &seen) {
  for (size_t i = 0; i < kReaderSlots; i++) {
    const uint64_t then = seen.slot[i];
    if ((then & kInside) == 0) continue;
    const uint64_t now = g_slots[i].count.load(std::memory_order_seq_cst);
    if ((now & kInside) != 0 && (now & ~kInside) == (then & ~kInside)) return false;
  }
  return true;
}

bool ReadersInside() { return t_slot != nullptr && (t_slot->count.load(std::memory_order_relaxed) & kInside) != 0; }
