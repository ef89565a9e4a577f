#include "objects/handles.h"

#include <algorithm>
#include <atomic>
#include <utility>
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

void HandleRegistry::RemoveAll(const uint64_t *handles, size_t count) {
  if (count == 0) return;
  std::vector<std::pair<size_t, uint64_t>> by_shard;
  by_shard.reserve(count);
  for (size_t i = 0; i < count; i++) by_shard.emplace_back(ShardIndex(handles[i]), handles[i]);
  std::sort(by_shard.begin(), by_shard.end());
  for (size_t i = 0; i < by_shard.size();) {
    Shard &shard = shards_[by_shard[i].first];
    std::lock_guard<std::shared_mutex> guard(shard.mutex);
    const size_t index = by_shard[i].first;
    for (; i < by_shard.size() && by_shard[i].first == index; i++) shard.live.erase(by_shard[i].second);
  }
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
