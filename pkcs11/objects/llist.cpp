#include "objects/llist.h"

#include <cassert>
#include <cstdlib>
#include <cstring>

namespace {

// The lists the calling thread holds, with the mode and how often it took
// each; a thread holds few lists at once (a walk of the token objects and one
// object's attributes inside it).
constexpr int kHeldMax = 8;
// kCovered: a nested list read under its outer list's lock, without its own.
enum class Held : uint8_t { kNone, kRead, kWrite, kCovered };
struct HeldList {
  const LListRoot *root;
  Held mode;
  uint32_t depth;
  LListRoot *outer;  // the outer list write-locked along with this one, or null
};
// Initial-exec: a few bytes of static TLS, read without a call on every lock.
__attribute__((tls_model("initial-exec"))) thread_local HeldList t_held[kHeldMax];

HeldList *HeldEntry(const LListRoot *root) {
  for (HeldList &entry : t_held) {
    if (entry.root == root && entry.mode != Held::kNone) return &entry;
  }
  return nullptr;
}

bool Remember(const LListRoot *root, Held mode, LListRoot *outer = nullptr) {
  for (HeldList &entry : t_held) {
    if (entry.mode == Held::kNone) {
      entry = {root, mode, 1, outer};
      return true;
    }
  }
  // More lists than remembered: the lock still works, only the shortcuts do not.
  return false;
}

// What dropping one hold leaves to do.
struct Dropped {
  bool last;         // the lock itself is to be given up
  bool remembered;   // the hold was on record (else: a plain lock, mode unknown)
  Held mode;         // when remembered
  LListRoot *outer;  // when remembered: the outer list locked with it
};

Dropped Forget(const LListRoot *root) {
  HeldList *entry = HeldEntry(root);
  if (entry == nullptr) return {true, false, Held::kNone, nullptr};
  if (--entry->depth != 0) return {false, true, entry->mode, entry->outer};
  Dropped dropped{true, true, entry->mode, entry->outer};
  *entry = {nullptr, Held::kNone, 0, nullptr};
  return dropped;
}

LListRoot *OuterOf(const LListRoot *root) { return __atomic_load_n(&root->outer, __ATOMIC_ACQUIRE); }

// Links a new item's own list to root, under root's write lock. The item's
// list lock (its own, not through a former outer) keeps out its writers that
// found no outer and so hold no lock of root.
void Tie(LListRoot *root, void *item) {
  if (root->nested == nullptr || item == nullptr) return;
  LListRoot *inner = root->nested(item);
  if (inner == nullptr) return;
  const bool held = HeldEntry(inner) != nullptr;
  if (!held) pthread_rwlock_wrlock(&inner->lock.rwlock);
  __atomic_store_n(&inner->outer, root, __ATOMIC_RELEASE);
  if (!held) pthread_rwlock_unlock(&inner->lock.rwlock);
}

// Unties an item's list from root as its node leaves, under root's write
// lock: every writer that could see root as the outer list waits for it.
void Untie(const LListRoot *root, void *item) {
  if (root->nested == nullptr || item == nullptr) return;
  LListRoot *inner = root->nested(item);
  if (inner != nullptr && OuterOf(inner) == root) __atomic_store_n(&inner->outer, nullptr, __ATOMIC_RELEASE);
}

bool IsDeleted(const LListNode *node) { return __atomic_load_n(&node->deleted, __ATOMIC_RELAXED) != 0; }
void Mark(LListNode *node) { __atomic_store_n(&node->deleted, 1, __ATOMIC_RELAXED); }
uint32_t Pins(const LListNode *node) { return __atomic_load_n(&node->pins, __ATOMIC_RELAXED); }
void Pin(LListNode *node) { __atomic_fetch_add(&node->pins, 1, __ATOMIC_RELAXED); }
void Unpin(LListNode *node) { __atomic_fetch_sub(&node->pins, 1, __ATOMIC_RELAXED); }

LListNode *NewNode(void *item) {
  auto *node = static_cast<LListNode *>(calloc(1, sizeof(LListNode)));
  if (node != nullptr) node->item = item;
  return node;
}

// Frees a chain of nodes linked through next, releasing their items when
// release_items is set. Runs outside the lock: the nodes are unreachable.
void FreeChain(const LListRoot *root, LListNode *chain, bool release_items) {
  LListRelease release = root->release;
  const auto *pool = static_cast<const char *>(root->pool);
  while (chain != nullptr) {
    LListNode *next = chain->next;
    if (release_items && release != nullptr && chain->item != nullptr) release(chain->item);
    const auto *at = reinterpret_cast<const char *>(chain);
    if (chain->dispose != nullptr) {
      chain->dispose(chain);
    } else if (pool == nullptr || at < pool || at >= pool + root->pool_size) {
      memset(chain, 0, sizeof(*chain));
      free(chain);
    }
    chain = next;
  }
}

bool Matches(const LListRoot *root, const LListNode *node, const void *key) {
  return !IsDeleted(node) && node->item != nullptr && root->compare != nullptr && root->compare(node->item, key) == 0;
}

LListNode *FindLocked(LListRoot *root, const void *key) {
  for (LListNode *node = root->head; node != nullptr; node = node->next) {
    if (Matches(root, node, key)) return node;
  }
  return nullptr;
}

// Under the write lock: moves target (when set) and, with sweep, every
// marked node no cursor holds onto the front of *freed. Returns true when
// target was found.
bool UnlinkExclusive(LListRoot *root, LListNode *target, bool sweep, LListNode **freed) {
  bool found = false;
  LListNode **link = &root->head;
  while (*link != nullptr) {
    LListNode *node = *link;
    bool take = node == target || (sweep && IsDeleted(node) && Pins(node) == 0);
    if (!take) {
      link = &node->next;
      continue;
    }
    found = found || node == target;
    Untie(root, node->item);
    *link = node->next;
    node->next = *freed;
    *freed = node;
  }
  return found;
}

}  // namespace

