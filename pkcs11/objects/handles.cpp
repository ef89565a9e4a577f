#include "objects/handles.h"

#include <new>

bool HandleRegistry::Add(uint64_t handle) {
  if (handle == 0) return false;
  std::lock_guard<std::mutex> guard(mutex_);
  try {
    live_.insert(handle);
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
