// Complete objects: the attributes a creation requires and the defaults every
// other attribute of the object's template takes.
#include <gtest/gtest.h>

#include <map>

#include "objects/handles.h"
#include "objects/object_defaults.h"
#include "objects/object_text.h"
#include "objects/search.h"
#include "object_fixture.h"

namespace {

// Builds objects from minimal templates and checks that completion fills in the remaining
// attributes of the matching template, or refuses when a required one is missing. Most tests go
// through the fixture's create path and read back through the attribute query, as a client would;
// others complete a bare record or parse keystore text, since those paths must end with the same
// kind of object. Results are compared as raw byte strings, so a boolean is one byte and a
// CK_ULONG is its eight bytes in memory. The tests run as the logged-in user, because keys are
// private by default.
const std::string kTrueByte(1, '\1'), kFalseByte(1, '\0');

// Copies the value's bytes in the machine's own order, which is how the attribute query returns a
// CK_ULONG. On little-endian Linux, UlongBytes(16) is 0x10 followed by seven zero bytes.
std::string UlongBytes(CK_ULONG value) { return std::string(reinterpret_cast<const char *>(&value), sizeof(value)); }

class DefaultsTest : public TokenFixture {
 protected:
  // The base SetUp must run first: it initialises the lists and ends by setting the public state,
  // so a login set before it would be lost again.
  void SetUp() override {
    TokenFixture::SetUp();
    // Secret and private keys default to CKA_PRIVATE TRUE, and creating a private object without
    // the user fails with CKR_USER_NOT_LOGGED_IN.
    SetState(CKS_RW_USER_FUNCTIONS, true);
  }

