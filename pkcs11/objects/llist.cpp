#include "objects/llist.h"

#include <cassert>
#include <cstdlib>
#include <cstring>
#include <sched.h>

namespace {

LListNode *NewNode(void *item) {
  auto *node = static_cast<LListNode *>(calloc(1, sizeof(LListNode)));
  if (node != nullptr) node->item = item;
  return node;
}

void FreeNode(LListRoot *root, LListNode *node, bool release_item) {
  if (release_item && root->release != nullptr && node->item != nullptr) root->release(node->item);
  memset(node, 0, sizeof(*node));
  free(node);
}

bool Matches(const LListRoot *root, const LListNode *node, const void *key) {
  return node->deleted == 0 && node->item != nullptr && root->compare != nullptr &&
         root->compare(node->item, key) == 0;
}

// Unlinks target from the list; with sweep, marked and unpinned nodes met on
// the way are freed with their items too. Caller holds the mutex exclusively.
// Returns true when target was found.
bool UnlinkExclusive(LListRoot *root, LListNode *target, bool release_item, bool sweep) {
  LListNode **link = &root->head;
  while (*link != nullptr) {
    LListNode *node = *link;
    if (node == target) {
      *link = node->next;
      FreeNode(root, node, release_item);
      return true;
    }
    if (sweep && node->deleted != 0 && node->pins == 0) {
      *link = node->next;
      FreeNode(root, node, true);
      continue;
    }
    link = &node->next;
  }
  return false;
}

}  // namespace

void LListInit(LListRoot *root, LListCompare compare, LListRelease release) {
  if (root == nullptr) return;
  memset(root, 0, sizeof(*root));
  pthread_mutex_init(&root->lock.mutex, nullptr);
  root->compare = compare;
  root->release = release;
}

void LListReadLock(LListRoot *root) {
  assert(root != nullptr && "root != ((void *)0)");
  if (root == nullptr) return;
  assert(root->lock.users >= 0 && "root->lock.users >= 0");
  pthread_mutex_lock(&root->lock.mutex);
  root->lock.users++;
  pthread_mutex_unlock(&root->lock.mutex);
}

void LListReadUnlock(LListRoot *root) {
  if (root == nullptr) return;
  assert(root->lock.users > 0 && "root->lock.users > 0");
  pthread_mutex_lock(&root->lock.mutex);
  if (root->lock.users > 0) root->lock.users--;
  pthread_mutex_unlock(&root->lock.mutex);
}

void LListWriteLock(LListRoot *root) {
  assert(root != nullptr && "root != ((void *)0)");
  if (root == nullptr) return;
  assert(root->lock.users >= 0 && "root->lock.users >= 0");
  for (;;) {
    pthread_mutex_lock(&root->lock.mutex);
    if (++root->lock.users == 1) return;  // exclusive: keep the mutex
    root->lock.users--;
    pthread_mutex_unlock(&root->lock.mutex);
    sched_yield();
  }
}

void LListWriteUnlock(LListRoot *root) {
  if (root == nullptr) return;
  assert(root->lock.users == 1 && "root->lock.users == 1");
  root->lock.users = 0;
  pthread_mutex_unlock(&root->lock.mutex);
}

LListNode *LListFind(LListRoot *root, const void *key) {
  if (root == nullptr) return nullptr;
  LListReadLock(root);
  LListNode *found = nullptr;
  for (LListNode *node = root->head; node != nullptr; node = node->next) {
    if (Matches(root, node, key)) {
      found = node;
      break;
    }
  }
  LListReadUnlock(root);
  return found;
}

int LListAppend(LListRoot *root, void *item) {
  if (root == nullptr) return 0;
  LListNode *node = NewNode(item);
  if (node == nullptr) return 0;
  LListWriteLock(root);
  LListNode **link = &root->head;
  while (*link != nullptr) link = &(*link)->next;
  *link = node;
  LListWriteUnlock(root);
  return 0;
}

