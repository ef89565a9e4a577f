#include "objects/llist.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

extern "C" int zyn_pkcs11_header_entry_count(void);

namespace {

TEST(Pkcs11Header, FunctionListHas68Entries) { EXPECT_EQ(68, zyn_pkcs11_header_entry_count()); }

// Items are ints owned by the test; release counts how often each is freed.
struct Counted {
  int value;
  int releases = 0;
};

void ReleaseCounted(void *item) { static_cast<Counted *>(item)->releases++; }

class LListTest : public ::testing::Test {
 protected:
  void SetUp() override { LListInit(&root_, LListCompareIdentity, ReleaseCounted); }
  void TearDown() override { LListDestroy(&root_); }

  std::vector<int> Values() {
    std::vector<int> out;
    LListVisit(
        &root_,
        [](void *item, void *arg) {
          static_cast<std::vector<int> *>(arg)->push_back(static_cast<Counted *>(item)->value);
          return true;
        },
        &out);
    return out;
  }

  LListRoot root_;
  Counted items_[6] = {{0}, {1}, {2}, {3}, {4}, {5}};
};

TEST_F(LListTest, FindOnEmptyOrMarkedOnlyGivesNull) {
  EXPECT_EQ(nullptr, LListFind(&root_, &items_[0]));
  LListAppend(&root_, &items_[0]);
  LListReadLock(&root_);  // a reader walking: removal only marks
  EXPECT_EQ(1, LListRemove(&root_, &items_[0]));
  LListReadUnlock(&root_);
  EXPECT_EQ(nullptr, LListFind(&root_, &items_[0]));
  EXPECT_EQ(0, items_[0].releases);
  EXPECT_EQ(0, LListRemove(&root_, &items_[0]));
}

TEST_F(LListTest, InsertGoesSecondAppendGoesLast) {
  LListInsert(&root_, &items_[0]);  // empty list: becomes the head
  EXPECT_EQ((std::vector<int>{0}), Values());
  LListAppend(&root_, &items_[1]);
  LListAppend(&root_, &items_[2]);
  LListInsert(&root_, &items_[3]);
  EXPECT_EQ((std::vector<int>{0, 3, 1, 2}), Values());
}

TEST_F(LListTest, MarkedNodeIsSkippedAndReleasedOnceByDestroy) {
  for (int i = 0; i < 3; ++i) LListAppend(&root_, &items_[i]);
  LListReadLock(&root_);
  LListRemove(&root_, &items_[1]);
  LListReadUnlock(&root_);
  EXPECT_EQ((std::vector<int>{0, 2}), Values());
  EXPECT_EQ(2u, LListCount(&root_));
  LListDestroy(&root_);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(1, items_[i].releases) << i;
  // The root is reusable without a new initialisation.
  LListAppend(&root_, &items_[4]);
  EXPECT_EQ((std::vector<int>{4}), Values());
  EXPECT_EQ(1, LListRemove(&root_, &items_[4]));
  EXPECT_EQ(1, items_[4].releases);
}

TEST_F(LListTest, ExclusiveRemoveSweepsMarkedNodesOnTheWay) {
  for (int i = 0; i < 4; ++i) LListAppend(&root_, &items_[i]);
  LListReadLock(&root_);
  LListRemove(&root_, &items_[0]);
  LListRemove(&root_, &items_[1]);
  LListReadUnlock(&root_);
  EXPECT_EQ(1, LListRemove(&root_, &items_[2]));
  EXPECT_EQ(1, items_[0].releases);
  EXPECT_EQ(1, items_[1].releases);
  EXPECT_EQ(1, items_[2].releases);
  EXPECT_EQ((std::vector<int>{3}), Values());
  // Only one node is left in memory, not merely hidden.
  ASSERT_NE(nullptr, root_.head);
  EXPECT_EQ(nullptr, root_.head->next);
}

TEST_F(LListTest, UnlinkKeepsTheItem) {
  LListAppend(&root_, &items_[0]);
  LListAppend(&root_, &items_[1]);
  EXPECT_EQ(1, LListUnlink(&root_, &items_[0]));
  EXPECT_EQ(0, LListUnlink(&root_, &items_[0]));
  EXPECT_EQ(0, items_[0].releases);
  EXPECT_EQ((std::vector<int>{1}), Values());
}

TEST_F(LListTest, NullRootIsHarmless) {
  EXPECT_EQ(nullptr, LListFind(nullptr, &items_[0]));
  EXPECT_EQ(0, LListAppend(nullptr, &items_[0]));
  EXPECT_EQ(0, LListRemove(nullptr, &items_[0]));
  EXPECT_EQ(0u, LListCount(nullptr));
  LListDestroy(nullptr);
}

TEST_F(LListTest, CursorSurvivesRemovalOfItsNodeAndDestroy) {
  for (int i = 0; i < 4; ++i) LListAppend(&root_, &items_[i]);
  LListCursor cursor{};
  LListCursorStart(&cursor, &root_);
  EXPECT_EQ(&items_[0], LListCursorNext(&cursor));
  EXPECT_EQ(&items_[1], LListCursorNext(&cursor));
  // No reader is walking, but the cursor is parked on item 1: it is only marked.
  EXPECT_EQ(1, LListRemove(&root_, &items_[1]));
  EXPECT_EQ(0, items_[1].releases);
  EXPECT_EQ(1, LListRemove(&root_, &items_[2]));
  EXPECT_EQ(&items_[3], LListCursorNext(&cursor));
  LListCursorRelease(&cursor);
  // Once the cursor has left, the next exclusive removal sweeps the marked node.
  EXPECT_EQ(1, LListRemove(&root_, &items_[3]));
  EXPECT_EQ(1, items_[1].releases);

  LListAppend(&root_, &items_[4]);
  LListAppend(&root_, &items_[5]);
  LListCursorStart(&cursor, &root_);
  EXPECT_EQ(&items_[0], LListCursorNext(&cursor));
  EXPECT_EQ(&items_[4], LListCursorNext(&cursor));
  LListDestroy(&root_);
  EXPECT_EQ(nullptr, LListCursorNext(&cursor));
  LListCursorRelease(&cursor);
  EXPECT_EQ(1, items_[4].releases);
}

TEST_F(LListTest, WriterWaitsForReaders) {
  LListAppend(&root_, &items_[0]);
  LListReadLock(&root_);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    LListAppend(&root_, &items_[1]);
    done = true;
  });
  // The writer cannot finish while the read lock is held.
  for (int i = 0; i < 1000 && !done; ++i) std::this_thread::yield();
  EXPECT_FALSE(done);
  LListReadUnlock(&root_);
  writer.join();
  EXPECT_EQ((std::vector<int>{0, 1}), Values());
}

