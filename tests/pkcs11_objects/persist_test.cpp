// The token-object text form: exact output, saving through a descriptor,
// parsing (malformed input skipped) and protected values under the master key.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "object_fixture.h"
#include "object_list_text.h"
#include "objects/object_text.h"
#include "pylzyns.h"

namespace {

// Builds object records by hand or through the token fixture, turns them into text and parses that
// text again. The tests compare whole strings, so a change in attribute order, length field or
// line layout fails them.
class PersistTest : public TokenFixture {
 protected:
  // Appends the template entries in order to a bare record, with no defaults added, so a test sees
  // just the attributes it listed. The record joins no list here, so each caller passes it to
  // ObjectRelease.
  ObjectRecord *Make(std::vector<CK_ATTRIBUTE> templ) {
    ObjectRecord *o = ObjectNew();
    for (auto &a : templ) ObjectAppendAttribute(o, a.type, a.pValue, a.ulValueLen);
    return o;
  }

  // Calls ObjectText twice: a null buffer only measures, then a buffer one byte longer takes the
  // text. Both calls must report the same length, and the extra byte is trimmed before comparing.
  std::string Text(ObjectRecord *o) {
    size_t n = ObjectText(o, nullptr);
    std::string s(n + 1, '\0');
    EXPECT_EQ(n, ObjectText(o, s.data()));
    s.resize(n);
    return s;
  }

