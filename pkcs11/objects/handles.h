// HandleRegistry: the live PKCS#11 handles and the records they designate. A
// handle is only dereferenced after the registry confirms it, so stale or
// random values never lead to reading freed or foreign memory. Session handles
// are their records' addresses; object handles are drawn from a counter and
// never given out twice in a process, so a handle that went stale (an object
// dropped at logout, say) never designates another object later.
// The registry is split into shards with a reader/writer lock each, so
// lookups never wait for each other and threads changing different shards do
// not wait either. A registry made with spread readers (the object handles,
// which every thread looks up and few change) counts its readers in slots of
// their own threads instead of in the shard's lock: a lookup then writes no
// memory that other threads' lookups write, and a change waits until every
// slot has been seen empty. Each shard is an open-addressed table (linear probing, at
// most half full with removed entries counted), so adding and removing a
// handle allocate nothing but an occasional larger table.
//
// Blocks: a run of consecutive handles (the objects of a keystore load) is
// registered, and forgotten, in one step instead of one entry each. Every
// shard knows the few blocks in force; a block's records lie in one array
// that the shards share, each reading and writing only the entries of its own
// handles, under its own lock.
#pragma once

#include <stdint.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <vector>

// RegistryLock: a registry shard's reader/writer lock, either a shared mutex or, with
// spread readers, a writer mutex plus a flag that readers check after
// counting themselves in their thread's slot (see HandleRegistry).
class RegistryLock {
 public:
  void lock_shared();
  void unlock_shared();
  void lock();
  void unlock();
  void SpreadReaders() { spread_ = true; }
  bool spread() const { return spread_; }

 private:
  std::shared_mutex shared_;
  std::mutex writer_;
  std::atomic<uint32_t> writing_{0};
  bool spread_ = false;
};

class HandleRegistry {
 public:
  HandleRegistry() = default;
  // spread_readers: readers count themselves in per-thread slots (above).
  explicit HandleRegistry(bool spread_readers) {
    if (spread_readers) {
      for (Shard &shard : shards_) shard.mutex.SpreadReaders();
    }
  }
  // Add records a live handle and its record (the handle itself when none is
  // given); false when memory for it cannot be had.
  bool Add(uint64_t handle, void *record = nullptr);
  // Remove forgets a handle; false (and harmless) when it was not registered.
  bool Remove(uint64_t handle);
  // RemoveAll forgets count handles, taking each shard's lock once.
  void RemoveAll(const uint64_t *handles, size_t count);
  // RemoveLocked is Remove for a caller inside ForEachLocked's visit of handle.
  void RemoveLocked(uint64_t handle) { ShardOf(handle).Remove(handle); }
  // ForEachLocked calls visit(i) for each i < count while holding the lock
  // of handles[i]'s shard for writing, each shard's lock once for all its
  // handles: a lookup of one of them (IfLive) runs wholly before or after
  // its visit.
  template <typename Visit>
  void ForEachLocked(const uint64_t *handles, size_t count, Visit visit) {
    std::vector<uint32_t> order;
    size_t starts[kShards + 1];
    GroupByShard(handles, count, &order, starts);
    for (size_t s = 0; s < kShards; s++) {
      if (starts[s] == starts[s + 1]) continue;
      std::lock_guard<RegistryLock> guard(shards_[s].mutex);
      for (size_t k = starts[s]; k < starts[s + 1]; k++) visit(order[k]);
    }
  }
  // AddBlock registers the count handles from first, records[i] being the
  // record of first + i; the registry takes records over (new[]'d) and frees
  // it at RemoveBlock. False, with records still the caller's, when the
  // registry holds as many blocks as it can.
  bool AddBlock(uint64_t first, void **records, size_t count);
  // RemoveBlock forgets every handle of the block that starts at first, in
  // one step; a lookup after it finds none of them.
  void RemoveBlock(uint64_t first);
  // MoveOutOfBlock gives a handle of a block an entry of its own, so that it
  // outlives the block, and calls moved(record) in the same hold of the
  // shard's lock; false (moved not called) when no block holds it or memory
  // fails.
  template <typename Moved>
  bool MoveOutOfBlock(uint64_t handle, Moved moved) {
    Shard &shard = ShardOf(handle);
    std::lock_guard<RegistryLock> guard(shard.mutex);
    void **entry = shard.BlockEntry(handle);
    if (entry == nullptr || *entry == nullptr || !shard.live.Add(handle, *entry)) return false;
    moved(*entry);
    *entry = nullptr;
    return true;
  }
  // Contains is true for a registered, nonzero handle.
  bool Contains(uint64_t handle) const;
  // IfLive runs read(record) under the registry lock when the handle is
  // registered, so a concurrent release (which removes the handle first)
  // cannot free the record while read looks at it. False when not live.
  // read must not add or remove handles of this registry: a change waits for
  // every lookup in progress, the caller's own too.
  template <typename Read>
  bool IfLive(uint64_t handle, Read read) const {
    if (handle == 0) return false;
    const Shard &shard = ShardOf(handle);
    std::shared_lock<RegistryLock> guard(shard.mutex);
    void *const *record = shard.Find(handle);
    if (record == nullptr) return false;
    read(*record);
    return true;
  }
  size_t Size() const;
  // Prefetch asks for the cache line of handle's shard lock ahead of a
  // lookup that follows work of another kind: for writing when lookups write
  // the lock (other threads' lookups keep taking the line away), else for
  // reading, so as not to take the line from the other readers.
  void Prefetch(uint64_t handle) const {
    const Shard &shard = ShardOf(handle);
    if (shard.mutex.spread()) {
      __builtin_prefetch(&shard, 0, 3);
    } else {
      __builtin_prefetch(&shard, 1, 3);
    }
  }

