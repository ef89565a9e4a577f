#include "objects/records.h"

#include <sched.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "objects/handles.h"
#include "objects/readers.h"
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif
#include "secure.h"

// One attribute's place in an object's block: its list node and its record.
struct AttributeSlot {
  LListNode node;
  AttributeRecord record;
};

namespace {

constexpr size_t kLine = 64;
constexpr size_t kCell = 8;  // a value of up to 8 bytes lies in its slot's cell of the values area
constexpr size_t kHead = (sizeof(ObjectRecord) + kLine - 1) / kLine * kLine;

size_t RoundUp(size_t n, size_t to) { return (n + to - 1) / to * to; }

void WipeAndFree(void *value, CK_ULONG length) {
  zyn::SecureZero(value, length);
  free(value);
}

// The list's release function: wipes the value, frees what is not in a block.
void AttributeRelease(void *item) {
  auto *attribute = static_cast<AttributeRecord *>(item);
  if (attribute == nullptr) return;
  if (attribute->value != nullptr) {
    if ((attribute->in_block & kValueInBlock) != 0) {
      zyn::SecureZero(attribute->value, attribute->length);
    } else {
      WipeAndFree(attribute->value, attribute->length);
    }
  }
  if ((attribute->in_block & kRecordInBlock) != 0) return;
  zyn::SecureZero(attribute, sizeof(*attribute));
  free(attribute);
}

AttributeRecord *NewAttribute(CK_ATTRIBUTE_TYPE type, const void *value, CK_ULONG length) {
  auto *attribute = static_cast<AttributeRecord *>(calloc(1, sizeof(AttributeRecord)));
  if (attribute == nullptr) return nullptr;
  attribute->type = type;
  if (value != nullptr && length != 0) {
    attribute->value = malloc(length);
    if (attribute->value == nullptr) {
      free(attribute);
      return nullptr;
    }
    memcpy(attribute->value, value, length);
    attribute->length = length;
  }
  return attribute;
}

AttributeSlot *SlotsOf(ObjectRecord *object) {
  return reinterpret_cast<AttributeSlot *>(reinterpret_cast<char *>(object) + kHead);
}

// Fills a slot of the block with a copy of value; cell is the slot's cell in
// the values area, long values go to *tail.
LListNode *FillSlot(AttributeSlot *slot, uint8_t *cell, uint8_t **tail, CK_ATTRIBUTE_TYPE type, const void *value,
                    CK_ULONG length) {
  AttributeRecord &record = slot->record;
  record.type = type;
  record.in_block = kRecordInBlock | kValueInBlock;
  if (value != nullptr && length != 0) {
    uint8_t *at = cell;
    if (length > kCell) {
      at = *tail;
      *tail += RoundUp(length, kCell);
    }
    memcpy(at, value, length);
    record.value = at;
    record.length = length;
  }
  slot->node.item = &record;
  return &slot->node;
}

// The node of a new attribute outside the block; null when memory fails.
LListNode *OwnNode(CK_ATTRIBUTE_TYPE type, const void *value, CK_ULONG length) {
  AttributeRecord *attribute = NewAttribute(type, value, length);
  if (attribute == nullptr) return nullptr;
  auto *node = static_cast<LListNode *>(calloc(1, sizeof(LListNode)));
  if (node == nullptr) {
    AttributeRelease(attribute);
    return nullptr;
  }
  node->item = attribute;
  return node;
}

// Releases a chain of nodes made for appending that was never linked.
void DropChain(LListNode *chain) {
  while (chain != nullptr) {
    LListNode *next = chain->next;
    auto *attribute = static_cast<AttributeRecord *>(chain->item);
    const bool in_block = (attribute->in_block & kRecordInBlock) != 0;
    AttributeRelease(attribute);
    if (!in_block) free(chain);
    chain = next;
  }
}

// The list's release function while the object itself goes: values in the
// object's own values area are left to the wipe of that whole area.
struct Final {
  const uint8_t *begin;
  const uint8_t *end;
};
void ReleaseFinal(void *item, const Final *own) {
  auto *attribute = static_cast<AttributeRecord *>(item);
  const auto *value = static_cast<const uint8_t *>(attribute->value);
  if ((attribute->in_block & kValueInBlock) != 0 && value >= own->begin && value < own->end) {
    attribute->value = nullptr;
  }
  AttributeRelease(attribute);
}

// Sets the object's public mark from its first live CKA_PRIVATE (the rule of
// ObjectGetBool). The caller holds the attribute list's write lock or has the
// object to itself.
void RefreshPublic(ObjectRecord *object) {
  uint32_t is_public = 0;
  for (LListNode *node = object->attributes.head; node != nullptr; node = node->next) {
    auto *attribute = static_cast<const AttributeRecord *>(node->item);
    if (node->deleted != 0 || attribute == nullptr || attribute->type != CKA_PRIVATE) continue;
    is_public = attribute->value != nullptr && attribute->length != 0 &&
                *static_cast<const CK_BYTE *>(attribute->value) == CK_FALSE;
    break;
  }
  __atomic_store_n(&object->is_public, is_public, __ATOMIC_RELAXED);
}

// The attribute list's gate: a writer marks the object, then waits for the
// readers without a lock that found it unmarked.
void AttributesGate(LListRoot *root, bool entering) {
  auto *object = reinterpret_cast<ObjectRecord *>(reinterpret_cast<char *>(root) - offsetof(ObjectRecord, attributes));
  if (!entering) {
    __atomic_sub_fetch(&object->writers, 1, __ATOMIC_RELEASE);
    return;
  }
  __atomic_add_fetch(&object->writers, 1, __ATOMIC_SEQ_CST);
  ReadersAwaitNamed(object);
}

}  // namespace

