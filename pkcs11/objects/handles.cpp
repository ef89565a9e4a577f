#include "objects/handles.h"

#include <atomic>
#include <vector>
#include <new>

bool HandleRegistry::Add(uint64_t handle, void *record) {
  if (handle == 0) return false;
  Shard &shard = ShardOf(handle);
  std::lock_guard<std::shared_mutex> guard(shard.mutex);
  try {
    shard.live.emplace(handle, record != nullptr ? record : reinterpret_cast<void *>(handle));
  } catch (...) {
    return false;
  }
  return true;
}

bool HandleRegistry::Remove(uint64_t handle) {
  Shard &shard = ShardOf(handle);
  std::lock_guard<std::shared_mutex> guard(shard.mutex);
  return shard.live.erase(handle) != 0;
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
