// LList: the token's one container, a singly linked list of opaque items
// under a reader/writer lock (writers first, so a stream of readers cannot
// starve them). Any number of readers walk the list at once; a walk takes the
// lock once. Items are released outside the lock, after they are unlinked.
//
// Each thread remembers which lists it holds, so taking a list's lock again
// inside a walk of it is harmless, and a removal by a thread that is walking
// the same list marks the node instead of waiting for itself; a later removal
// or LListDestroy frees it. A thread holding a list's read lock must not
// append to, insert into or destroy that list.
//
// Nested lists: a list whose items own a list each (objects and their
// attributes) names them with LListSetNested. While an item is linked, its
// own list records the outer list, and a writer of the inner list holds the
// outer list's write lock too. So a thread walking the outer list reads every
// item's inner list without taking the inner locks: a search over a thousand
// objects takes one lock, not a thousand.
//
// Lock order: a slot mutex may be held when a list lock is taken, never the
// reverse. All functions accept a null root and then do nothing (finds give
// null, removals 0).
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

struct LListNode {
  uint32_t deleted;  // nonzero: removed during a walk; skipped by every walk (atomic)
  uint32_t pins;     // search cursors parked on this node; a pinned node is only marked (atomic)
  LListNode *next;
  void *item;                        // not owned except through the root's release function
  void (*dispose)(LListNode *self);  // frees the node when set (a node from an arena), else free()
};

// Compare returns 0 when item matches key; release frees an item (may be null).
using LListCompare = int (*)(const void *item, const void *key);
using LListRelease = void (*)(void *item);

struct LListLock {
  pthread_rwlock_t rwlock;
};

struct LListRoot;
// Nested gives the list an item owns, or null.
using LListNested = LListRoot *(*)(void *item);
// Gate is told (entering true) once a writer holds the list, before it
// changes anything, and (entering false) before the writer lets go.
using LListGate = void (*)(LListRoot *root, bool entering);

struct LListRoot {
  LListNode *head;
  LListLock lock;
  LListCompare compare;
  LListRelease release;
  uint64_t generation;  // raised by LListDestroy, so parked cursors can tell their nodes are gone
  LListNested nested;   // the lists of the items, or null
  // The list this list's owner is linked in, or null (atomic). Set while
  // holding this list's write lock (not through outer), cleared while
  // holding the outer list's write lock.
  LListRoot *outer;
  // Nodes inside [pool, pool + pool_size) lie in memory of the list's owner
  // (an object made in one allocation): they are never freed one by one.
  const void *pool;
  size_t pool_size;
  // Keeps out readers that hold no lock of the list (LListCover); may be null.
  LListGate gate;
};

// LListInit zeroes root, initialises its lock and sets the two functions.
// LListFinal destroys the lock of an empty root nobody can reach any more.
void LListInit(LListRoot *root, LListCompare compare, LListRelease release);
void LListFinal(LListRoot *root);

// LListSetNested names the lists of root's items (see Nested lists above).
void LListSetNested(LListRoot *root, LListNested nested);

// Lock primitives. Taking a lock the calling thread already holds (read or
// write) only counts; a thread holding the read lock must not take the write
// lock of the same list. The read lock of a list whose outer list the thread
// holds also only counts; the write lock of such a list takes the outer
// list's write lock first.
void LListReadLock(LListRoot *root);
void LListReadUnlock(LListRoot *root);
void LListWriteLock(LListRoot *root);
void LListWriteUnlock(LListRoot *root);

// LListCover records that the calling thread reads root under a guard of
// its own that keeps root's writers out (the list's gate): until the
// matching LListReadUnlock, its read locks of root take no lock. False, and
// nothing recorded, when the thread holds too many lists to keep the record.
bool LListCover(LListRoot *root);

// LListFind returns the first live node whose item matches key, or null. The
// node may be unlinked as soon as the call returns: outside a walk of the
// list, use the answer as a yes or no only.
LListNode *LListFind(LListRoot *root, const void *key);

