// Object search: matching, visibility, order and batching.
#include <gtest/gtest.h>

#include "objects/management.h"
#include "objects/search.h"
#include "object_fixture.h"

namespace {

class SearchTest : public TokenFixture {
 protected:
  void TearDown() override {
    SearchRelease(&search_);
    TokenFixture::TearDown();
  }

  CK_OBJECT_HANDLE Data(const std::string &label, std::vector<CK_ATTRIBUTE> extra = {}) {
    std::vector<CK_ATTRIBUTE> t = {Ulong(CKA_CLASS, CKO_DATA), Bytes(CKA_LABEL, label)};
    t.insert(t.end(), extra.begin(), extra.end());
    return Create(t);
  }

  // Runs a whole search in batches of batch; returns every handle found.
  std::vector<CK_OBJECT_HANDLE> FindAll(std::vector<CK_ATTRIBUTE> templ, CK_ULONG batch) {
    EXPECT_EQ(CKR_OK, SearchInit(&search_, templ.data(), templ.size()));
    std::vector<CK_OBJECT_HANDLE> all, out(batch);
    for (;;) {
      CK_ULONG n = 99;
      EXPECT_EQ(CKR_OK, SearchNext(&search_, &ctx_, out.data(), batch, &n));
      EXPECT_LE(n, batch);
      all.insert(all.end(), out.begin(), out.begin() + n);
      if (n < batch) break;
    }
    EXPECT_EQ(CKR_OK, SearchFinal(&search_));
    return all;
  }

  SearchState search_{};
};

TEST_F(SearchTest, SessionObjectsComeBackFirstThenNewestFirst) {
  CK_OBJECT_HANDLE a = Data("A"), b = Data("B"), c = Data("C");
  for (CK_ULONG batch : {1ul, 2ul, 3ul, 1000ul}) {
    SCOPED_TRACE(batch);
    EXPECT_EQ((std::vector<CK_OBJECT_HANDLE>{a, c, b}), FindAll({}, batch));
  }
}

TEST_F(SearchTest, BatchesOfOneUntilExhausted) {
  CK_OBJECT_HANDLE keys[3];
  for (auto &k : keys) {
    k = Create({Ulong(CKA_CLASS, CKO_SECRET_KEY), Ulong(CKA_KEY_TYPE, CKK_AES), Bool(CKA_PRIVATE, false),
                Bytes(CKA_VALUE, std::string(16, 'k'))});
  }
  Data("not a key");
  std::vector<CK_ATTRIBUTE> templ = {Ulong(CKA_CLASS, CKO_SECRET_KEY)};
  ASSERT_EQ(CKR_OK, SearchInit(&search_, templ.data(), 1));
  std::vector<CK_OBJECT_HANDLE> found;
  CK_OBJECT_HANDLE h = 0;
  CK_ULONG n = 0;
  for (int call = 0; call < 3; ++call) {
    ASSERT_EQ(CKR_OK, SearchNext(&search_, &ctx_, &h, 1, &n));
    ASSERT_EQ(1u, n);
    found.push_back(h);
  }
  EXPECT_EQ(CKR_OK, SearchNext(&search_, &ctx_, &h, 1, &n));
  EXPECT_EQ(0u, n);
  EXPECT_EQ((std::vector<CK_OBJECT_HANDLE>{keys[0], keys[2], keys[1]}), found);
}

TEST_F(SearchTest, ThousandsInManyBatchSizes) {
  std::vector<CK_OBJECT_HANDLE> made;
  for (int i = 0; i < 2500; ++i) made.push_back(Data("x"));
  for (CK_ULONG batch : {1ul, 7ul, 100ul, 2500ul, 5000ul}) {
    SCOPED_TRACE(batch);
    EXPECT_EQ(2500u, FindAll({Bytes(CKA_LABEL, "x")}, batch).size());
  }
}

TEST_F(SearchTest, MatchingNeedsSameTypeLengthAndBytes) {
  CK_OBJECT_HANDLE abc = Data("abc");
  Data("abcd");
  EXPECT_EQ((std::vector<CK_OBJECT_HANDLE>{abc}), FindAll({Bytes(CKA_LABEL, "abc")}, 10));
  EXPECT_TRUE(FindAll({Bytes(CKA_LABEL, "ab")}, 10).empty());
  EXPECT_TRUE(FindAll({{CKA_LABEL, nullptr, 0}}, 10).empty());           // no value: matches nothing
  EXPECT_TRUE(FindAll({Bytes(CKA_VENDOR_DEFINED, "abc")}, 10).empty());  // unknown type: nothing
  EXPECT_EQ(2u, FindAll({Ulong(CKA_CLASS, CKO_DATA)}, 10).size());
  // Any attribute of the type may match, not only the first. A template may
  // not give a type twice, but an object read from a keystore may hold it so.
  CK_OBJECT_HANDLE twice = Create({Ulong(CKA_CLASS, CKO_DATA), Bytes(CKA_LABEL, "one")});
  ASSERT_TRUE(ObjectAppendAttribute(ObjectFromHandle(twice), CKA_LABEL, "two", 3));
  EXPECT_EQ((std::vector<CK_OBJECT_HANDLE>{twice}), FindAll({Bytes(CKA_LABEL, "two")}, 10));
}

TEST_F(SearchTest, VisibilityFollowsTheLogin) {
  SetState(CKS_RW_USER_FUNCTIONS, true);
  CK_OBJECT_HANDLE pub = Data("pub", {Bool(CKA_TOKEN, true)});
  CK_OBJECT_HANDLE priv = Data("priv", {Bool(CKA_TOKEN, true), Bool(CKA_PRIVATE, true)});
  CK_OBJECT_HANDLE session_public = Data("s");
  CK_OBJECT_HANDLE session_private = Data("sp", {Bool(CKA_PRIVATE, true)});
  EXPECT_EQ((std::vector<CK_OBJECT_HANDLE>{session_public, session_private, pub, priv}), FindAll({}, 10));

  // A user logged in through another read-only view still sees everything.
  SetState(CKS_RO_USER_FUNCTIONS, false);
  EXPECT_EQ(4u, FindAll({}, 10).size());

  // Logged in, but the slot state is public: protected token objects hide.
  ctx_.slot_state = CKS_RW_PUBLIC_SESSION;
  EXPECT_EQ((std::vector<CK_OBJECT_HANDLE>{session_public, session_private, pub}), FindAll({}, 10));

  // The security officer sees the public objects only.
  SetState(CKS_RW_SO_FUNCTIONS, true);
  EXPECT_EQ((std::vector<CK_OBJECT_HANDLE>{session_public, pub}), FindAll({}, 10));

  // Nobody logged in: the public objects, session and token ones.
  SetState(CKS_RW_PUBLIC_SESSION, true);
  EXPECT_EQ((std::vector<CK_OBJECT_HANDLE>{session_public, pub}), FindAll({}, 10));

  ctx_.slot_state = -1;
  EXPECT_TRUE(FindAll({}, 10).empty());
}

TEST_F(SearchTest, StateMachine) {
  CK_OBJECT_HANDLE h[2];
  CK_ULONG n = 5;
  EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, SearchNext(&search_, &ctx_, h, 2, &n));
  EXPECT_EQ(0u, n);
  ASSERT_EQ(CKR_OK, SearchInit(&search_, nullptr, 0));
  EXPECT_EQ(CKR_OPERATION_ACTIVE, SearchInit(&search_, nullptr, 0));
  Data("one");
  ASSERT_EQ(CKR_OK, SearchNext(&search_, &ctx_, h, 2, &n));
  EXPECT_EQ(1u, n);
  // A finished search can be restarted without Final; the old template goes.
  std::vector<CK_ATTRIBUTE> templ = {Bytes(CKA_LABEL, "one")};
  EXPECT_EQ(CKR_OK, SearchInit(&search_, templ.data(), 1));
  ASSERT_EQ(CKR_OK, SearchNext(&search_, &ctx_, h, 2, &n));
  EXPECT_EQ(1u, n);
  EXPECT_EQ(CKR_OK, SearchFinal(&search_));
  EXPECT_EQ(CKR_OK, SearchFinal(&search_));
  // A null template with a count copies nothing: its entries match nothing.
  ASSERT_EQ(CKR_OK, SearchInit(&search_, nullptr, 3));
  ASSERT_EQ(CKR_OK, SearchNext(&search_, &ctx_, h, 2, &n));
  EXPECT_EQ(0u, n);
  SearchFinal(&search_);
  ASSERT_EQ(CKR_OK, SearchInit(&search_, nullptr, 0));
  EXPECT_EQ(CKR_ARGUMENTS_BAD, SearchNext(&search_, &ctx_, h, 2, nullptr));
  EXPECT_EQ(CKR_ARGUMENTS_BAD, SearchNext(&search_, &ctx_, nullptr, 2, &n));
  EXPECT_EQ(CKR_OK, SearchNext(&search_, &ctx_, nullptr, 0, &n));
}