void LListInit(LListRoot *root, LListCompare compare, LListRelease release) {
  if (root == nullptr) return;
  memset(root, 0, sizeof(*root));
  // Writers first; the static initialiser costs no calls (a load makes
  // thousands of lists).
  static const pthread_rwlock_t kWritersFirst = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;
  root->lock.rwlock = kWritersFirst;
  root->compare = compare;
  root->release = release;
}

void LListFinal(LListRoot *root) {
  if (root == nullptr) return;
  // Nobody else can reach the root any more: no lock to take.
  LListNode *chain = root->head;
  if (chain == nullptr) {  // an object whose attributes all went with its block
    pthread_rwlock_destroy(&root->lock.rwlock);
    return;
  }
  for (LListNode *node = chain; node != nullptr; node = node->next) Untie(root, node->item);
  root->head = nullptr;
  FreeChain(root, chain, true);
  pthread_rwlock_destroy(&root->lock.rwlock);
}

void LListSetNested(LListRoot *root, LListNested nested) {
  if (root != nullptr) root->nested = nested;
}

void LListReadLock(LListRoot *root) {
  assert(root != nullptr && "root != ((void *)0)");
  if (root == nullptr) return;
  if (HeldList *entry = HeldEntry(root)) {
    entry->depth++;
    return;
  }
  // The outer list cannot let go of this one while the thread holds it, and
  // every writer of this list would need its write lock.
  LListRoot *outer = OuterOf(root);
  if (outer != nullptr && HeldEntry(outer) != nullptr && Remember(root, Held::kCovered)) return;
  pthread_rwlock_rdlock(&root->lock.rwlock);
  Remember(root, Held::kRead);
}

bool LListCover(LListRoot *root) {
  if (root == nullptr) return false;
  if (HeldList *entry = HeldEntry(root)) {
    entry->depth++;
    return true;
  }
  return Remember(root, Held::kCovered);
}

void LListWriteLock(LListRoot *root) {
  assert(root != nullptr && "root != ((void *)0)");
  if (root == nullptr) return;
  if (HeldList *entry = HeldEntry(root)) {
    assert(entry->mode == Held::kWrite && "a list's reader may not write it");
    entry->depth++;
    return;
  }
  for (;;) {
    LListRoot *outer = OuterOf(root);
    if (outer != nullptr) LListWriteLock(outer);
    pthread_rwlock_wrlock(&root->lock.rwlock);
    // Holding this list (and the outer one, if any), the outer cannot change.
    if (OuterOf(root) == outer) {
      Remember(root, Held::kWrite, outer);
      if (root->gate != nullptr) root->gate(root, true);
      return;
    }
    pthread_rwlock_unlock(&root->lock.rwlock);
    if (outer != nullptr) LListWriteUnlock(outer);
  }
}

void LListReadUnlock(LListRoot *root) {
  if (root == nullptr) return;
  Dropped dropped = Forget(root);
  if (dropped.last && dropped.mode != Held::kCovered) pthread_rwlock_unlock(&root->lock.rwlock);
}

