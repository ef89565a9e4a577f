#include "objects/handles.h"

#include <sched.h>

#include <atomic>
#include <vector>
#include <new>

namespace {

// The reader slots of spread-reader locks, one cache line each; threads take
// them in turn, so a few threads never share one.
struct alignas(64) ReaderSlot {
  std::atomic<uint32_t> inside{0};
};
constexpr size_t kReaderSlots = 16;
ReaderSlot g_reader_slots[kReaderSlots];

// Initial-exec and no constructor: a lookup reads the slot without a call.
__attribute__((tls_model("initial-exec"))) thread_local ReaderSlot *t_reader_slot = nullptr;

ReaderSlot &ThreadReaderSlot() {
  if (t_reader_slot == nullptr) {
    static std::atomic<uint32_t> next{0};
    t_reader_slot = &g_reader_slots[next.fetch_add(1, std::memory_order_relaxed) % kReaderSlots];
  }
  return *t_reader_slot;
}

}  // namespace

// A reader counts itself in first and then looks for a writer; a writer
// raises its flag first and then waits for each slot to empty. Both steps are
// sequentially consistent, so of a reader and a writer meeting, at least one
// sees the other: the reader steps back and waits on the writer's mutex.
void RegistryLock::lock_shared() {
  if (!spread_) return shared_.lock_shared();
  ReaderSlot &slot = ThreadReaderSlot();
  for (;;) {
    slot.inside.fetch_add(1, std::memory_order_seq_cst);
    if (writing_.load(std::memory_order_seq_cst) == 0) return;
    slot.inside.fetch_sub(1, std::memory_order_release);
    std::lock_guard<std::mutex> wait(writer_);
  }
}

void RegistryLock::unlock_shared() {
  if (!spread_) return shared_.unlock_shared();
  ThreadReaderSlot().inside.fetch_sub(1, std::memory_order_release);
}

void RegistryLock::lock() {
  if (!spread_) return shared_.lock();
  writer_.lock();
  writing_.store(1, std::memory_order_seq_cst);
  for (const ReaderSlot &slot : g_reader_slots) {
    while (slot.inside.load(std::memory_order_seq_cst) != 0) sched_yield();
  }
}

void RegistryLock::unlock() {
  if (!spread_) return shared_.unlock();
  writing_.store(0, std::memory_order_release);
  writer_.unlock();
}

void *const *HandleRegistry::Table::Find(uint64_t handle) const {
  if (entries_.empty() || handle == 0 || handle == kRemoved) return nullptr;
  const size_t mask = entries_.size() - 1;
  for (size_t at = Home(handle);; at = (at + 1) & mask) {
    const Entry &entry = entries_[at];
    if (entry.handle == handle) return &entry.record;
    if (entry.handle == 0) return nullptr;
  }
}

bool HandleRegistry::Table::Grow() {
  // Room for twice the live entries at most half full; removed ones go.
  size_t size = 16;
  while (size < 4 * (live_ + 1)) size *= 2;
  std::vector<Entry> old;
  try {
    old.swap(entries_);
    entries_.assign(size, Entry{0, nullptr});
  } catch (...) {
    entries_.swap(old);
    return false;
  }
  filled_ = live_;
  for (const Entry &entry : old) {
    if (entry.handle == 0 || entry.handle == kRemoved) continue;
    size_t at = Home(entry.handle);
    while (entries_[at].handle != 0) at = (at + 1) & (size - 1);
    entries_[at] = entry;
  }
  return true;
}

bool HandleRegistry::Table::Add(uint64_t handle, void *record) {
  if (2 * (filled_ + 1) > entries_.size() && !Grow()) return false;
  const size_t mask = entries_.size() - 1;
  Entry *reuse = nullptr;
  size_t at = Home(handle);
  for (;; at = (at + 1) & mask) {
    Entry &entry = entries_[at];
    if (entry.handle == handle) return true;  // registered already: kept as it is
    if (entry.handle == kRemoved && reuse == nullptr) reuse = &entry;
    if (entry.handle == 0) break;
  }
  if (reuse == nullptr) {
    reuse = &entries_[at];
    filled_++;
  }
  *reuse = Entry{handle, record};
  live_++;
  return true;
}