// A chunk of an arena: a count of users (the arena while it carves, and each
// object carved), then the objects.
struct ArenaChunk {
  uint32_t refs;  // atomic
  uint32_t pad;
  size_t used;  // bytes handed out, the header's included
  size_t size;
};

namespace {

constexpr size_t kChunkHead = (sizeof(ArenaChunk) + kLine - 1) / kLine * kLine;
constexpr size_t kChunkSize = 64 * 1024;
constexpr size_t kArenaLargest = kChunkSize / 8;  // larger objects get an allocation of their own

// An object gone from a chunk that lives on: the sanitizer build reports any
// later touch of it as it would for freed memory.
void PoisonFreed(void *at, size_t size) {
#if defined(__SANITIZE_ADDRESS__)
  __asan_poison_memory_region(at, size);
#else
  (void)at;
  (void)size;
#endif
}

void Unpoison(void *at, size_t size) {
#if defined(__SANITIZE_ADDRESS__)
  __asan_unpoison_memory_region(at, size);
#else
  (void)at;
  (void)size;
#endif
}

// Chunks whose objects have all gone wait here for the next load, a few
// megabytes at most: a login after a logout takes memory the process has
// touched already instead of fresh pages from the allocator and the kernel.
constexpr size_t kChunksKept = 32;
struct SpareChunks {
  std::mutex lock;
  ArenaChunk *chunks[kChunksKept] = {};
  size_t count = 0;
};
SpareChunks &Spares() {
  static SpareChunks *spares = new SpareChunks;  // lives as long as the process
  return *spares;
}

ArenaChunk *ChunkNew() {
  ArenaChunk *chunk = nullptr;
  {
    SpareChunks &spares = Spares();
    std::lock_guard<std::mutex> guard(spares.lock);
    if (spares.count != 0) chunk = spares.chunks[--spares.count];
  }
  if (chunk == nullptr) chunk = static_cast<ArenaChunk *>(aligned_alloc(kLine, kChunkSize));
  if (chunk == nullptr) return nullptr;
  Unpoison(chunk, kChunkSize);
  *chunk = ArenaChunk{1, 0, kChunkHead, kChunkSize};
  return chunk;
}

// Gives back count references of the chunk (one per object or node gone).
void ChunkPut(ArenaChunk *chunk, uint32_t count = 1) {
  if (__atomic_sub_fetch(&chunk->refs, count, __ATOMIC_ACQ_REL) != 0) return;
  {
    SpareChunks &spares = Spares();
    std::lock_guard<std::mutex> guard(spares.lock);
    if (spares.count < kChunksKept) {
      PoisonFreed(chunk, kChunkSize);
      spares.chunks[spares.count++] = chunk;
      return;
    }
  }
  free(chunk);
}

// The references of a run of objects or nodes from one chunk, given back in
// one step: objects loaded together lie side by side.
class ChunkPuts {
 public:
  ~ChunkPuts() { Flush(); }
  void Add(ArenaChunk *chunk) {
    if (chunk != chunk_) {
      Flush();
      chunk_ = chunk;
    }
    count_++;
  }

 private:
  void Flush() {
    if (chunk_ != nullptr) ChunkPut(chunk_, count_);
    chunk_ = nullptr;
    count_ = 0;
  }
  ArenaChunk *chunk_ = nullptr;
  uint32_t count_ = 0;
};

}  // namespace

ObjectArena::~ObjectArena() {
  if (current_ != nullptr) ChunkPut(current_);
}

void *ObjectArena::Take(size_t size, ArenaChunk **chunk) {
  if (current_ == nullptr || current_->size - current_->used < size) {
    if (current_ != nullptr) ChunkPut(current_);
    current_ = ChunkNew();
    if (current_ == nullptr) return nullptr;
  }
  void *at = reinterpret_cast<char *>(current_) + current_->used;
  current_->used += size;
  __atomic_add_fetch(&current_->refs, 1, __ATOMIC_RELAXED);
  *chunk = current_;
  return at;
}

