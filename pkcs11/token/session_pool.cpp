#include "token/session_pool.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>

#include "token/session_record.h"

namespace {

// Chunk k holds kFirstChunkRecords << k records; each chunk is made when the
// ones before it are used up, so a few chunks cover any number of sessions.
constexpr size_t kFirstChunkRecords = 64;
constexpr size_t kChunks = 20;

constexpr size_t ChunkRecords(size_t k) { return kFirstChunkRecords << k; }
constexpr size_t ChunkBytes(size_t k) { return ChunkRecords(k) * sizeof(SessionRecord); }

// The chunks' addresses, written only when a chunk is added: every handle
// check reads them, on a pair of cache lines of their own.
struct alignas(128) ChunkTable {
  std::atomic<unsigned char *> base[kChunks];
};
ChunkTable g_chunks;

// Carving new records from the last chunk, under its mutex; only a growing
// pool comes here, closed records are reused from the parts' free lists.
struct Carver {
  std::mutex mutex;
  size_t chunks = 0;  // chunks made
  size_t used = 0;    // records carved from the last one
};
Carver g_carver;

// Records are carved for one part at a time, in runs of neighbours, so the
// records of threads working in different parts do not lie side by side,
// where the processor's fetching of nearby lines would pull one thread's
// records into another's cache. Every chunk holds whole runs.
constexpr size_t kRunRecords = 32;
static_assert(kFirstChunkRecords % kRunRecords == 0, "a run never crosses a chunk's end");

// Returns the first of kRunRecords fresh neighbouring records, or null.
SessionRecord *CarveRun() {
  std::lock_guard<std::mutex> lock(g_carver.mutex);
  if (g_carver.chunks == 0 || g_carver.used == ChunkRecords(g_carver.chunks - 1)) {
    if (g_carver.chunks == kChunks) return nullptr;
    const size_t bytes = ChunkBytes(g_carver.chunks);
    auto *chunk = static_cast<unsigned char *>(aligned_alloc(alignof(SessionRecord), bytes));
    if (chunk == nullptr) return nullptr;
    memset(chunk, 0, bytes);
    g_chunks.base[g_carver.chunks].store(chunk, std::memory_order_release);
    g_carver.chunks++;
    g_carver.used = 0;
  }
  unsigned char *base = g_chunks.base[g_carver.chunks - 1].load(std::memory_order_relaxed);
  auto *run = reinterpret_cast<SessionRecord *>(base + g_carver.used * sizeof(SessionRecord));
  g_carver.used += kRunRecords;
  return run;
}

// Handles carry a count of opens above the address bits; an address that
// uses those bits (not seen on today's systems) goes untagged.
constexpr unsigned kTagShift = 48;
constexpr uint32_t kTagMask = 0xFFFF;
constexpr uint64_t kAddressMask = (uint64_t{1} << kTagShift) - 1;

bool Tagged(uint64_t address) { return (address >> kTagShift) == 0; }

// Released records wait this many to a part before one is taken again, so a
// closed session's handle stays invalid for the next sessions opened there
// instead of naming the very next one.
constexpr uint32_t kResting = 16;

// Moves the records released meanwhile (a stack any thread pushes on) to the
// end of the part's queue, oldest first; the caller holds the part's mutex.
void QueueFreed(SessionShard &part) {
  SessionRecord *newest = part.freed.exchange(nullptr, std::memory_order_acquire);
  SessionRecord *oldest = nullptr;
  while (newest != nullptr) {  // reverse the stack
    SessionRecord *next = newest->next;
    newest->next = oldest;
    oldest = newest;
    newest = next;
  }
  for (; oldest != nullptr; oldest = oldest->next) {
    (part.reuseLast != nullptr ? part.reuseLast->next : part.reuseFirst) = oldest;
    part.reuseLast = oldest;
    part.reuseCount++;
  }
}

// Takes the first record of a fresh run for part and puts the others, in
// address order, at the front of the part's queue: they were never used, so
// none of them has to rest. The caller holds the part's mutex.
SessionRecord *TakeFresh(SessionShard &part) {
  SessionRecord *run = CarveRun();
  if (run == nullptr) return nullptr;
  for (size_t i = kRunRecords - 1; i > 0; i--) {
    run[i].next = part.reuseFirst;
    part.reuseFirst = &run[i];
    if (part.reuseLast == nullptr) part.reuseLast = &run[i];
    part.reuseCount++;
  }
  return run;
}

}  // namespace

SessionRecord *PoolTake(SessionShard &part) {
  if (part.reuseCount <= kResting) QueueFreed(part);
  if (part.reuseCount <= kResting) return TakeFresh(part);
  SessionRecord *record = part.reuseFirst;
  part.reuseFirst = record->next;
  if (part.reuseFirst == nullptr) part.reuseLast = nullptr;
  part.reuseCount--;
  record->next = nullptr;
  return record;
}

void PoolGive(SessionShard &part, SessionRecord *record) {
  record->next = part.freed.load(std::memory_order_relaxed);
  while (!part.freed.compare_exchange_weak(record->next, record, std::memory_order_release)) {
  }
}

uint64_t PoolHandle(SessionRecord *record) {
  const auto address = reinterpret_cast<uint64_t>(record);
  if (!Tagged(address)) return address;
  record->opens = (record->opens + 1) & kTagMask;
  return address | uint64_t{record->opens} << kTagShift;
}

SessionRecord *PoolRecord(uint64_t handle) {
  for (size_t k = 0; k < kChunks; k++) {
    const auto base = reinterpret_cast<uint64_t>(g_chunks.base[k].load(std::memory_order_acquire));
    if (base == 0) return nullptr;
    const uint64_t address = Tagged(base) ? handle & kAddressMask : handle;
    const uint64_t offset = address - base;  // wraps for a handle below the chunk
    if (offset >= ChunkBytes(k)) continue;
    return offset % sizeof(SessionRecord) == 0 ? reinterpret_cast<SessionRecord *>(address) : nullptr;
  }
  return nullptr;
}