bool HandleRegistry::Table::Remove(uint64_t handle) {
  if (entries_.empty() || handle == 0 || handle == kRemoved) return false;
  const size_t mask = entries_.size() - 1;
  for (size_t at = Home(handle);; at = (at + 1) & mask) {
    Entry &entry = entries_[at];
    if (entry.handle == 0) return false;
    if (entry.handle != handle) continue;
    entry = Entry{kRemoved, nullptr};
    live_--;
    return true;
  }
}

bool HandleRegistry::Add(uint64_t handle, void *record) {
  if (handle == 0 || handle == ~0ull) return false;
  Shard &shard = ShardOf(handle);
  std::lock_guard<RegistryLock> guard(shard.mutex);
  if (shard.BlockEntry(handle) != nullptr) return false;  // a block's handle is never registered alone
  return shard.live.Add(handle, record != nullptr ? record : reinterpret_cast<void *>(handle));
}

bool HandleRegistry::Remove(uint64_t handle) {
  Shard &shard = ShardOf(handle);
  std::lock_guard<RegistryLock> guard(shard.mutex);
  return shard.Remove(handle);
}

void HandleRegistry::PublishBlocks() {
  for (Shard &shard : shards_) {
    std::lock_guard<RegistryLock> guard(shard.mutex);
    shard.block_count = block_count_;
    for (uint32_t i = 0; i < block_count_; i++) shard.blocks[i] = blocks_[i];
  }
}

bool HandleRegistry::AddBlock(uint64_t first, void **records, size_t count) {
  if (first == 0 || records == nullptr || count == 0 || first + count < first) return false;
  std::lock_guard<std::mutex> guard(blocks_mutex_);
  if (block_count_ == kBlocks) return false;
  blocks_[block_count_++] = Block{first, count, records};
  PublishBlocks();
  return true;
}

void HandleRegistry::RemoveBlock(uint64_t first) {
  void **records = nullptr;
  {
    std::lock_guard<std::mutex> guard(blocks_mutex_);
    for (uint32_t i = 0; i < block_count_ && records == nullptr; i++) {
      if (blocks_[i].first != first) continue;
      records = blocks_[i].records;
      blocks_[i] = blocks_[--block_count_];
    }
    if (records == nullptr) return;
    PublishBlocks();  // after it, no lookup reads the records any more
  }
  delete[] records;
}

void HandleRegistry::GroupByShard(const uint64_t *handles, size_t count, std::vector<uint32_t> *order,
                                  size_t starts[kShards + 1]) {
  // A counting sort: one pass to count, one to place.
  size_t counts[kShards] = {};
  for (size_t i = 0; i < count; i++) counts[ShardIndex(handles[i])]++;
  starts[0] = 0;
  for (size_t s = 0; s < kShards; s++) starts[s + 1] = starts[s] + counts[s];
  size_t next[kShards];
  for (size_t s = 0; s < kShards; s++) next[s] = starts[s];
  order->resize(count);
  for (size_t i = 0; i < count; i++) (*order)[next[ShardIndex(handles[i])]++] = static_cast<uint32_t>(i);
}

void HandleRegistry::RemoveAll(const uint64_t *handles, size_t count) {
  ForEachLocked(handles, count, [&](size_t i) { RemoveLocked(handles[i]); });
}

bool HandleRegistry::Contains(uint64_t handle) const {
  return IfLive(handle, [](void *) {});
}

size_t HandleRegistry::Size() const {
  size_t size = 0;
  for (size_t s = 0; s < kShards; s++) {
    const Shard &shard = shards_[s];
    std::shared_lock<RegistryLock> guard(shard.mutex);
    size += shard.live.size();
    for (uint32_t b = 0; b < shard.block_count; b++) {
      const Block &block = shard.blocks[b];
      for (uint64_t i = 0; i < block.count; i++) {
        if (block.records[i] != nullptr && ShardIndex(block.first + i) == s) size++;
      }
    }
  }
  return size;
}

HandleRegistry &ObjectHandles() {
  // Built on first use and never destroyed, so objects released by exit
  // handlers still find it.
  alignas(HandleRegistry) static unsigned char storage[sizeof(HandleRegistry)];
  static HandleRegistry *registry = new (storage) HandleRegistry(true);
  return *registry;
}

namespace {
std::atomic<uint64_t> g_next_object_handle{1};
}  // namespace

uint64_t NextObjectHandle() { return g_next_object_handle.fetch_add(1, std::memory_order_relaxed); }

uint64_t NextObjectHandles(size_t count) { return g_next_object_handle.fetch_add(count, std::memory_order_relaxed); }