int LListInsert(LListRoot *root, void *item) {
  if (root == nullptr) return 0;
  LListNode *node = NewNode(item);
  if (node == nullptr) return 0;
  LListWriteLock(root);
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
  LListNode *node = LListFind(root, key);
  if (node == nullptr) return 0;
  pthread_mutex_lock(&root->lock.mutex);
  root->lock.users++;
  if (root->lock.users > 1 || node->pins != 0) {
    node->deleted = 1;  // readers are walking, or a cursor is parked here
  } else {
    UnlinkExclusive(root, node, true, true);
  }
  root->lock.users--;
  pthread_mutex_unlock(&root->lock.mutex);
  return 1;
}

int LListUnlink(LListRoot *root, const void *key) {
  LListNode *node = LListFind(root, key);
  if (node == nullptr) return 0;
  LListWriteLock(root);
  if (node->pins != 0) {
    // A parked cursor still points here: leave a marked husk without the item.
    node->deleted = 1;
    node->item = nullptr;
  } else {
    UnlinkExclusive(root, node, false, false);
  }
  LListWriteUnlock(root);
  return 1;
}

void LListDestroy(LListRoot *root) {
  if (root == nullptr) return;
  LListWriteLock(root);
  LListNode *node = root->head;
  while (node != nullptr) {
    LListNode *next = node->next;
    FreeNode(root, node, true);
    node = next;
  }
  root->head = nullptr;
  root->generation++;
  LListWriteUnlock(root);
  // Destroy and reset the lock so the root can be used again as it is.
  pthread_mutex_destroy(&root->lock.mutex);
  pthread_mutex_init(&root->lock.mutex, nullptr);
  root->lock.users = 0;
}

uint64_t LListVisit(LListRoot *root, LListVisitor visit, void *arg) {
  if (root == nullptr || visit == nullptr) return 0;
  uint64_t visited = 0;
  LListReadLock(root);
  for (LListNode *node = root->head; node != nullptr; node = node->next) {
    if (node->deleted != 0 || node->item == nullptr) continue;
    visited++;
    if (!visit(node->item, arg)) break;
  }
  LListReadUnlock(root);
  return visited;
}

uint64_t LListCount(LListRoot *root) {
  return LListVisit(root, [](void *, void *) { return true; }, nullptr);
}

int LListCompareIdentity(const void *item, const void *key) { return item == key ? 0 : 1; }

int LListCompareAttributeType(const void *item, const void *key) {
  if (item == nullptr || key == nullptr) return 1;
  uint64_t a, b;
  memcpy(&a, item, sizeof(a));
  memcpy(&b, key, sizeof(b));
  return a == b ? 0 : 1;
}

namespace {

void Unpin(LListNode *node) { __atomic_fetch_sub(&node->pins, 1, __ATOMIC_ACQ_REL); }
void Pin(LListNode *node) { __atomic_fetch_add(&node->pins, 1, __ATOMIC_ACQ_REL); }

}  // namespace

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

void *LListCursorNext(LListCursor *cursor) {
  if (cursor == nullptr || cursor->finished || cursor->root == nullptr) return nullptr;
  LListRoot *root = cursor->root;
  void *item = nullptr;
  LListReadLock(root);
  if (root->generation != cursor->generation) {
    cursor->node = nullptr;  // the list was destroyed: nothing left to unpin
  } else {
    LListNode *previous = cursor->node;
    LListNode *node = previous == nullptr ? root->head : previous->next;
    while (node != nullptr && (node->deleted != 0 || node->item == nullptr)) node = node->next;
    if (node != nullptr) {
      Pin(node);
      item = node->item;
    }
    if (previous != nullptr) Unpin(previous);
    cursor->node = node;
  }
  LListReadUnlock(root);
  if (item == nullptr) {
    cursor->finished = true;
    cursor->root = nullptr;
    cursor->node = nullptr;
  }
  return item;
}