void LListWriteUnlock(LListRoot *root) {
  if (root == nullptr) return;
  Dropped dropped = Forget(root);
  if (!dropped.last) return;
  // A lock taken without a record (too many held) finds its outer list as it is.
  LListRoot *outer = dropped.remembered ? dropped.outer : OuterOf(root);
  if (root->gate != nullptr) root->gate(root, false);
  pthread_rwlock_unlock(&root->lock.rwlock);
  if (outer != nullptr) LListWriteUnlock(outer);
}

LListRoot *LListOuter(const LListRoot *root) { return root != nullptr ? OuterOf(root) : nullptr; }

LListNode *LListFind(LListRoot *root, const void *key) {
  if (root == nullptr) return nullptr;
  LListReadLock(root);
  LListNode *found = FindLocked(root, key);
  LListReadUnlock(root);
  return found;
}

int LListAppend(LListRoot *root, void *item) {
  if (root == nullptr) return 0;
  LListNode *node = NewNode(item);
  if (node == nullptr) return -1;
  LListWriteLock(root);
  Tie(root, item);
  LListNode **link = &root->head;
  while (*link != nullptr) link = &(*link)->next;
  *link = node;
  LListWriteUnlock(root);
  return 0;
}

void LListAppendNodes(LListRoot *root, LListNode *first, LListNode *last) {
  if (root == nullptr || first == nullptr || last == nullptr) return;
  LListWriteLock(root);
  for (LListNode *node = first;; node = node->next) {
    Tie(root, node->item);
    if (node == last) break;
  }
  LListNode **link = &root->head;
  while (*link != nullptr) link = &(*link)->next;
  *link = first;
  last->next = nullptr;
  LListWriteUnlock(root);
}

int LListAppendAll(LListRoot *root, void *const *items, size_t count) {
  if (root == nullptr || count == 0) return 0;
  LListNode *first = nullptr;
  LListNode **end = &first;
  for (size_t i = 0; i < count; i++) {
    LListNode *node = NewNode(items[i]);
    if (node == nullptr) {
      FreeChain(root, first, false);  // nothing is linked; the items stay the caller's
      return -1;
    }
    *end = node;
    end = &node->next;
  }
  LListWriteLock(root);
  for (size_t i = 0; i < count; i++) Tie(root, items[i]);
  LListNode **link = &root->head;
  while (*link != nullptr) link = &(*link)->next;
  *link = first;
  LListWriteUnlock(root);
  return 0;
}

int LListInsert(LListRoot *root, void *item) {
  if (root == nullptr) return 0;
  LListNode *node = NewNode(item);
  if (node == nullptr) return -1;
  LListWriteLock(root);
  Tie(root, item);
  if (root->head == nullptr) {
    root->head = node;
  } else {
    node->next = root->head->next;
    root->head->next = node;
  }
  LListWriteUnlock(root);
  return 0;
}