  // Reads one attribute through C_GetAttributeValue's path; "<invalid>" when
  // the object does not carry it.
  std::string Read(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type) {
    // Much larger than the expected values, which are at most eight bytes. A buffer too small
    // would also give a code other than CKR_OK, and so be mistaken for an absent attribute.
    char buf[600];
    CK_ATTRIBUTE get = {type, buf, sizeof(buf)};
    if (ObjectGetAttributes(&ctx_, h, &get, 1) != CKR_OK) return "<invalid>";
    // The query has replaced ulValueLen with the real length. Passing it keeps zero bytes such as
    // kFalseByte, and lets an attribute that is present but empty give "" and not "<invalid>".
    return std::string(buf, get.ulValueLen);
  }
};

// Each case supplies little more than the required attributes, then names the bytes expected for
// the rest. The object's class and key type decide both which attributes exist and what their
// defaults are: CKA_PRIVATE comes out TRUE for the AES key but FALSE for the RSA public key.
TEST_F(DefaultsTest, CreatedObjectsReadBackEveryDefault) {
  // The leading zero byte must not count. The next byte, 0xc1, has its top bit set, so the number
  // has 1 + 255 = 256 significant bytes, or 2048 bits, the expected CKA_MODULUS_BITS.
  std::string modulus = std::string(1, '\0') + std::string(1, '\xc1') + std::string(255, '\x11');  // 2048 bits
  // 0x80 has its top bit set, so no leading bits are lost: 128 * 8 = 1024.
  std::string prime(128, '\x80');                                                                  // 1024 bits
  struct Case {
    const char *what;
    std::vector<CK_ATTRIBUTE> templ;
    // The value "<invalid>" means the object must not carry the attribute at all, as with CKA_SIGN
    // on a public key.
    std::map<CK_ATTRIBUTE_TYPE, std::string> expect;
  };
  // Some expectations are derived from the given values, not fixed: sixteen key bytes give
  // CKA_VALUE_LEN 16. Imported keys also show their origin: CKA_LOCAL, CKA_ALWAYS_SENSITIVE and
  // CKA_NEVER_EXTRACTABLE are FALSE, and the generation mechanism is unavailable, in contrast to
  // the generated key in GeneratedKeysCarryTheirOrigin.
  Case cases[] = {
      {"AES key as a Java client imports it",
       {Ulong(CKA_CLASS, CKO_SECRET_KEY), Ulong(CKA_KEY_TYPE, CKK_AES), Bytes(CKA_VALUE, std::string(16, 'k'))},
       {{CKA_TOKEN, kFalseByte},
        {CKA_PRIVATE, kTrueByte},
        {CKA_MODIFIABLE, kTrueByte},
        {CKA_LABEL, ""},
        {CKA_ID, ""},
        {CKA_START_DATE, ""},
        {CKA_END_DATE, ""},
        {CKA_SENSITIVE, kFalseByte},
        {CKA_EXTRACTABLE, kTrueByte},
        {CKA_LOCAL, kFalseByte},
        {CKA_DERIVE, kFalseByte},
        {CKA_ENCRYPT, kTrueByte},
        {CKA_DECRYPT, kTrueByte},
        {CKA_SIGN, kTrueByte},
        {CKA_VERIFY, kTrueByte},
        {CKA_WRAP, kTrueByte},
        {CKA_UNWRAP, kTrueByte},
        {CKA_ALWAYS_SENSITIVE, kFalseByte},
        {CKA_NEVER_EXTRACTABLE, kFalseByte},
        {CKA_WRAP_WITH_TRUSTED, kFalseByte},
        {CKA_TRUSTED, kFalseByte},
        {CKA_KEY_GEN_MECHANISM, UlongBytes(CK_UNAVAILABLE_INFORMATION)},
        {CKA_VALUE_LEN, UlongBytes(16)},
        {CKA_CHECK_VALUE, "<invalid>"}}},
      {"given values are kept",
       {Ulong(CKA_CLASS, CKO_SECRET_KEY), Ulong(CKA_KEY_TYPE, CKK_GENERIC_SECRET), Bool(CKA_PRIVATE, false),
        Bool(CKA_ENCRYPT, false), Bytes(CKA_LABEL, "mine"), Bytes(CKA_VALUE, "abc"), Ulong(CKA_VALUE_LEN, 3)},
       {{CKA_PRIVATE, kFalseByte},
        {CKA_ENCRYPT, kFalseByte},
        {CKA_LABEL, "mine"},
        {CKA_VALUE_LEN, UlongBytes(3)},
        {CKA_DECRYPT, kTrueByte}}},
      {"RSA public key",
       {Ulong(CKA_CLASS, CKO_PUBLIC_KEY), Ulong(CKA_KEY_TYPE, CKK_RSA), Bytes(CKA_MODULUS, modulus),
        Bytes(CKA_PUBLIC_EXPONENT, "\x01\x00\x01")},
       {{CKA_MODULUS_BITS, UlongBytes(2048)},
        {CKA_PRIVATE, kFalseByte},
        {CKA_ENCRYPT, kTrueByte},
        {CKA_VERIFY, kTrueByte},
        {CKA_VERIFY_RECOVER, kTrueByte},
        {CKA_WRAP, kTrueByte},
        {CKA_DERIVE, kFalseByte},
        {CKA_SUBJECT, ""},
        {CKA_TRUSTED, kFalseByte},
        {CKA_SIGN, "<invalid>"}}},
      {"EC private key",
       {Ulong(CKA_CLASS, CKO_PRIVATE_KEY), Ulong(CKA_KEY_TYPE, CKK_EC), Bytes(CKA_EC_PARAMS, "\x06\x01\x01"),
        Bytes(CKA_VALUE, "d")},
       {{CKA_PRIVATE, kTrueByte},
        {CKA_SENSITIVE, kFalseByte},
        {CKA_EXTRACTABLE, kTrueByte},
        {CKA_SIGN, kTrueByte},
        {CKA_SIGN_RECOVER, kTrueByte},
        {CKA_DECRYPT, kTrueByte},
        {CKA_UNWRAP, kTrueByte},
        {CKA_ALWAYS_AUTHENTICATE, kFalseByte},
        {CKA_ALWAYS_SENSITIVE, kFalseByte},
        {CKA_NEVER_EXTRACTABLE, kFalseByte},
        {CKA_ENCRYPT, "<invalid>"}}},
      {"DSA domain parameters",
       {Ulong(CKA_CLASS, CKO_DOMAIN_PARAMETERS), Ulong(CKA_KEY_TYPE, CKK_DSA), Bytes(CKA_PRIME, prime),
        Bytes(CKA_SUBPRIME, std::string(20, '\x7f')), Bytes(CKA_BASE, "\x02")},
       {{CKA_PRIME_BITS, UlongBytes(1024)}, {CKA_LOCAL, kFalseByte}, {CKA_PRIVATE, kFalseByte}}},
      {"X.509 certificate",
       {Ulong(CKA_CLASS, CKO_CERTIFICATE), Ulong(CKA_CERTIFICATE_TYPE, CKC_X_509), Bytes(CKA_SUBJECT, "s"),
        Bytes(CKA_VALUE, "v")},
       {{CKA_TRUSTED, kFalseByte},
        {CKA_CERTIFICATE_CATEGORY, UlongBytes(0)},
        {CKA_ID, ""},
        {CKA_ISSUER, ""},
        {CKA_SERIAL_NUMBER, ""},
        {CKA_PRIVATE, kFalseByte},
        {CKA_MODIFIABLE, kTrueByte}}},
      {"data object",
       {Ulong(CKA_CLASS, CKO_DATA)},
       {{CKA_TOKEN, kFalseByte},
        {CKA_PRIVATE, kFalseByte},
        {CKA_MODIFIABLE, kTrueByte},
        {CKA_LABEL, ""},
        {CKA_APPLICATION, ""},
        {CKA_OBJECT_ID, ""},
        {CKA_VALUE, ""}}},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.what);
    CK_OBJECT_HANDLE h = Create(c.templ);
    // Create returns 0 when creation fails. Stopping here avoids a mismatch report for every
    // expected attribute of an object that does not exist.
    ASSERT_NE(0u, h);
    for (const auto &[type, value] : c.expect) EXPECT_EQ(value, Read(h, type)) << "attribute 0x" << std::hex << type;
  }
}