 private:
  static constexpr size_t kShards = 64;
  // One shard's handles. Handle 0 is never registered and marks a free
  // entry; kRemoved marks a removed one, which probes pass over.
  class Table {
   public:
    void *const *Find(uint64_t handle) const;
    bool Add(uint64_t handle, void *record);  // false when a larger table cannot be had
    bool Remove(uint64_t handle);
    size_t size() const { return live_; }

   private:
    static constexpr uint64_t kRemoved = ~0ull;
    struct Entry {
      uint64_t handle;
      void *record;
    };
    // The bits under the shard's: well mixed for addresses and counters alike.
    size_t Home(uint64_t handle) const { return ((handle * 0x9E3779B97F4A7C15ull) >> 26) & (entries_.size() - 1); }
    bool Grow();
    std::vector<Entry> entries_;  // a power of two long, or empty
    size_t live_ = 0;
    size_t filled_ = 0;  // live and removed entries
  };
  struct Block {
    uint64_t first;
    uint64_t count;
    void **records;  // null entries: forgotten one by one
    // The entry of handle in this block, or null when the block does not hold it.
    void **EntryOf(uint64_t handle) const { return handle - first < count ? &records[handle - first] : nullptr; }
  };
  static constexpr size_t kBlocks = 8;
  // The shard's handles: those of the blocks in force, then those of its table.
  struct alignas(64) Shard {
    mutable RegistryLock mutex;
    uint32_t block_count = 0;
    Block blocks[kBlocks];
    Table live;
    void **BlockEntry(uint64_t handle) const {
      for (uint32_t i = 0; i < block_count; i++) {
        if (void **entry = blocks[i].EntryOf(handle)) return entry;
      }
      return nullptr;
    }
    // A block's entry that is empty leaves the handle to the table: it was
    // removed, or moved out of the block (MoveOutOfBlock).
    void *const *Find(uint64_t handle) const {
      void **entry = BlockEntry(handle);
      return entry != nullptr && *entry != nullptr ? entry : live.Find(handle);
    }
    bool Remove(uint64_t handle) {
      void **entry = BlockEntry(handle);
      if (entry == nullptr || *entry == nullptr) return live.Remove(handle);
      *entry = nullptr;
      return true;
    }
  };
  // Hands the registry's block list to every shard, one shard lock at a time.
  void PublishBlocks();
  // A multiplicative hash spreads both addresses (whose low bits carry
  // nothing) and counter values over the shards: its top bits choose.
  static size_t ShardIndex(uint64_t handle) { return (handle * 0x9E3779B97F4A7C15ull) >> 58; }
  Shard &ShardOf(uint64_t handle) { return shards_[ShardIndex(handle)]; }
  // The indexes of handles in shard order; shard s has order[starts[s] .. starts[s + 1]).
  static void GroupByShard(const uint64_t *handles, size_t count, std::vector<uint32_t> *order,
                           size_t starts[kShards + 1]);
  const Shard &ShardOf(uint64_t handle) const { return shards_[ShardIndex(handle)]; }
  Shard shards_[kShards];
  std::mutex blocks_mutex_;  // taken before any shard lock, by block changes only
  Block blocks_[kBlocks] = {};
  uint32_t block_count_ = 0;
};

// The registry of object handles, shared by every slot and session.
HandleRegistry &ObjectHandles();

// NextObjectHandle draws a new object handle: nonzero, never drawn before;
// NextObjectHandles draws count consecutive ones and returns the first.
uint64_t NextObjectHandle();
uint64_t NextObjectHandles(size_t count);