bool ObjectReadAttribute(ObjectRecord *object, CK_ATTRIBUTE_TYPE type,
                         bool (*read)(const AttributeRecord *attribute, void *arg), void *arg) {
  if (object == nullptr || read == nullptr) return false;
  LListReadLock(&object->attributes);
  bool found = false, result = false;
  for (LListNode *node = object->attributes.head; node != nullptr && !found; node = node->next) {
    auto *attribute = static_cast<const AttributeRecord *>(node->item);
    if (node->deleted != 0 || attribute == nullptr || attribute->type != type) continue;
    found = true;
    result = read(attribute, arg);
  }
  LListReadUnlock(&object->attributes);
  return found && result;
}

namespace {

// ObjectNewWith, and a handle for the object unless with_handle is false.
ObjectRecord *NewRecord(const CK_ATTRIBUTE *attributes, size_t count, size_t spare, ObjectArena *arena,
                        bool with_handle) {
  if (attributes == nullptr) count = 0;
  const size_t slots = count + spare;
  size_t tail = 0;
  for (size_t i = 0; i < count; i++) {
    if (attributes[i].pValue != nullptr && attributes[i].ulValueLen > kCell)
      tail += RoundUp(attributes[i].ulValueLen, kCell);
  }
  const size_t values_at = kHead + slots * sizeof(AttributeSlot);
  const size_t values_size = slots * kCell + tail;
  if (values_size > UINT32_MAX) return nullptr;
  // Whole cache lines of its own: the counts and locks that every call on
  // the object writes share no line with another record.
  const size_t size = RoundUp(values_at + values_size, kLine);
  ArenaChunk *chunk = nullptr;
  void *allocation = nullptr;
  ObjectRecord *object = nullptr;
  if (arena != nullptr && size <= kArenaLargest) {
    object = static_cast<ObjectRecord *>(arena->Take(size, &chunk));
  } else {
    // Aligned by hand: malloc's aligned variants cost more than a load of
    // thousands of objects can afford.
    allocation = malloc(size + kLine - 1);
    if (allocation != nullptr) {
      object = reinterpret_cast<ObjectRecord *>(RoundUp(reinterpret_cast<uintptr_t>(allocation), kLine));
    }
  }
  if (object == nullptr) return nullptr;
  memset(static_cast<void *>(object), 0, size);
  object->allocation = allocation;
  object->chunk = chunk;
  object->block_size = static_cast<uint32_t>(size);
  LListInit(&object->attributes, LListCompareAttributeType, AttributeRelease);
  object->attributes.gate = AttributesGate;
  AttributeSlot *slot = SlotsOf(object);
  object->attributes.pool = slot;
  object->attributes.pool_size = slots * sizeof(AttributeSlot);
  object->values = reinterpret_cast<uint8_t *>(object) + values_at;
  object->values_size = static_cast<uint32_t>(values_size);
  uint8_t *tail_at = object->values + slots * kCell;
  // Nobody can reach the object yet: the chain is built without the lock.
  LListNode **link = &object->attributes.head;
  bool private_seen = false;
  for (size_t i = 0; i < count; i++) {
    *link = FillSlot(&slot[i], object->values + i * kCell, &tail_at, attributes[i].type, attributes[i].pValue,
                     attributes[i].ulValueLen);
    link = &(*link)->next;
    if (attributes[i].type == CKA_PRIVATE && !private_seen) {
      private_seen = true;
      const auto *value = static_cast<const CK_BYTE *>(attributes[i].pValue);
      object->is_public = value != nullptr && attributes[i].ulValueLen != 0 && value[0] == CK_FALSE;
    }
  }
  object->spare = spare != 0 ? &slot[count] : nullptr;
  object->spare_left = static_cast<uint32_t>(spare);
  object->refs = 1;
  if (!with_handle || (arena != nullptr && arena->handles_later())) {
    object->forgotten = 1;  // no handle (yet: ObjectsRegister gives an arena's)
    return object;
  }
  object->handle = NextObjectHandle();
  if (!ObjectHandles().Add(object->handle, object)) {
    object->forgotten = 1;
    ObjectPut(object);
    return nullptr;
  }
  return object;
}

}  // namespace

ObjectRecord *ObjectNewWith(const CK_ATTRIBUTE *attributes, size_t count, size_t spare, ObjectArena *arena) {
  return NewRecord(attributes, count, spare, arena, true);
}

ObjectRecord *ObjectNew() { return ObjectNewWith(nullptr, 0, 0); }