TEST_F(SearchTest, ObjectsDestroyedBetweenBatchesAreNeverReturnedOrRead) {
  SetState(CKS_RW_USER_FUNCTIONS, true);
  CK_OBJECT_HANDLE a = Data("a"), b = Data("b"), c = Data("c");  // order a, c, b
  CK_OBJECT_HANDLE t1 = Data("t", {Bool(CKA_TOKEN, true)});
  Data("t", {Bool(CKA_TOKEN, true)});
  ASSERT_EQ(CKR_OK, SearchInit(&search_, nullptr, 0));
  CK_OBJECT_HANDLE h = 0;
  CK_ULONG n = 0;
  ASSERT_EQ(CKR_OK, SearchNext(&search_, &ctx_, &h, 1, &n));
  EXPECT_EQ(a, h);
  ASSERT_EQ(CKR_OK, SearchNext(&search_, &ctx_, &h, 1, &n));
  EXPECT_EQ(c, h);
  // Destroy the object under the cursor and the next one.
  EXPECT_EQ(CKR_OK, ObjectDestroy(&ctx_, c));
  EXPECT_EQ(CKR_OK, ObjectDestroy(&ctx_, b));
  ASSERT_EQ(CKR_OK, SearchNext(&search_, &ctx_, &h, 1, &n));
  EXPECT_EQ(t1, h);
  // The token list is dropped (a logout) while the cursor is parked in it.
  LListDestroy(&token_objects_);
  ASSERT_EQ(CKR_OK, SearchNext(&search_, &ctx_, &h, 1, &n));
  EXPECT_EQ(0u, n);
  EXPECT_EQ(CKR_OK, SearchFinal(&search_));
}

}  // namespace