TEST_F(LListTest, ConcurrentReadersAndWritersKeepTheListWhole) {
  std::vector<Counted> many(400);
  for (size_t i = 0; i < many.size(); ++i) many[i].value = static_cast<int>(i);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (size_t i = t; i < many.size(); i += 4) {
        LListInsert(&root_, &many[i]);
        LListCount(&root_);
        if (i % 2 == 0) LListRemove(&root_, &many[i]);
      }
    });
  }
  for (auto &th : threads) th.join();
  EXPECT_EQ(200u, LListCount(&root_));
  LListDestroy(&root_);
  for (auto &c : many) EXPECT_EQ(1, c.releases);
}

// Items that own a list each, as objects own their attributes.
struct Owner {
  LListRoot inner;
};

TEST(NestedLList, WritersOfALinkedItemsListWaitForWalksOfTheOuterList) {
  LListRoot outer;
  LListInit(&outer, LListCompareIdentity, nullptr);
  LListSetNested(&outer, [](void *item) { return &static_cast<Owner *>(item)->inner; });
  Owner owner;
  LListInit(&owner.inner, LListCompareIdentity, nullptr);
  Counted values[3] = {{0}, {1}, {2}};
  LListAppend(&owner.inner, &values[0]);  // not linked yet: nothing else to wait for
  LListAppend(&outer, &owner);

  // Under the outer read lock the inner list is read without its own lock,
  // and a writer of it waits for the walk to end.
  LListReadLock(&outer);
  EXPECT_EQ(&values[0], LListFind(&owner.inner, &values[0])->item);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    LListAppend(&owner.inner, &values[1]);
    done = true;
  });
  for (int i = 0; i < 1000 && !done; ++i) std::this_thread::yield();
  EXPECT_FALSE(done);
  LListReadUnlock(&outer);
  writer.join();
  EXPECT_EQ(2u, LListCount(&owner.inner));

  // Once unlinked, the item's list is its own again.
  EXPECT_EQ(1, LListUnlink(&outer, &owner));
  LListReadLock(&outer);
  std::thread free_writer([&] { LListAppend(&owner.inner, &values[2]); });
  free_writer.join();
  LListReadUnlock(&outer);
  EXPECT_EQ(3u, LListCount(&owner.inner));
  LListFinal(&owner.inner);
  LListFinal(&outer);
}

}  // namespace