// Defaults must be stored where a search can see them, not only made up when an attribute is read:
// the searches here ask for attributes that neither template gave.
TEST_F(DefaultsTest, SearchesMatchTheDefaults) {
  CK_OBJECT_HANDLE key =
      Create({Ulong(CKA_CLASS, CKO_SECRET_KEY), Ulong(CKA_KEY_TYPE, CKK_AES), Bytes(CKA_VALUE, std::string(32, 'k'))});
  CK_OBJECT_HANDLE data = Create({Ulong(CKA_CLASS, CKO_DATA)});
  struct Case {
    std::vector<CK_ATTRIBUTE> templ;
    // Compared in order, so the key must come before the data object that was created after it.
    std::vector<CK_OBJECT_HANDLE> found;
  };
  // CKA_VALUE_LEN 32 is derived from the 32 value bytes. CKA_PRIVATE FALSE finds the data object
  // only, as the secret key is private by default. The last search finds nothing: the key has
  // CKA_LOCAL FALSE and a data object has no such attribute.
  Case cases[] = {
      {{Bool(CKA_TOKEN, false), Bool(CKA_ENCRYPT, true)}, {key}},
      {{Ulong(CKA_VALUE_LEN, 32), Bool(CKA_SENSITIVE, false)}, {key}},
      {{Bool(CKA_MODIFIABLE, true)}, {key, data}},
      {{Bool(CKA_PRIVATE, false)}, {data}},
      {{Bool(CKA_LOCAL, true)}, {}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    SearchState search{};
    ASSERT_EQ(CKR_OK, SearchInit(&search, cases[i].templ.data(), cases[i].templ.size()));
    // Room for more than the two existing objects, so one SearchNext call returns the whole
    // result.
    CK_OBJECT_HANDLE out[4];
    CK_ULONG n = 0;
    EXPECT_EQ(CKR_OK, SearchNext(&search, &ctx_, out, 4, &n));
    EXPECT_EQ(cases[i].found, std::vector<CK_OBJECT_HANDLE>(out, out + n));
    SearchRelease(&search);
  }
}

// A template that lacks a required attribute must fail without side effects: no handle given out,
// none left registered and no object in either list. A required attribute with an empty value
// counts as missing, as the second case shows.
TEST_F(DefaultsTest, MissingRequiredAttributesLeaveNothing) {
  std::string n(64, '\x55');
  struct Case {
    const char *what;
    std::vector<CK_ATTRIBUTE> templ;
  };
  Case cases[] = {
      {"AES key without its value", {Ulong(CKA_CLASS, CKO_SECRET_KEY), Ulong(CKA_KEY_TYPE, CKK_AES)}},
      {"AES key with an empty value",
       {Ulong(CKA_CLASS, CKO_SECRET_KEY), Ulong(CKA_KEY_TYPE, CKK_AES), {CKA_VALUE, nullptr, 0}}},
      {"DES3 key without its value", {Ulong(CKA_CLASS, CKO_SECRET_KEY), Ulong(CKA_KEY_TYPE, CKK_DES3)}},
      {"RSA public key without its modulus",
       {Ulong(CKA_CLASS, CKO_PUBLIC_KEY), Ulong(CKA_KEY_TYPE, CKK_RSA), Bytes(CKA_PUBLIC_EXPONENT, "\3")}},
      {"RSA public key without its exponent",
       {Ulong(CKA_CLASS, CKO_PUBLIC_KEY), Ulong(CKA_KEY_TYPE, CKK_RSA), Bytes(CKA_MODULUS, n)}},
      {"RSA private key without its private exponent",
       {Ulong(CKA_CLASS, CKO_PRIVATE_KEY), Ulong(CKA_KEY_TYPE, CKK_RSA), Bytes(CKA_MODULUS, n)}},
      {"EC public key without its point",
       {Ulong(CKA_CLASS, CKO_PUBLIC_KEY), Ulong(CKA_KEY_TYPE, CKK_EC), Bytes(CKA_EC_PARAMS, "p")}},
      {"EC private key without its parameters",
       {Ulong(CKA_CLASS, CKO_PRIVATE_KEY), Ulong(CKA_KEY_TYPE, CKK_EC), Bytes(CKA_VALUE, "d")}},
      {"DSA public key without its base",
       {Ulong(CKA_CLASS, CKO_PUBLIC_KEY), Ulong(CKA_KEY_TYPE, CKK_DSA), Bytes(CKA_PRIME, n), Bytes(CKA_SUBPRIME, "q"),
        Bytes(CKA_VALUE, "y")}},
      {"DH domain parameters without the base",
       {Ulong(CKA_CLASS, CKO_DOMAIN_PARAMETERS), Ulong(CKA_KEY_TYPE, CKK_DH), Bytes(CKA_PRIME, n)}},
      {"certificate without its type",
       {Ulong(CKA_CLASS, CKO_CERTIFICATE), Bytes(CKA_SUBJECT, "s"), Bytes(CKA_VALUE, "v")}},
      {"X.509 certificate without its subject",
       {Ulong(CKA_CLASS, CKO_CERTIFICATE), Ulong(CKA_CERTIFICATE_TYPE, CKC_X_509), Bytes(CKA_VALUE, "v")}},
      {"attribute certificate without its value",
       {Ulong(CKA_CLASS, CKO_CERTIFICATE), Ulong(CKA_CERTIFICATE_TYPE, CKC_X_509_ATTR_CERT), Bytes(CKA_OWNER, "o")}},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Starts nonzero so that the check for 0 below proves the failed call cleared it.
    CK_OBJECT_HANDLE h = 5;
    // Compared with the count before the call, so handles registered elsewhere do not matter.
    size_t before = ObjectHandles().Size();
    EXPECT_EQ(CKR_TEMPLATE_INCOMPLETE, ObjectCreate(&ctx_, c.templ.data(), c.templ.size(), &h));
    EXPECT_EQ(0u, h);
    EXPECT_EQ(before, ObjectHandles().Size());
  }
  EXPECT_EQ(0u, LListCount(&session_objects_) + LListCount(&token_objects_));
}

// Completes a bare record as key generation does. With the generated origin, the history
// attributes follow from the key's present state: CKA_SENSITIVE TRUE gives CKA_ALWAYS_SENSITIVE
// TRUE, and CKA_EXTRACTABLE FALSE gives CKA_NEVER_EXTRACTABLE TRUE.
TEST_F(DefaultsTest, GeneratedKeysCarryTheirOrigin) {
  ObjectRecord *key = ObjectNew();
  CK_ULONG cls = CKO_SECRET_KEY, type = CKK_AES;
  SetObjectAttribute(key, CKA_CLASS, &cls, 8);
  SetObjectAttribute(key, CKA_KEY_TYPE, &type, 8);
  SetObjectAttribute(key, CKA_SENSITIVE, &kTrue, 1);
  SetObjectAttribute(key, CKA_EXTRACTABLE, &kFalse, 1);
  // The origin does not excuse a missing key value. The same record is completed again below, so a
  // refused completion must leave it usable.
  EXPECT_EQ(CKR_TEMPLATE_INCOMPLETE, CompleteObject(key, ObjectOrigin::kGenerated, CKM_AES_KEY_GEN));
  SetObjectAttribute(key, CKA_VALUE, "0123456789abcdef", 16);
  ASSERT_EQ(CKR_OK, CompleteObject(key, ObjectOrigin::kGenerated, CKM_AES_KEY_GEN));
  CK_BBOOL local = 0, always = 0, never = 0;
  CK_ULONG mechanism = 0;
  EXPECT_TRUE(ObjectGetBool(key, CKA_LOCAL, &local) && local == CK_TRUE);
  EXPECT_TRUE(ObjectGetBool(key, CKA_ALWAYS_SENSITIVE, &always) && always == CK_TRUE);
  EXPECT_TRUE(ObjectGetBool(key, CKA_NEVER_EXTRACTABLE, &never) && never == CK_TRUE);
  EXPECT_TRUE(ObjectGetUlong(key, CKA_KEY_GEN_MECHANISM, &mechanism));
  EXPECT_EQ(CKM_AES_KEY_GEN, mechanism);
  // The record was never put in a list, so TearDown would not release it.
  ObjectRelease(key);
}

TEST_F(DefaultsTest, KeystoreObjectsSavedWithoutDefaultsLoadWithThem) {
  // A public secret key and a data object as an earlier version saved them.
  const std::string body =
      "<OBJ attrs=0005>\n<ATTR=CKA_CLASS:14=CKO_SECRET_KEY>\n<ATTR=CKA_KEY_TYPE:7=CKK_AES>\n"
      "<ATTR=CKA_TOKEN:1=1>\n<ATTR=CKA_PRIVATE:1=0>\n<ATTR=CKA_VALUE:32=00112233445566778899aabbccddeeff>\n</OBJ>\n"
      "<OBJ attrs=0001>\n<ATTR=CKA_CLASS:8=CKO_DATA>\n</OBJ>\n";
  // In the text, the number after the colon is the length of what follows the equals sign:
  // CKO_SECRET_KEY has 14 characters. The key value is 32 hex digits, hence 16 bytes, the
  // CKA_VALUE_LEN searched for below.
  ASSERT_EQ(2u, ParseTokenObjects(body.data(), body.size(), &token_objects_, nullptr));
  std::vector<CK_ATTRIBUTE> key_search = {Bool(CKA_TOKEN, true), Ulong(CKA_VALUE_LEN, 16), Bool(CKA_ENCRYPT, true),
                                          Bool(CKA_SENSITIVE, false), Bool(CKA_EXTRACTABLE, true)};
  // The saved data object has a class and nothing else, so these three matches come from loading.
  // CKA_TOKEN must be TRUE here, although a data object created without it gets FALSE.
  std::vector<CK_ATTRIBUTE> data_search = {Bool(CKA_TOKEN, true), Bool(CKA_PRIVATE, false), Bool(CKA_MODIFIABLE, true)};
  // The list keeps the order of the text: the key is the head and the data object follows.
  auto *key = static_cast<ObjectRecord *>(token_objects_.head->item);
  auto *data = static_cast<ObjectRecord *>(token_objects_.head->next->item);
  EXPECT_TRUE(ObjectMatches(key, key_search.data(), key_search.size()));
  EXPECT_TRUE(ObjectMatches(data, data_search.data(), data_search.size()));
  EXPECT_EQ("", Read(data->handle, CKA_LABEL));
}

}  // namespace