  // Parses a body into a fresh list and returns the objects' text again.
  std::string Reload(const std::string &body, uint64_t expected, const ProtectedValueCipher *cipher = nullptr) {
    LListRoot list;
    ObjectListInit(&list);
    // The explicit size lets bodies with embedded zero bytes reach the parser whole. A wrong count
    // is a non-fatal EXPECT, so the list is still written out and destroyed.
    EXPECT_EQ(expected, ParseTokenObjects(body.data(), body.size(), &list, cipher));
    // The text has to be taken before LListDestroy, since the list holds the records being
    // written.
    std::string again = ObjectListText(&list);
    LListDestroy(&list);
    return again;
  }
};

TEST_F(PersistTest, AttributeTextForEveryKind) {
  CK_BYTE date[8] = {'2', '0', '2', '6', '0', '1', '0', '1'};
  ObjectRecord *o = Make({Ulong(CKA_CLASS, CKO_SECRET_KEY),
                          Ulong(CKA_KEY_TYPE, CKK_AES),
                          Bool(CKA_TOKEN, true),
                          Ulong(CKA_VALUE_LEN, 32),
                          Bytes(CKA_LABEL, "abc"),
                          {CKA_START_DATE, date, 8},
                          Ulong(CKA_KEY_GEN_MECHANISM, CKM_AES_KEY_GEN),
                          Bytes(CKA_VENDOR_DEFINED, "v"),
                          Bytes(CKA_ID, std::string("\x00\xff\x10", 3))});
  // Nine attributes go in but attrs is 0006: the start date, the key generation mechanism and the
  // vendor-defined attribute are left out, and the count covers written lines only. The number
  // after each colon is the length of the value's text, not of the stored value: "abc" is 3 bytes
  // and gives 6 hex digits, while 32 becomes sixteen digits ending in 20.
  EXPECT_EQ(
      "<OBJ attrs=0006>\n"
      "<ATTR=CKA_CLASS:14=CKO_SECRET_KEY>\n"
      "<ATTR=CKA_KEY_TYPE:7=CKK_AES>\n"
      "<ATTR=CKA_TOKEN:1=1>\n"
      "<ATTR=CKA_VALUE_LEN:16=0000000000000020>\n"
      "<ATTR=CKA_LABEL:6=616263>\n"
      "<ATTR=CKA_ID:6=00ff10>\n"
      "</OBJ>\n",
      Text(o));
  ObjectRelease(o);
}

TEST_F(PersistTest, ValuesWithoutNames) {
  // Any class with the vendor bit set gets the same fixed text, so the low bits (here 3) are lost
  // in the written form.
  ObjectRecord *vendor = Make({Ulong(CKA_CLASS, CKO_VENDOR_DEFINED | 3)});
  EXPECT_EQ("<OBJ attrs=0001>\n<ATTR=CKA_CLASS:14=Vendor defined>\n</OBJ>\n", Text(vendor));
  // A key type that has no name still yields a line, with the 9-character placeholder as its
  // value.
  ObjectRecord *unknown = Make({Ulong(CKA_CLASS, CKO_SECRET_KEY), Ulong(CKA_KEY_TYPE, 0x22)});
  EXPECT_EQ("<OBJ attrs=0002>\n<ATTR=CKA_CLASS:14=CKO_SECRET_KEY>\n<ATTR=CKA_KEY_TYPE:9=(unknown)>\n</OBJ>\n",
            Text(unknown));
  // The only attribute here is one that is not written, so the result is length 0 rather than an
  // empty block with attrs=0000.
  ObjectRecord *nothing = Make({Ulong(CKA_KEY_GEN_MECHANISM, 1)});
  EXPECT_EQ(0u, ObjectText(nothing, nullptr));
  ObjectRelease(vendor);
  ObjectRelease(unknown);
  ObjectRelease(nothing);
}

TEST_F(PersistTest, SaveAndReloadRoundTrip) {
  // The session state is set before Create, because these objects are token objects made through
  // the fixture and not by Make.
  SetState(CKS_RW_USER_FUNCTIONS, true);
  CK_BYTE date[8] = {'2', '0', '2', '6', '0', '1', '0', '1'};
  Create({Ulong(CKA_CLASS, CKO_SECRET_KEY),
          Ulong(CKA_KEY_TYPE, CKK_AES),
          Bool(CKA_TOKEN, true),
          Bool(CKA_SENSITIVE, false),
          Bool(CKA_PRIVATE, false),
          Bool(CKA_EXTRACTABLE, true),
          Bytes(CKA_VALUE, std::string(32, '\x5a')),
          {CKA_START_DATE, date, 8}});
  Create({Ulong(CKA_CLASS, CKO_DATA), Bool(CKA_TOKEN, true), Bytes(CKA_LABEL, "data"), Bytes(CKA_APPLICATION, "app")});
  uint64_t count = 0;
  // No cipher is needed: the key is neither sensitive nor private and is extractable, and the data
  // object is not private, so both are counted as saved.
  std::string body = SaveObjectList(&token_objects_, nullptr, &count);
  EXPECT_EQ(2u, count);
  // An unprotected key is written in plain hexadecimal; the date is not written.
  std::string hex;
  for (int i = 0; i < 32; ++i) hex += "5a";
  EXPECT_NE(std::string::npos, body.find("<ATTR=CKA_VALUE:64=" + hex + ">"));
  EXPECT_EQ(std::string::npos, body.find("START_DATE"));
  // Equality of the whole text also shows that loading keeps the order of objects and attributes
  // and adds no default that Create had not already stored.
  EXPECT_EQ(body, Reload(body, 2));
}

TEST_F(PersistTest, MalformedInputIsSkipped) {
  const std::string good = "<OBJ attrs=0002>\n<ATTR=CKA_CLASS:8=CKO_DATA>\n<ATTR=CKA_LABEL:4=6869>\n</OBJ>\n";
  // A loaded data object is a token object and carries the defaults it was saved without.
  const std::string defaults = "<ATTR=CKA_TOKEN:1=1>\n<ATTR=CKA_PRIVATE:1=0>\n<ATTR=CKA_MODIFIABLE:1=1>\n";
  // The count rises from 2 to 5 because the three defaults are appended after the two saved
  // attributes. Blocks below without a known class come back without these additions.
  const std::string good_loaded =
      "<OBJ attrs=0005>\n<ATTR=CKA_CLASS:8=CKO_DATA>\n<ATTR=CKA_LABEL:4=6869>\n" + defaults + "</OBJ>\n";
  struct Case {
    const char *what;
    std::string body;
    uint64_t objects;
    std::string reloaded;
  };
  // Most bad blocks are followed by the good one, which must still load: the parser has to find
  // the next block after dropping one. A block left with no usable attribute is not counted as an
  // object. In the truncated case, 52 characters cover the 17 of the header line, the 28 of the
  // class line and 7 of the label line, so the class survives, the label is dropped and the
  // defaults make four attributes. The garbage string needs its explicit length because it begins
  // with a zero byte.
  Case cases[] = {
      {"empty block first", "<OBJ attrs=0000>\n</OBJ>\n" + good, 1, good_loaded},
      {"negative count", "<OBJ attrs=-001>\n<ATTR=CKA_LABEL:2=41>\n</OBJ>\n" + good, 1, good_loaded},
      {"number without closing bracket loads 0", "<OBJ attrs=0001>\n<ATTR=CKA_VALUE_LEN:16=0000000000000020\n</OBJ>\n",
       1, "<OBJ attrs=0001>\n<ATTR=CKA_VALUE_LEN:16=0000000000000000>\n</OBJ>\n"},
      {"unknown class name loads all bits set", "<OBJ attrs=0001>\n<ATTR=CKA_CLASS:7=CKO_FOO>\n</OBJ>\n", 1,
       "<OBJ attrs=0001>\n<ATTR=CKA_CLASS:14=Vendor defined>\n</OBJ>\n"},
      {"unknown attribute name", "<OBJ attrs=0002>\n<ATTR=CKA_NOPE:2=41>\n<ATTR=CKA_LABEL:2=41>\n</OBJ>\n", 1,
       "<OBJ attrs=0001>\n<ATTR=CKA_LABEL:2=41>\n</OBJ>\n"},
      {"name of 80 characters", "<OBJ attrs=0001>\n<ATTR=" + std::string(80, 'A') + ":2=41>\n</OBJ>\n" + good, 1,
       good_loaded},
      {"attribute without catalogue row", "<OBJ attrs=0001>\n<ATTR=CKA_URL:2=41>\n</OBJ>\n" + good, 1, good_loaded},
      {"zero text length", "<OBJ attrs=0001>\n<ATTR=CKA_LABEL:0=>\n</OBJ>\n" + good, 1, good_loaded},
      {"non-hex digits count as zero", "<OBJ attrs=0001>\n<ATTR=CKA_LABEL:4=4g7Z>\n</OBJ>\n", 1,
       "<OBJ attrs=0001>\n<ATTR=CKA_LABEL:4=4070>\n</OBJ>\n"},
      {"count larger than the block does not take the next block's lines",
       "<OBJ attrs=0009>\n<ATTR=CKA_LABEL:2=41>\n</OBJ>\n" + good, 2,
       "<OBJ attrs=0001>\n<ATTR=CKA_LABEL:2=41>\n</OBJ>\n" + good_loaded},
      {"length running past the end", "<OBJ attrs=0001>\n<ATTR=CKA_LABEL:999=41>", 0, ""},
      {"truncated mid-line", good.substr(0, 52), 1,
       "<OBJ attrs=0004>\n<ATTR=CKA_CLASS:8=CKO_DATA>\n" + defaults + "</OBJ>\n"},
      {"garbage", std::string("\0\xff<OBJ attrs=<ATTR=:=>\n<OBJ", 27), 0, ""},
      {"nothing", "no objects here", 0, ""},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Checks both the number of objects through Reload and the text they produce, so a block that
    // loads with wrong contents fails too.
    EXPECT_EQ(c.reloaded, Reload(c.body, c.objects));
  }
}

TEST_F(PersistTest, EveryTruncationOfABodyParsesSafely) {
  std::string body =
      "<OBJ attrs=0003>\n<ATTR=CKA_CLASS:14=CKO_SECRET_KEY>\n<ATTR=CKA_TOKEN:1=1>\n"
      "<ATTR=CKA_VALUE_LEN:16=0000000000000010>\n</OBJ>\n";
  // The bound is inclusive, so the run covers the empty input and the complete body as well as
  // each cut between them. No count is checked; the parser only has to return and leave a list
  // that can be destroyed.
  for (size_t n = 0; n <= body.size(); ++n) {
    LListRoot list;
    ObjectListInit(&list);
    ParseTokenObjects(body.data(), n, &list, nullptr);
    LListDestroy(&list);
  }
}

TEST_F(PersistTest, MutatedBodiesParseSafely) {
  const std::string body =
      "<OBJ attrs=0004>\n<ATTR=CKA_CLASS:14=CKO_SECRET_KEY>\n<ATTR=CKA_KEY_TYPE:7=CKK_AES>\n"
      "<ATTR=CKA_VALUE_LEN:16=0000000000000010>\n<ATTR=CKA_VALUE:32=00112233445566778899aabbccddeeff>\n</OBJ>\n"
      "<OBJ attrs=0001>\n<ATTR=CKA_LABEL:4=6869>\n</OBJ>\n";
  const char alphabet[] = "<>=:\n0123456789abcdefOBJATR /-\xff";
  // A fixed seed and a simple generator give the same mutations on each run, so a failing round
  // can be reproduced.
  uint32_t state = 12345;
  auto next = [&state] { return state = state * 1103515245u + 12345u; };
  for (int round = 0; round < 3000; ++round) {
    std::string mutated = body;
    // Each round overwrites one to four positions, which may coincide, and never changes the
    // length. Subtracting 1 from sizeof keeps the alphabet's terminating zero out of the choices.
    // The characters are mostly the format's own, so that many mutants get past the first checks.
    for (int k = 0, n = 1 + next() % 4; k < n; ++k) {
      mutated[next() % mutated.size()] = alphabet[next() % (sizeof(alphabet) - 1)];
    }
    LListRoot list;
    ObjectListInit(&list);
    ParseTokenObjects(mutated.data(), mutated.size(), &list, nullptr);
    // Whatever was loaded can be written again.
    LListVisit(
        &list,
        [](void *item, void *) {
          auto *o = static_cast<ObjectRecord *>(item);
          // The measured length is used for the allocation, so a mismatch between the measuring
          // and the writing call would show up here as an overrun.
          std::string text(ObjectText(o, nullptr) + 1, '\0');
          ObjectText(o, text.data());
          return true;
        },
        nullptr);
    LListDestroy(&list);
  }
}

// Protected values need the crypto module's key wrap; these tests skip when
// the module or its key wrap is not available.
class ProtectedPersistTest : public PersistTest {
 protected:
  // Skipping in SetUp prevents the test body from running, but TearDown still runs. The context is
  // therefore stored in the member before any check, so that it is cleaned up on the skip paths
  // too.
  void SetUp() override {
    PersistTest::SetUp();
    StatusRecord status{};
    ctx_facade_ = ZYN_Init(&status, ZYN_TEST_INSTALL_DIR);
    if (ctx_facade_ == nullptr || ZYN_Attach(ctx_facade_, &status) == 2) {
      GTEST_SKIP() << "crypto module not available: " << status.description;
    }
    // A trial wrap of 16 bytes under the test master key decides whether key wrap is usable. Its
    // result is 24 bytes, which fits the 32-byte output.
    uint8_t probe[16] = {}, out[32];
    size_t out_len = sizeof(out);
    if (ZYN_SP800_38F_KW(ctx_facade_, probe, 16, out, &out_len, kMasterKey, 256, 5) != 1) {
      GTEST_SKIP() << "the crypto module has no key wrap yet";
    }
    // The callback supplies the master key on demand and refuses when its argument is null. The
    // fixture pointer serves only as a non-null marker; the key comes from the static member,
    // which a lambda without captures can reach.
    cipher_ = {ctx_facade_, kGuid, 4,
               [](void *arg, uint8_t key[32]) {
                 if (arg == nullptr) return false;
                 memcpy(key, kMasterKey, 32);
                 return true;
               },
               this};
  }
  // The context is null when initialization failed, hence the check. It is released before the
  // base fixture is taken down, the reverse of SetUp.
  void TearDown() override {
    if (ctx_facade_ != nullptr) {
      StatusRecord status{};
      ZYN_Cleanup(ctx_facade_, &status);
    }
    PersistTest::TearDown();
  }