int LListRemove(LListRoot *root, const void *key) {
  if (root == nullptr) return 0;
  HeldList *held = HeldEntry(root);
  if (held != nullptr && (held->mode == Held::kRead || held->mode == Held::kCovered)) {
    // This thread walks the list: mark the node (racing markers agree on
    // which of them marked it) and leave the unlinking to a later writer.
    for (LListNode *node = root->head; node != nullptr; node = node->next) {
      if (node->item == nullptr || root->compare == nullptr || root->compare(node->item, key) != 0) continue;
      uint32_t expected = 0;
      if (__atomic_compare_exchange_n(&node->deleted, &expected, 1, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
        return 1;
      }
    }
    return 0;
  }
  LListNode *freed = nullptr;
  LListWriteLock(root);
  LListNode *node = FindLocked(root, key);
  if (node != nullptr && Pins(node) != 0) {
    Mark(node);  // a cursor is parked here; the node goes once it has moved on
  } else if (node != nullptr) {
    UnlinkExclusive(root, node, true, &freed);
  }
  LListWriteUnlock(root);
  FreeChain(root, freed, true);
  return node != nullptr ? 1 : 0;
}

int LListUnlink(LListRoot *root, const void *key) {
  if (root == nullptr) return 0;
  LListNode *freed = nullptr;
  LListWriteLock(root);
  LListNode *node = FindLocked(root, key);
  if (node != nullptr && Pins(node) != 0) {
    // A parked cursor still points here: leave a marked husk without the item.
    Mark(node);
    Untie(root, node->item);
    node->item = nullptr;
  } else if (node != nullptr) {
    UnlinkExclusive(root, node, false, &freed);
  }
  LListWriteUnlock(root);
  FreeChain(root, freed, false);
  return node != nullptr ? 1 : 0;
}

LListNode *LListTakeAll(LListRoot *root) {
  if (root == nullptr) return nullptr;
  LListWriteLock(root);
  LListNode *chain = root->head;
  for (LListNode *node = chain; node != nullptr; node = node->next) Untie(root, node->item);
  root->head = nullptr;
  root->generation++;
  LListWriteUnlock(root);
  return chain;
}

void LListTakeAllWith(LListRoot *root, LListTake take, void *arg) {
  if (root == nullptr || take == nullptr) return;
  LListWriteLock(root);
  LListNode *node = root->head;
  root->head = nullptr;
  root->generation++;
  while (node != nullptr) {
    LListNode *next = node->next;
    Untie(root, node->item);
    take(node, arg);
    node = next;
  }
  LListWriteUnlock(root);
}

void LListFreeTaken(LListNode *chain, LListRelease release) {
  LListRoot owner{};  // the nodes' own root may be gone: only release counts
  owner.release = release;
  FreeChain(&owner, chain, true);
}

void LListDestroy(LListRoot *root) {
  if (root == nullptr) return;
  LListNode *chain = LListTakeAll(root);
  FreeChain(root, chain, true);
}

uint64_t LListVisit(LListRoot *root, LListVisitor visit, void *arg) {
  if (root == nullptr || visit == nullptr) return 0;
  uint64_t visited = 0;
  LListReadLock(root);
  for (LListNode *node = root->head; node != nullptr; node = node->next) {
    if (IsDeleted(node) || node->item == nullptr) continue;
    visited++;
    if (!visit(node->item, arg)) break;
  }
  LListReadUnlock(root);
  return visited;
}

uint64_t LListCount(LListRoot *root) {
  return LListVisit(
      root, [](void *, void *) { return true; }, nullptr);
}

int LListCompareIdentity(const void *item, const void *key) { return item == key ? 0 : 1; }

int LListCompareAttributeType(const void *item, const void *key) {
  if (item == nullptr || key == nullptr) return 1;
  uint64_t a, b;
  memcpy(&a, item, sizeof(a));
  memcpy(&b, key, sizeof(b));
  return a == b ? 0 : 1;
}

void LListCursorRelease(LListCursor *cursor) {
  if (cursor == nullptr) return;
  LListRoot *root = cursor->root;
  if (root != nullptr && cursor->node != nullptr) {
    LListReadLock(root);
    if (root->generation == cursor->generation) Unpin(cursor->node);
    LListReadUnlock(root);
  }
  cursor->root = nullptr;
  cursor->node = nullptr;
  cursor->finished = true;
}

void LListCursorStart(LListCursor *cursor, LListRoot *root) {
  if (cursor == nullptr) return;
  LListCursorRelease(cursor);
  cursor->root = root;
  cursor->finished = root == nullptr;
  if (root == nullptr) return;
  LListReadLock(root);
  cursor->generation = root->generation;
  LListReadUnlock(root);
}

bool LListCursorWalk(LListCursor *cursor, LListVisitor visit, void *arg) {
  if (cursor == nullptr || cursor->finished || cursor->root == nullptr) return true;
  LListRoot *root = cursor->root;
  bool at_end = true;
  LListReadLock(root);
  if (root->generation == cursor->generation) {
    LListNode *previous = cursor->node;
    LListNode *node = previous == nullptr ? root->head : previous->next;
    for (; node != nullptr; node = node->next) {
      if (IsDeleted(node) || node->item == nullptr) continue;
      if (visit == nullptr || !visit(node->item, arg)) {
        at_end = false;
        break;
      }
    }
    if (!at_end) Pin(node);
    if (previous != nullptr) Unpin(previous);
    cursor->node = at_end ? nullptr : node;
  }
  LListReadUnlock(root);
  if (at_end) {
    cursor->finished = true;
    cursor->root = nullptr;
    cursor->node = nullptr;
  }
  return at_end;
}

void *LListCursorNext(LListCursor *cursor) {
  void *item = nullptr;
  LListCursorWalk(
      cursor,
      [](void *found, void *arg) {
        *static_cast<void **>(arg) = found;
        return false;
      },
      &item);
  return item;
}