namespace {

// True for the one caller that marks the object forgotten (the mark never
// goes back, so a plain look spares the locked exchange when it is set).
bool TakeForgetting(ObjectRecord *object) {
  return __atomic_load_n(&object->forgotten, __ATOMIC_ACQUIRE) == 0 &&
         __atomic_exchange_n(&object->forgotten, 1, __ATOMIC_ACQ_REL) == 0;
}

}  // namespace

void ObjectForget(ObjectRecord *object) {
  if (object != nullptr && TakeForgetting(object)) ObjectHandles().Remove(object->handle);
}

void ObjectsForget(ObjectRecord *const *objects, size_t count) {
  // The marks are taken in list order, then the registry forgets the
  // handles shard by shard without touching the objects again.
  std::vector<uint64_t> handles;
  handles.reserve(count);
  for (size_t i = 0; i < count; i++) {
    if (TakeForgetting(objects[i])) handles.push_back(objects[i]->handle);
  }
  ObjectHandles().RemoveAll(handles.data(), handles.size());
}

bool ObjectsRegister(ObjectRecord *const *objects, size_t count, ObjectBlock *block) {
  if (block != nullptr) *block = ObjectBlock{};
  if (count == 0) return true;
  const uint64_t first = NextObjectHandles(count);
  void **records = block != nullptr ? new (std::nothrow) void *[count] : nullptr;
  for (size_t i = 0; i < count; i++) {
    objects[i]->handle = first + i;
    __atomic_store_n(&objects[i]->forgotten, 0, __ATOMIC_RELAXED);
    if (records != nullptr) records[i] = objects[i];
  }
  if (records != nullptr && ObjectHandles().AddBlock(first, records, count)) {
    *block = ObjectBlock{first, count};
    return true;
  }
  delete[] records;
  for (size_t i = 0; i < count; i++) {
    if (ObjectHandles().Add(first + i, objects[i])) continue;
    for (size_t k = 0; k < i; k++) ObjectHandles().Remove(first + k);
    for (size_t k = 0; k < count; k++) __atomic_store_n(&objects[k]->forgotten, 1, __ATOMIC_RELAXED);
    return false;
  }
  return true;
}

void ObjectsForgetBlock(const ObjectBlock &block) {
  if (block.first != 0) ObjectHandles().RemoveBlock(block.first);
}

void ObjectKeepHandle(ObjectRecord *object) {
  if (object == nullptr) return;
  ObjectHandles().MoveOutOfBlock(object->handle, [](void *record) {
    __atomic_store_n(&static_cast<ObjectRecord *>(record)->own_entry, 1, __ATOMIC_RELEASE);
  });
}

namespace {

// Wipes and frees an object whose last reference went; returns the chunk it
// was carved from, whose reference the caller gives back, or null.
ArenaChunk *ObjectFree(ObjectRecord *object) {
  // The last reference: nobody else reaches the list any more. When every
  // part of every attribute lies in the block, the wipe of the values area
  // and one free are all there is to do.
  if (object->values_outside == 0) {
    object->attributes.head = nullptr;
  } else {
    Final own{object->values, object->values + object->values_size};
    for (LListNode *node = object->attributes.head; node != nullptr; node = node->next) {
      if (node->item != nullptr) ReleaseFinal(node->item, &own);  // marked nodes too
    }
  }
  object->attributes.release = nullptr;
  LListFinal(&object->attributes);
  zyn::SecureZero(object->values, object->values_size);
  ArenaChunk *chunk = object->chunk;
  if (chunk != nullptr) {
    PoisonFreed(object, object->block_size);
  } else {
    free(object->allocation);
  }
  return chunk;
}

}  // namespace

