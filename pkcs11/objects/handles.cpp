#include "objects/handles.h"

#include <atomic>
#include <new>

bool HandleRegistry::Add(uint64_t handle, void *record) {
  if (handle == 0) return false;
  std::lock_guard<std::mutex> guard(mutex_);
  try {
    live_.emplace(handle, record != nullptr ? record : reinterpret_cast<void *>(handle));
  } catch (...) {
    return false;
  }
  return true;
}

void HandleRegistry::Remove(uint64_t handle) {
  std::lock_guard<std::mutex> guard(mutex_);
  live_.erase(handle);
}

bool HandleRegistry::Contains(uint64_t handle) const {
  if (handle == 0) return false;
  std::lock_guard<std::mutex> guard(mutex_);
  return live_.count(handle) != 0;
}

void *HandleRegistry::Find(uint64_t handle) const {
  if (handle == 0) return nullptr;
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = live_.find(handle);
  return it == live_.end() ? nullptr : it->second;
}

size_t HandleRegistry::Size() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return live_.size();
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
