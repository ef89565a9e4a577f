#include "objects/handles.h"

#include <atomic>
#include <vector>
#include <new>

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
  std::lock_guard<std::shared_mutex> guard(shard.mutex);
  return shard.live.Add(handle, record != nullptr ? record : reinterpret_cast<void *>(handle));
}

bool HandleRegistry::Remove(uint64_t handle) {
  Shard &shard = ShardOf(handle);
  std::lock_guard<std::shared_mutex> guard(shard.mutex);
  return shard.live.Remove(handle);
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
  for (const Shard &shard : shards_) {
    std::shared_lock<std::shared_mutex> guard(shard.mutex);
    size += shard.live.size();
  }
  return size;
}

HandleRegistry &ObjectHandles() {
  // Built on first use and never destroyed, so objects released by exit
  // handlers still find it.
  alignas(HandleRegistry) static unsigned char storage[sizeof(HandleRegistry)];
  static HandleRegistry *registry = new (storage) HandleRegistry;
  return *registry;
}

uint64_t NextObjectHandle() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}