namespace {

// Frees records nobody can reach (a chain through retired_next); the
// chunks' counts go back once per run of records from one chunk.
void FreeRecords(ObjectRecord *chain) {
  ChunkPuts chunks;
  while (chain != nullptr) {
    ObjectRecord *next = chain->retired_next;
    if (ArenaChunk *chunk = ObjectFree(chain)) chunks.Add(chunk);
    chain = next;
  }
}

// Records whose last reference went while readers without a lock were
// inside, in batches, each with the slots as they were then.
struct RetiredBatch {
  RetiredBatch *next;
  ObjectRecord *records;
  ReadersSnapshot seen;
};
struct RetiredRecords {
  std::mutex lock;
  RetiredBatch *batches = nullptr;
};
RetiredRecords &Retired() {
  static RetiredRecords *retired = new RetiredRecords;  // lives as long as the process
  return *retired;
}
// The number of batches (atomic), on a line of its own: every reader looks
// at it as it leaves, and it changes only when records retire.
struct alignas(64) RetiredCount {
  std::atomic<uint32_t> batches{0};
};
RetiredCount g_retired;

// Frees a chain of unreachable records at once, or once the readers that may
// still look at them have left.
void FreeOrRetire(ObjectRecord *chain) {
  if (chain == nullptr) return;
  ReadersSnapshot seen;
  if (!ReadersTake(&seen)) return FreeRecords(chain);
  auto *batch = new (std::nothrow) RetiredBatch{nullptr, chain, seen};
  if (batch == nullptr) {
    // No memory to wait in: wait here, unless this thread is one of the
    // readers (then the records are left behind rather than freed early).
    if (ReadersInside()) return;
    while (!ReadersPassed(seen)) sched_yield();
    return FreeRecords(chain);
  }
  RetiredRecords &retired = Retired();
  {
    std::lock_guard<std::mutex> guard(retired.lock);
    batch->next = retired.batches;
    retired.batches = batch;
  }
  g_retired.batches.fetch_add(1, std::memory_order_seq_cst);
  // A reader that left before the count rose did not look: look for it.
  ObjectsReclaim();
}

// Counts the thread out as a reader and frees what waited only for it.
void LeaveReaders() {
  ReadersLeave();
  if (g_retired.batches.load(std::memory_order_seq_cst) != 0) ObjectsReclaim();
}

}  // namespace

void ObjectsReclaim() {
  RetiredRecords &retired = Retired();
  RetiredBatch *done = nullptr;
  {
    std::lock_guard<std::mutex> guard(retired.lock);
    for (RetiredBatch **link = &retired.batches; *link != nullptr;) {
      RetiredBatch *batch = *link;
      if (!ReadersPassed(batch->seen)) {
        link = &batch->next;
        continue;
      }
      *link = batch->next;
      batch->next = done;
      done = batch;
      g_retired.batches.fetch_sub(1, std::memory_order_relaxed);
    }
  }
  while (done != nullptr) {
    RetiredBatch *next = done->next;
    FreeRecords(done->records);
    delete done;
    done = next;
  }
}

void ObjectDiscard(ObjectRecord *object) {
  if (object == nullptr || __atomic_sub_fetch(&object->refs, 1, __ATOMIC_ACQ_REL) != 0) return;
  object->retired_next = nullptr;
  FreeRecords(object);
}

void ObjectPut(ObjectRecord *object) {
  if (object == nullptr || __atomic_sub_fetch(&object->refs, 1, __ATOMIC_ACQ_REL) != 0) return;
  object->retired_next = nullptr;
  FreeOrRetire(object);
}

void ObjectRelease(void *item) {
  auto *object = static_cast<ObjectRecord *>(item);
  if (object == nullptr) return;
  ObjectForget(object);
  ObjectPut(object);
}

ObjectRecord *ObjectAcquire(CK_OBJECT_HANDLE handle) {
  // Registered handles are exactly the records still referenced by their
  // list (registered at creation, forgotten before that reference goes), so
  // taking a reference under the registry lock keeps the record alive.
  ObjectRecord *found = nullptr;
  ObjectHandles().IfLive(handle, [&](void *live) {
    found = static_cast<ObjectRecord *>(live);
    ObjectRetain(found);
  });
  return found;
}

void ObjectRetain(ObjectRecord *object) { __atomic_add_fetch(&object->refs, 1, __ATOMIC_RELAXED); }

namespace {
ObjectHoldHook g_hold_hook = nullptr;
}  // namespace

void SetObjectHoldHook(ObjectHoldHook hook) { __atomic_store_n(&g_hold_hook, hook, __ATOMIC_RELEASE); }

namespace {
void RunHoldHook(CK_OBJECT_HANDLE handle) {
  ObjectHoldHook hook = __atomic_load_n(&g_hold_hook, __ATOMIC_ACQUIRE);
  if (hook != nullptr) hook(handle);
}
}  // namespace

ObjectHold::ObjectHold(CK_OBJECT_HANDLE handle) : object_(ObjectAcquire(handle)) {
  if (object_ != nullptr) RunHoldHook(handle);
}

ObjectReading::ObjectReading(CK_OBJECT_HANDLE handle) {
  if (ReadersEnter()) {
    // Counted in, the thread may keep what it finds without a reference.
    ObjectRecord *found = ObjectFromHandle(handle);
    if (found == nullptr) {
      LeaveReaders();
      return;
    }
    ReadersName(found);
    if (__atomic_load_n(&found->writers, __ATOMIC_SEQ_CST) == 0 && LListCover(&found->attributes)) {
      object_ = found;
      counted_ = true;
      RunHoldHook(handle);
      return;
    }
    LeaveReaders();  // a writer holds it: wait for it on the list's lock
  }
  object_ = ObjectAcquire(handle);
  if (object_ == nullptr) return;
  LListReadLock(&object_->attributes);
  RunHoldHook(handle);
}

