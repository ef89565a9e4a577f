// HandleRegistry: the set of live PKCS#11 handles. Handles are the addresses of
// their records; a handle is only dereferenced after the registry confirms it,
// so stale or random values never lead to reading freed or foreign memory.
// The set is split into shards with a reader/writer lock each, so lookups
// never wait for each other and threads changing different shards do not
// wait either.
#pragma once

#include <stdint.h>

#include <mutex>
#include <shared_mutex>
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
    std::shared_lock<std::shared_mutex> guard(shard.mutex);
    if (shard.live.count(handle) == 0) return false;
    read(handle);
    return true;
  }
  size_t Size() const;

 private:
  static constexpr size_t kShards = 64;
  struct alignas(64) Shard {
    mutable std::shared_mutex mutex;
    std::unordered_set<uint64_t> live;
  };
  // Records are aligned, so the low bits of a handle carry nothing: the
  // shard comes from the top bits of a multiplicative hash.
  static size_t ShardIndex(uint64_t handle) { return (handle * 0x9E3779B97F4A7C15ull) >> 58; }
  Shard &ShardOf(uint64_t handle) { return shards_[ShardIndex(handle)]; }
  const Shard &ShardOf(uint64_t handle) const { return shards_[ShardIndex(handle)]; }
  Shard shards_[kShards];
};

// The registry of object handles, shared by every slot and session.
HandleRegistry &ObjectHandles();
