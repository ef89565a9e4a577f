// HandleRegistry: the set of live PKCS#11 handles. Handles are the addresses of
// their records; a handle is only dereferenced after the registry confirms it,
// so stale or random values never lead to reading freed or foreign memory.
#pragma once

#include <stdint.h>

#include <mutex>
#include <unordered_set>

class HandleRegistry {
 public:
  // Add records a live handle; false when memory for it cannot be had.
  bool Add(uint64_t handle);
  // Remove forgets a handle; harmless when it is not registered.
  void Remove(uint64_t handle);
  // Contains is true for a registered, nonzero handle.
  bool Contains(uint64_t handle) const;
  // IfLive runs read(handle) under the registry lock when the handle is
  // registered, so a concurrent release (which removes the handle first)
  // cannot free the record while read looks at it. False when not live.
  template <typename Read>
  bool IfLive(uint64_t handle, Read read) const {
    if (handle == 0) return false;
    std::lock_guard<std::mutex> guard(mutex_);
    if (live_.count(handle) == 0) return false;
    read(handle);
    return true;
  }
  size_t Size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_set<uint64_t> live_;
};

// The registry of object handles, shared by every slot and session.
HandleRegistry &ObjectHandles();