ObjectReading::~ObjectReading() {
  if (object_ == nullptr) return;
  LListReadUnlock(&object_->attributes);  // the cover, or the read lock
  if (counted_) {
    LeaveReaders();
  } else {
    ObjectPut(object_);
  }
}

ObjectRecord *ObjectFromHandle(CK_OBJECT_HANDLE handle) {
  ObjectRecord *found = nullptr;
  ObjectHandles().IfLive(handle, [&](void *live) { found = static_cast<ObjectRecord *>(live); });
  return found;
}

bool ObjectLinkedIn(const ObjectRecord *object, const LListRoot *list) {
  return object != nullptr && list != nullptr && __atomic_load_n(&object->forgotten, __ATOMIC_ACQUIRE) == 0 &&
         LListOuter(&object->attributes) == list;
}

void ObjectListInit(LListRoot *list) {
  LListInit(list, LListCompareIdentity, ObjectRelease);
  // A walk of the list reads its objects' attributes without locking each.
  LListSetNested(list, [](void *item) { return &static_cast<ObjectRecord *>(item)->attributes; });
}

namespace {

// A list node carved from an arena, with the chunk it lies in.
struct ArenaNode {
  ArenaChunk *chunk;
  uint64_t pad;
  LListNode node;
};
static_assert(sizeof(ArenaNode) % 16 == 0);

// Clears a carved node; returns its chunk, whose reference the caller gives back.
ArenaChunk *ClearArenaNode(LListNode *node) {
  auto *carved = reinterpret_cast<ArenaNode *>(reinterpret_cast<char *>(node) - offsetof(ArenaNode, node));
  ArenaChunk *chunk = carved->chunk;
  memset(static_cast<void *>(carved), 0, sizeof(*carved));
  return chunk;
}

void DisposeArenaNode(LListNode *node) { ChunkPut(ClearArenaNode(node)); }

}  // namespace

namespace {

// The records whose last reference goes, in list order, freed together once
// every handle is forgotten.
class GoneRecords {
 public:
  // Gives up the list's reference of an object whose handle is forgotten.
  void Drop(ObjectRecord *object) {
    if (__atomic_sub_fetch(&object->refs, 1, __ATOMIC_ACQ_REL) == 0) Add(object);  // else a call in flight holds it
  }
  void Add(ObjectRecord *object) {
    object->retired_next = nullptr;
    *link_ = object;
    link_ = &object->retired_next;
  }
  ObjectRecord *chain() const { return head_; }

 private:
  ObjectRecord *head_ = nullptr;
  ObjectRecord **link_ = &head_;
};

}  // namespace

namespace {

// What the walk of ObjectsDropAll carries from node to node.
struct DropWalk {
  ObjectBlock block;
  TakenVisit visit;
  void *arg;
  bool quiet;                          // no reader was inside once the block's handles were gone
  LListNode **kept;                    // where wiped records nobody holds wait, or null: freed now
  std::vector<ObjectRecord *> others;  // registered one by one: they go after one batch of removals
  ChunkPuts nodes, records;
  GoneRecords gone;
};

void DisposeNode(LListNode *node, ChunkPuts *nodes) {
  // The nodes go as LListFreeTaken lets them: carved, their own dispose, or free().
  if (node->dispose == DisposeArenaNode) {
    nodes->Add(ClearArenaNode(node));
  } else if (node->dispose != nullptr) {
    node->dispose(node);
  } else {
    memset(static_cast<void *>(node), 0, sizeof(*node));
    free(node);
  }
}

// A record of the block whose handle went with it; true when it was kept.
bool DropBlockRecord(DropWalk *walk, LListNode *node, ObjectRecord *object) {
  __atomic_store_n(&object->forgotten, 1, __ATOMIC_RELEASE);
  // Only the list holds it and no reader can reach it: wiped now, its memory
  // kept with its node (an object with parts outside its block goes now).
  if (walk->kept != nullptr && walk->quiet && object->values_outside == 0 &&
      __atomic_load_n(&object->refs, __ATOMIC_ACQUIRE) == 1) {
    zyn::SecureZero(object->values, object->values_size);
    object->values_size = 0;
    node->next = *walk->kept;
    *walk->kept = node;
    return true;
  }
  if (__atomic_sub_fetch(&object->refs, 1, __ATOMIC_ACQ_REL) != 0) return false;  // a call in flight holds it
  if (!walk->quiet) {
    walk->gone.Add(object);
  } else if (ArenaChunk *chunk = ObjectFree(object)) {
    walk->records.Add(chunk);
  }
  return false;
}

// One node out of the list, under its write lock.
void DropNode(LListNode *node, void *arg) {
  auto *walk = static_cast<DropWalk *>(arg);
  if (walk->visit != nullptr) walk->visit(node, walk->arg);
  if (auto *object = static_cast<ObjectRecord *>(node->item)) {
    // A handle the block still holds went with it (a move out of the block
    // happens under the shard lock that the block's removal took).
    if (walk->block.Holds(object->handle) && __atomic_load_n(&object->own_entry, __ATOMIC_ACQUIRE) == 0) {
      if (DropBlockRecord(walk, node, object)) return;
    } else {
      walk->others.push_back(object);
    }
  }
  DisposeNode(node, &walk->nodes);
}

}  // namespace

