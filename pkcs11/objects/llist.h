// LList: the token's one container, a singly linked list of opaque items
// under a reader/writer lock. Any number of readers walk the list while a
// writer waits; removal during a walk marks the node instead of freeing it.
//
// Lock order: a slot mutex may be held when a list lock is taken, never the
// reverse. A thread holding a list's read lock (inside LListVisit, say) must
// not append to, insert into or destroy that list: the writer would wait for
// itself. Removal is fine: it only marks the node. All functions accept a null root and then do nothing (finds give
// null, removals 0).
#pragma once

#include <pthread.h>
#include <stdint.h>

struct LListNode {
  uint32_t deleted;  // nonzero: removed while readers walked; skipped by every walk
  uint32_t pins;     // search cursors parked on this node; a pinned node is only marked
  LListNode *next;
  void *item;        // not owned except through the root's release function
};

// Compare returns 0 when item matches key; release frees an item (may be null).
using LListCompare = int (*)(const void *item, const void *key);
using LListRelease = void (*)(void *item);

struct LListLock {
  int32_t users;  // readers walking, or 1 while a writer holds the list
  pthread_mutex_t mutex;
};

struct LListRoot {
  LListNode *head;
  LListLock lock;
  LListCompare compare;
  LListRelease release;
  uint64_t generation;  // raised by LListDestroy, so parked cursors can tell their nodes are gone
};

// LListInit zeroes root, initialises its mutex and sets the two functions.
void LListInit(LListRoot *root, LListCompare compare, LListRelease release);

// Lock primitives. A writer waiting for readers to leave yields the processor
// between attempts; it never sleeps on a condition.
void LListReadLock(LListRoot *root);
void LListReadUnlock(LListRoot *root);
void LListWriteLock(LListRoot *root);
void LListWriteUnlock(LListRoot *root);

// LListFind returns the first live node whose item matches key, or null.
LListNode *LListFind(LListRoot *root, const void *key);

// LListAppend links item at the tail; LListInsert links it second (first in an
// empty list). Allocation failure adds nothing; both return 0.
int LListAppend(LListRoot *root, void *item);
int LListInsert(LListRoot *root, void *item);

// LListRemove returns 1 when an item matched key: with readers walking the node
// is marked, otherwise unlinked and its item released (marked nodes passed on
// the way are freed too). 0 when nothing matched.
int LListRemove(LListRoot *root, const void *key);

// LListUnlink takes the matching node out without releasing its item (nor any
// other); 1 or 0.
int LListUnlink(LListRoot *root, const void *key);

// LListDestroy releases every item and node; the root stays usable as it is.
void LListDestroy(LListRoot *root);

// LListVisit calls visit(item, arg) for every live item, under the read lock,
// until visit returns false. Returns the number of items visited.
using LListVisitor = bool (*)(void *item, void *arg);
uint64_t LListVisit(LListRoot *root, LListVisitor visit, void *arg);

// LListCount is the number of live items.
uint64_t LListCount(LListRoot *root);

// LListCursor: a position kept in a list between calls without holding its lock
// (the object search). The node under the cursor is pinned, so a removal only
// marks it; after LListDestroy the generation no longer matches and the cursor
// reports the end without touching the freed nodes. The root must outlive the
// cursor or the cursor must be released first.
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

// LListCursorRelease gives up the position; safe on a zeroed cursor.
void LListCursorRelease(LListCursor *cursor);

// Compare functions in use: identity (item == key) and attribute type (the
// first 64-bit field of item and key, as in AttributeRecord).
int LListCompareIdentity(const void *item, const void *key);
int LListCompareAttributeType(const void *item, const void *key);
