// HandleRegistry: the live PKCS#11 handles and the records they designate. A
// handle is only dereferenced after the registry confirms it, so stale or
// random values never lead to reading freed or foreign memory. Session handles
// are their records' addresses; object handles are drawn from a counter and
// never given out twice in a process, so a handle that went stale (an object
// dropped at logout, say) never designates another object later.
#pragma once

#include <stdint.h>

#include <mutex>
#include <unordered_map>

class HandleRegistry {
 public:
  // Add records a live handle and its record (the handle itself when none is
  // given); false when memory for it cannot be had.
  bool Add(uint64_t handle, void *record = nullptr);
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
  // Find returns the record of a live handle, or null.
  void *Find(uint64_t handle) const;
  size_t Size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<uint64_t, void *> live_;
};

// The registry of object handles, shared by every slot and session.
HandleRegistry &ObjectHandles();

// NextObjectHandle draws a new object handle: nonzero, never drawn before.
uint64_t NextObjectHandle();