void ObjectsDropAll(LListRoot *list, const ObjectBlock &block, TakenVisit visit, void *arg, LListNode **kept) {
  ObjectsForgetBlock(block);
  // The block's records are out of reach now: when no reader is inside, one
  // that loses its last reference in the walk is freed (or kept) there and then.
  ReadersSnapshot seen;
  DropWalk walk{block, visit, arg, !ReadersTake(&seen), kept, {}, {}, {}, {}};
  LListTakeAllWith(list, DropNode, &walk);
  ObjectsForget(walk.others.data(), walk.others.size());
  for (ObjectRecord *object : walk.others) walk.gone.Drop(object);
  FreeOrRetire(walk.gone.chain());
}

void ObjectsReleaseKept(LListNode *kept) {
  ChunkPuts nodes;
  GoneRecords gone;
  while (kept != nullptr) {
    LListNode *next = kept->next;
    gone.Drop(static_cast<ObjectRecord *>(kept->item));
    DisposeNode(kept, &nodes);
    kept = next;
  }
  FreeOrRetire(gone.chain());
}

bool ObjectsAppend(LListRoot *list, ObjectRecord *const *objects, size_t count, ObjectArena *nodes) {
  LListNode *first = nullptr;
  LListNode **link = &first;
  LListNode *last = nullptr;
  for (size_t i = 0; i < count; i++) {
    ArenaChunk *chunk = nullptr;
    auto *carved = static_cast<ArenaNode *>(nodes->Take(sizeof(ArenaNode), &chunk));
    if (carved == nullptr) {
      for (LListNode *node = first; node != nullptr;) {
        LListNode *next = node->next;
        DisposeArenaNode(node);
        node = next;
      }
      return false;
    }
    carved->chunk = chunk;
    carved->node = LListNode{0, 0, nullptr, objects[i], DisposeArenaNode};
    *link = &carved->node;
    link = &carved->node.next;
    last = &carved->node;
  }
  if (first != nullptr) LListAppendNodes(list, first, last);
  return true;
}

AttributeRecord *ObjectFindAttribute(ObjectRecord *object, CK_ATTRIBUTE_TYPE type) {
  if (object == nullptr) return nullptr;
  LListNode *node = LListFind(&object->attributes, &type);
  return node == nullptr ? nullptr : static_cast<AttributeRecord *>(node->item);
}

bool ObjectGetBool(ObjectRecord *object, CK_ATTRIBUTE_TYPE type, CK_BBOOL *value) {
  CK_BBOOL read_value = 0;
  bool ok = ObjectReadAttribute(
      object, type,
      [](const AttributeRecord *attribute, void *arg) {
        if (attribute->value == nullptr || attribute->length == 0) return false;
        *static_cast<CK_BBOOL *>(arg) = *static_cast<const CK_BYTE *>(attribute->value);
        return true;
      },
      &read_value);
  if (ok && value != nullptr) *value = read_value;
  return ok;
}

bool ObjectIsTrue(ObjectRecord *object, CK_ATTRIBUTE_TYPE type, bool any_nonzero) {
  CK_BBOOL value = 0;
  if (!ObjectGetBool(object, type, &value)) return false;
  return any_nonzero ? value != 0 : value == CK_TRUE;
}

bool ObjectGetUlong(ObjectRecord *object, CK_ATTRIBUTE_TYPE type, CK_ULONG *value) {
  CK_ULONG read_value = 0;
  bool ok = ObjectReadAttribute(
      object, type,
      [](const AttributeRecord *attribute, void *arg) {
        if (attribute->value == nullptr || attribute->length < sizeof(CK_ULONG)) return false;
        memcpy(arg, attribute->value, sizeof(CK_ULONG));
        return true;
      },
      &read_value);
  if (ok && value != nullptr) *value = read_value;
  return ok;
}