// LListAppend links item at the tail; LListInsert links it second (first in an
// empty list). Both return 0; when no node can be allocated nothing is added
// and they return -1.
int LListAppend(LListRoot *root, void *item);

// LListAppendNodes links a chain of count nodes (linked through next, the
// last one's next null) at the tail, walking to the tail once; the nodes come
// from the root's pool, from malloc, or carry their own dispose.
void LListAppendNodes(LListRoot *root, LListNode *first, LListNode *last);

// LListAppendAll links count items at the tail in their order, walking to the
// tail once (a load appends thousands). 0, or -1 when memory fails: then
// nothing is linked and the items stay the caller's.
int LListAppendAll(LListRoot *root, void *const *items, size_t count);
int LListInsert(LListRoot *root, void *item);

// LListRemove returns 1 when an item matched key: the node is unlinked and its
// item released (marked nodes passed on the way are freed too), or only marked
// while the calling thread walks the list or a cursor is parked on it. 0 when
// nothing matched. Of two removals of one item, one answers 1.
int LListRemove(LListRoot *root, const void *key);

// LListUnlink takes the matching node out without releasing its item (nor any
// other); 1 or 0.
int LListUnlink(LListRoot *root, const void *key);

// LListTakeAll takes every node out at once (as LListDestroy does: parked
// cursors see the list end) and hands the chain to the caller, who frees it
// with LListFreeTaken (release for the items, as the root's) when it likes.
LListNode *LListTakeAll(LListRoot *root);
void LListFreeTaken(LListNode *chain, LListRelease release);

// LListTakeAllWith takes every node out as LListTakeAll does and hands each
// to take(node, arg) in the same walk, still under the write lock; the node
// is take's from then on.
using LListTake = void (*)(LListNode *node, void *arg);
void LListTakeAllWith(LListRoot *root, LListTake take, void *arg);

// LListDestroy releases every item and node; the root stays usable as it is.
// Its lock is never destroyed here, so threads waiting on it are safe.
void LListDestroy(LListRoot *root);

// LListVisit calls visit(item, arg) for every live item, under the read lock,
// until visit returns false. Returns the number of items visited.
using LListVisitor = bool (*)(void *item, void *arg);
uint64_t LListVisit(LListRoot *root, LListVisitor visit, void *arg);

// LListCount is the number of live items.
uint64_t LListCount(LListRoot *root);

// LListOuter is the list that root's owner is linked in (see Nested lists),
// or null; read without a lock, it tells where the owner was at one moment.
LListRoot *LListOuter(const LListRoot *root);

// LListCursor: a position kept in a list between calls without holding its lock
// (the object search). The node under the cursor is pinned, so a removal only
// marks it; after LListDestroy the generation no longer matches and the cursor
// reports the end without touching the freed nodes. The root must outlive the
// cursor or the cursor must be released first. One cursor is used by one
// thread at a time.
struct LListCursor {
  LListRoot *root;
  LListNode *node;  // last node handed out (pinned), null before the first
  uint64_t generation;
  bool finished;
};

// LListCursorStart releases any earlier position and places the cursor before
// the first node of root.
void LListCursorStart(LListCursor *cursor, LListRoot *root);

// LListCursorNext moves to the next live item and returns it, or null at the
// end (after which the cursor holds no position).
void *LListCursorNext(LListCursor *cursor);

// LListCursorWalk takes the list's read lock once and calls visit(item, arg)
// for the live items after the cursor until visit returns false (the cursor
// then rests on that item, which the next walk does not visit again) or the
// list ends (the cursor then holds no position). Returns true at the end.
bool LListCursorWalk(LListCursor *cursor, LListVisitor visit, void *arg);

// LListCursorRelease gives up the position; safe on a zeroed cursor.
void LListCursorRelease(LListCursor *cursor);

// Compare functions in use: identity (item == key) and attribute type (the
// first 64-bit field of item and key, as in AttributeRecord).
int LListCompareIdentity(const void *item, const void *key);
int LListCompareAttributeType(const void *item, const void *key);
