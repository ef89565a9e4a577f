// HandleRegistry: the set of live PKCS#11 handles. Handles are the addresses of
// their records; a handle is only dereferenced after the registry confirms it,
// so stale or random values never lead to reading freed or foreign memory.
// The set is split into shards with a lock each, so threads looking up
// different handles do not wait for each other.
#pragma once

#include <stdint.h>

#include <mutex>
#include <unordered_set>

class HandleRegistry {
 public:
  // Add records a live handle; false when memory for it cannot be had.
  bool Add(uint64_t handle);
  // Remove forgets a handle; false (and harmless) when it was not registered.
  bool Remove(uint64_t handle);
  // Contains is true for a registered, nonzero handle.
  bool Contains(uint64_t handle) const;
  // IfLive runs read(handle) under the registry lock when the handle is
  // registered, so a concurrent release (which removes the handle first)
  // cannot free the record while read looks at it. False when not live.
  template <typename Read>
  bool IfLive(uint64_t handle, Read read) const {
    if (handle == 0) return false;
    const Shard &shard = ShardOf(handle);
    std::lock_guard<std::mutex> guard(shard.mutex);
    if (shard.live.count(handle) == 0) return false;
    read(handle);
    return true;
  }
  size_t Size() const;

 private:
  static constexpr size_t kShards = 64;
  struct alignas(64) Shard {
    mutable std::mutex mutex;
    std::unordered_set<uint64_t> live;
  };
  // Records come from malloc (16-byte aligned): the low bits carry nothing.
  Shard &ShardOf(uint64_t handle) { return shards_[((handle >> 4) ^ (handle >> 12)) % kShards]; }
  const Shard &ShardOf(uint64_t handle) const { return shards_[((handle >> 4) ^ (handle >> 12)) % kShards]; }
  Shard shards_[kShards];
};

// The registry of object handles, shared by every slot and session.
HandleRegistry &ObjectHandles();