bool ObjectAppendAttributes(ObjectRecord *object, const CK_ATTRIBUTE *attributes, size_t count) {
  if (object == nullptr || (attributes == nullptr && count != 0)) return false;
  if (count == 0) return true;
  // Spare slots of the block take short values; the rest get allocations of
  // their own. The chain is made first and linked under one lock.
  LListNode *first = nullptr;
  LListNode **link = &first;
  LListNode *last = nullptr;
  bool ok = true;
  bool privacy = false;  // a CKA_PRIVATE is among them
  LListWriteLock(&object->attributes);
  for (size_t i = 0; ok && i < count; i++) {
    const CK_ATTRIBUTE &a = attributes[i];
    privacy = privacy || a.type == CKA_PRIVATE;
    const CK_ULONG length = a.pValue != nullptr ? a.ulValueLen : 0;
    LListNode *node = nullptr;
    if (object->spare_left != 0 && length <= kCell) {
      AttributeSlot *slot = object->spare;
      const size_t index = static_cast<size_t>(slot - SlotsOf(object));
      uint8_t *no_tail = nullptr;
      node = FillSlot(slot, object->values + index * kCell, &no_tail, a.type, a.pValue, length);
      object->spare = --object->spare_left != 0 ? slot + 1 : nullptr;
    } else {
      node = OwnNode(a.type, a.pValue, length);
      object->values_outside = 1;
    }
    ok = node != nullptr;
    if (ok) {
      *link = node;
      link = &node->next;
      last = node;
    }
  }
  if (ok) LListAppendNodes(&object->attributes, first, last);
  if (ok && privacy) RefreshPublic(object);
  LListWriteUnlock(&object->attributes);
  if (!ok) DropChain(first);  // the spare slots used stay used: they were wiped
  return ok;
}

bool ObjectAppendAttribute(ObjectRecord *object, CK_ATTRIBUTE_TYPE type, const void *value, CK_ULONG length) {
  CK_ATTRIBUTE attribute = {type, const_cast<void *>(value), length};
  return ObjectAppendAttributes(object, &attribute, 1);
}

DetachedValue AttributeSwapValue(ObjectRecord *object, AttributeRecord *attribute, void *copy, CK_ULONG length) {
  if (copy != nullptr) object->values_outside = 1;
  DetachedValue old{attribute->value, attribute->length, (attribute->in_block & kValueInBlock) == 0};
  attribute->value = copy;
  attribute->length = copy != nullptr ? length : 0;
  attribute->in_block &= ~kValueInBlock;
  if (attribute->type == CKA_PRIVATE) RefreshPublic(object);
  return old;
}

void DetachedValueWipe(const DetachedValue &detached) {
  if (detached.value == nullptr) return;
  zyn::SecureZero(detached.value, detached.length);
  if (detached.owned) free(detached.value);
}

void ObjectSwapAttributes(ObjectRecord *a, ObjectRecord *b) {
  LListWriteLock(&a->attributes);
  LListWriteLock(&b->attributes);
  // Each list keeps its nodes' pool; neither hands out spare slots any more,
  // since they would land in a list whose pool is elsewhere.
  std::swap(a->attributes.head, b->attributes.head);
  std::swap(a->attributes.pool, b->attributes.pool);
  std::swap(a->attributes.pool_size, b->attributes.pool_size);
  a->spare = b->spare = nullptr;
  a->spare_left = b->spare_left = 0;
  a->values_outside = b->values_outside = 1;
  RefreshPublic(a);
  RefreshPublic(b);
  LListWriteUnlock(&b->attributes);
  LListWriteUnlock(&a->attributes);
}

void SetObjectAttribute(ObjectRecord *object, CK_ATTRIBUTE_TYPE type, const void *value, CK_ULONG length) {
  if (object == nullptr) return;
  LListRemove(&object->attributes, &type);
  if (value != nullptr && length != 0) {
    ObjectAppendAttribute(object, type, value, length);
  } else if (type == CKA_PRIVATE) {
    LListWriteLock(&object->attributes);
    RefreshPublic(object);
    LListWriteUnlock(&object->attributes);
  }
}

ObjectRecord *ObjectDuplicate(ObjectRecord *source, bool keep_empty, bool with_handle) {
  if (source == nullptr) return nullptr;
  ObjectRecord *copy = NewRecord(nullptr, 0, 0, nullptr, with_handle);
  if (copy == nullptr) return nullptr;
  struct Walk {
    ObjectRecord *copy;
    bool keep_empty;
    bool ok;
  } walk{copy, keep_empty, true};
  LListVisit(
      &source->attributes,
      [](void *item, void *arg) {
        auto *attribute = static_cast<AttributeRecord *>(item);
        auto *w = static_cast<Walk *>(arg);
        if ((attribute->value == nullptr || attribute->length == 0) && !w->keep_empty) return true;
        w->ok = ObjectAppendAttribute(w->copy, attribute->type, attribute->value, attribute->length);
        return w->ok;
      },
      &walk);
  if (!walk.ok) {
    ObjectRelease(copy);
    return nullptr;
  }
  return copy;
}