  static inline const uint8_t kMasterKey[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                                17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
  static inline const uint8_t kGuid[16] = {0xa1, 0xa2, 0xa3, 0xa4, 0xb1, 0xb2, 0x41, 0xc2,
                                           0x81, 0xd2, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6};
  FacadeContext *ctx_facade_ = nullptr;
  // Tests change its fields to select a format or withhold the key. Each test has its own fixture
  // object, so such changes do not carry over.
  ProtectedValueCipher cipher_{};
};

TEST_F(ProtectedPersistTest, SensitiveKeyValueIsWrappedAndComesBack) {
  SetState(CKS_RW_USER_FUNCTIONS, true);
  const std::string key(32, '\x5a');
  CK_OBJECT_HANDLE h = Create({Ulong(CKA_CLASS, CKO_SECRET_KEY), Ulong(CKA_KEY_TYPE, CKK_AES), Bool(CKA_TOKEN, true),
                               Bool(CKA_SENSITIVE, true), Bytes(CKA_VALUE, key)});
  std::string body = SaveObjectList(&token_objects_, &cipher_);
  // Key wrap adds 8 bytes to the 32-byte key, and the 40 bytes become 80 hex digits.
  EXPECT_NE(std::string::npos, body.find("<ATTR=CKA_VALUE:80="));  // 40 bytes of key wrap
  std::string hex;
  for (int i = 0; i < 32; ++i) hex += "5a";
  EXPECT_EQ(std::string::npos, body.find(hex));
  EXPECT_NE(std::string::npos, body.find("<ATTR=CKA_SENSITIVE:1=1>"));  // flags stay readable
  LListRoot list;
  ObjectListInit(&list);
  // Must be fatal, because the next line dereferences the list head, which exists only if an
  // object was loaded.
  ASSERT_EQ(1u, ParseTokenObjects(body.data(), body.size(), &list, &cipher_));
  auto *loaded = static_cast<ObjectRecord *>(list.head->item);
  AttributeRecord *value = ObjectFindAttribute(loaded, CKA_VALUE);
  ASSERT_NE(nullptr, value);
  // Building the string from the stored length also checks that unwrapping gives back exactly 32
  // bytes.
  EXPECT_EQ(key, std::string(static_cast<char *>(value->value), value->length));
  EXPECT_NE(h, loaded->handle);  // handles change at every load
  LListDestroy(&list);
}

TEST_F(ProtectedPersistTest, OddLengthsAndTheBlockCipherFormatRoundTrip) {
  SetState(CKS_RW_USER_FUNCTIONS, true);
  // The private values are 7, 8 and 65 bytes long: below, exactly at and just past a multiple of
  // the 8-byte unit of key wrap. Each must come back with its original length, without padding.
  Create({Ulong(CKA_CLASS, CKO_PRIVATE_KEY), Ulong(CKA_KEY_TYPE, CKK_RSA), Bool(CKA_TOKEN, true),
          Bool(CKA_PRIVATE, true), Bytes(CKA_MODULUS, "public modulus"), Bytes(CKA_PRIVATE_EXPONENT, "seven b"),
          Bytes(CKA_PRIME_1, std::string(8, 'p')), Bytes(CKA_PRIME_2, std::string(65, 'q'))});
  // The same stored objects are saved and parsed once per format version, with the same cipher
  // settings for both directions.
  for (uint64_t version : {4u, 3u, 2u}) {
    SCOPED_TRACE(version);
    cipher_.format_version = version;
    std::string body = SaveObjectList(&token_objects_, &cipher_);
    // The modulus stays readable although the object is private: 14 bytes as 28 hex digits.
    // Protection applies to individual attributes here, not to the whole block.
    EXPECT_NE(std::string::npos, body.find("<ATTR=CKA_MODULUS:28=7075626c6963206d6f64756c7573>"));
    EXPECT_EQ(std::string::npos, body.find("736576656e2062"));  // "seven b" never in the clear
    LListRoot list;
    ObjectListInit(&list);
    ASSERT_EQ(1u, ParseTokenObjects(body.data(), body.size(), &list, &cipher_));
    auto *loaded = static_cast<ObjectRecord *>(list.head->item);
    for (auto [type, expect] :
         {std::pair{CKA_PRIVATE_EXPONENT, std::string("seven b")}, std::pair{CKA_PRIME_1, std::string(8, 'p')},
          std::pair{CKA_PRIME_2, std::string(65, 'q')}}) {
      AttributeRecord *a = ObjectFindAttribute(loaded, type);
      ASSERT_NE(nullptr, a);
      EXPECT_EQ(expect, std::string(static_cast<char *>(a->value), a->length)) << type;
    }
    LListDestroy(&list);
  }
}

TEST_F(ProtectedPersistTest, WithoutTheMasterKeyAProtectedObjectIsNotWritten) {
  SetState(CKS_RW_USER_FUNCTIONS, true);
  Create({Ulong(CKA_CLASS, CKO_DATA), Bool(CKA_TOKEN, true), Bool(CKA_PRIVATE, true), Bytes(CKA_LABEL, "p")});
  Create({Ulong(CKA_CLASS, CKO_DATA), Bool(CKA_TOKEN, true), Bytes(CKA_LABEL, "public")});
  // A null argument makes the key callback return false, so the private object cannot be
  // protected. It is left out entirely instead of being written in the clear, and saving goes on
  // with the other object.
  cipher_.arg = nullptr;  // nobody logged in
  uint64_t count = 0;
  std::string body = SaveObjectList(&token_objects_, &cipher_, &count);
  EXPECT_EQ(1u, count);
  // These digits are "public" in hexadecimal, so the one object counted is the one that needs no
  // key.
  EXPECT_NE(std::string::npos, body.find("7075626c6963"));
}

}  // namespace
