// Lifecycle entries of both module generations, and the filled tables.
#include <cstring>

#include "module_fixture.h"
#include "zyn_module_abi.h"

namespace {

using zyn::abi::kValueAttached;
using zyn::abi::kValueEntryCount;
using zyn::abi::kValueFipsMode;
using zyn::abi::kValueGeneration;
using zyn::abi::kValueSelfTest;
using zyn::abi::kValueVersionMajor;
using zyn::abi::kValueVersionMinor;

class Lifecycle : public BothModules {};

TEST_P(Lifecycle, FipsModeIsRecordedAndReadBack) {
  char text[8] = {};
  ASSERT_EQ(ZYN_GetValue(zyn(), zyn_.status(), ZYN_FIPS_APPROVED_MODE, text, sizeof(text)), 0);
  // The starting mode depends on the generation: the legacy module begins with it on, the new one
  // with it off.
  EXPECT_STREQ(text, GetParam() == Generation::kLegacy ? "on" : "off");
  // Input is accepted in any case and read back in lower case. The list ends with "On", and the
  // check after the refused text relies on that being the mode left in place.
  for (const char *mode : {"ON", "off", "On"}) {
    ASSERT_EQ(ZYN_SetValue(zyn(), zyn_.status(), ZYN_FIPS_APPROVED_MODE, mode), 0) << mode;
    ASSERT_EQ(ZYN_GetValue(zyn(), zyn_.status(), ZYN_FIPS_APPROVED_MODE, text, sizeof(text)), 0);
    EXPECT_STREQ(text, strcasecmp(mode, "on") == 0 ? "on" : "off");
    int32_t flag = -1;
    // The same mode read as a number, so the text and integer forms can't drift apart.
    ASSERT_EQ(ZYN_GetValue(zyn(), zyn_.status(), kValueFipsMode, &flag, sizeof(flag)), 0);
    EXPECT_EQ(flag, strcasecmp(mode, "on") == 0 ? 1 : 0);
  }
  // Any other text is refused and leaves the mode alone.
  EXPECT_EQ(ZYN_SetValue(zyn(), zyn_.status(), ZYN_FIPS_APPROVED_MODE, "maybe"), 2);
  EXPECT_EQ(ZYN_GetValue(zyn(), zyn_.status(), ZYN_FIPS_APPROVED_MODE, text, sizeof(text)), 0);
  EXPECT_STREQ(text, "on");
}

// The token reads the version as a number: first field, then hundredths.
double VersionNumber(const char *text) {
  double value = 0;
  double weight = 1;
  // Each field weighs a hundredth of the one before: "1.9.2" gives 1 + 0.09 + 0.0002 = 1.0902, and
  // "1.10" ranks above "1.9". strtol stops at the dot; the loop ends after the last field or at a
  // trailing dot.
  for (const char *p = text; *p != '\0';) {
    value += weight * strtol(p, nullptr, 10);
    weight /= 100;
    p = strchr(p, '.');
    if (p == nullptr) break;
    ++p;
  }
  return value;
}

TEST_P(Lifecycle, VersionSelectsCurrentTablesAndTruncates) {
  char text[256] = {};
  ASSERT_EQ(ZYN_GetValue(zyn(), zyn_.status(), ZYN_VALUE_VERSION, text, sizeof(text)), 0);
  EXPECT_EQ(zyn_.status()->major, 0);
  EXPECT_GE(VersionNumber(text), 1.09) << text;
  char small[3] = {'x', 'x', 'x'};
  // The result 1 reports a cut text. Three bytes hold the first 2 characters and the terminator.
  EXPECT_EQ(ZYN_GetValue(zyn(), zyn_.status(), ZYN_VALUE_VERSION, small, sizeof(small)), 1);
  EXPECT_EQ(strlen(small), 2u);
  EXPECT_EQ(strncmp(small, text, 2), 0);
}

TEST_P(Lifecycle, InstallDirectoryIsTheLibrarysOwnAndSettable) {
  char expected[4096] = {};
  ASSERT_GT(pylzyns_path(expected, sizeof(expected)), 0);
  char dir[4096] = {};
  ASSERT_EQ(ZYN_GetValue(zyn(), zyn_.status(), ZYN_VALUE_INSTALL_DIR, dir, sizeof(dir)), 0);
  // Until it is set, the directory is the one pylzyns_path reports.
  EXPECT_STREQ(dir, expected);
  ASSERT_EQ(ZYN_SetValue(zyn(), zyn_.status(), ZYN_VALUE_INSTALL_DIR, "/opt/elsewhere"), 0);
  ASSERT_EQ(ZYN_GetValue(zyn(), zyn_.status(), ZYN_VALUE_INSTALL_DIR, dir, sizeof(dir)), 0);
  EXPECT_STREQ(dir, "/opt/elsewhere");
  std::string too_long(5000, 'x');
  // Text that is too long is refused as a whole with 2, not shortened as a read is.
  EXPECT_EQ(ZYN_SetValue(zyn(), zyn_.status(), ZYN_VALUE_INSTALL_DIR, too_long.c_str()), 2);
  EXPECT_EQ(ZYN_SetValue(zyn(), zyn_.status(), 77, "x"), 2);
}

TEST_P(Lifecycle, IntegerValues) {
  int32_t value = 0;
  const zyn::abi::Generation &generation =
      GetParam() == Generation::kNew ? zyn::abi::kNewGeneration : zyn::abi::kLegacyGeneration;
  ASSERT_EQ(ZYN_GetValue(zyn(), zyn_.status(), kValueGeneration, &value, sizeof(value)), 0);
  EXPECT_EQ(value, GetParam() == Generation::kNew ? 85 : 84);
  ASSERT_EQ(ZYN_GetValue(zyn(), zyn_.status(), kValueEntryCount, &value, sizeof(value)), 0);
  // The count comes from the generation's own table, so the test needs no change when entries are
  // added.
  EXPECT_EQ(value, generation.EntryCount());
  ASSERT_EQ(ZYN_GetValue(zyn(), zyn_.status(), kValueAttached, &value, sizeof(value)), 0);
  EXPECT_EQ(value, 1);
  // Only that these can be read is checked, as their values depend on the library and on earlier
  // calls.
  for (int id : {kValueSelfTest, kValueVersionMajor, kValueVersionMinor}) {
    EXPECT_EQ(ZYN_GetValue(zyn(), zyn_.status(), id, &value, sizeof(value)), 0) << id;
  }
  char two[2];
  // An int32_t needs 4 bytes. A buffer that is too small gives -2, while an unknown id or a null
  // buffer gives 2.
  EXPECT_EQ(ZYN_GetValue(zyn(), zyn_.status(), kValueVersionMajor, two, sizeof(two)), -2);
  EXPECT_EQ(ZYN_GetValue(zyn(), zyn_.status(), 9999, &value, sizeof(value)), 2);
  EXPECT_EQ(ZYN_GetValue(zyn(), zyn_.status(), kValueVersionMajor, nullptr, 4), 2);
}

TEST_P(Lifecycle, SelfTestPassesAndStatusIsOk) {
  EXPECT_EQ(ZYN_SelfTest(zyn(), zyn_.status()), 1);
  EXPECT_EQ(zyn_.status()->major, 0);
  int32_t result = 0;
  // The outcome is also kept in the module, so it can be read later without running the test
  // again.
  ASSERT_EQ(ZYN_GetValue(zyn(), zyn_.status(), kValueSelfTest, &result, sizeof(result)), 0);
  EXPECT_EQ(result, 1);
  // A separate record, so that what is checked was filled in by this call and not left in the
  // fixture's own.
  StatusRecord status{};
  EXPECT_EQ(ZYN_GetStatus(zyn(), &status), 0);
  EXPECT_EQ(status.major, 0);
  EXPECT_STREQ(status.description, "OK");
  EXPECT_EQ(status.mode, GetParam() == Generation::kLegacy ? 1 : 0);
}

TEST_P(Lifecycle, RandomSeedFillsTheBuffer) {
  unsigned char a[64] = {};
  unsigned char b[64] = {};
  StatusRecord status{};
  ZYN_GenerateRandomSeed(zyn(), &status, sizeof(a), a);
  EXPECT_EQ(status.major, 0);
  ZYN_GenerateRandomSeed(zyn(), &status, sizeof(b), b);
  // Both buffers start as zeros, so they would also be equal if neither call wrote anything. A
  // chance match of 64 random bytes can be ignored.
  EXPECT_NE(memcmp(a, b, sizeof(a)), 0);
  ZYN_GenerateRandomSeed(zyn(), &status, -1, a);
  // A negative length is reported through the status record, as the call's return value isn't
  // used.
  EXPECT_EQ(status.major, 2);
}

TEST_P(Lifecycle, NewModuleOnlyEntriesOnTheLegacyModule) {
  // Entries the legacy table lacks never reach the legacy module.
  unsigned char out[32];
  // The null context keeps the two cases apart: the facade answers -3 for an entry the table
  // lacks, while the new module itself rejects the missing context.
  int keygen = ZYN_EVP_PKEY_keygen_init(zyn(), nullptr);
  int pbkdf2 = ZYN_PKCS5_PBKDF2_HMAC(zyn(), "p", 1, reinterpret_cast<const unsigned char *>("s"), 1, 1,
                                     ZYN_EVP_get_digestbyname(zyn(), "SHA256"), 32, out);
  const unsigned char raw[32] = {};
  // An Ed25519 public key is 32 bytes long, which is why raw has that size.
  EVP_PKEY *pkey = ZYN_EVP_PKEY_new_raw_public_key(zyn(), 1087 /* Ed25519 */, nullptr, raw, sizeof(raw));
  if (GetParam() == Generation::kLegacy) {
    EXPECT_EQ(keygen, -3);
    EXPECT_EQ(pbkdf2, -3);
    EXPECT_EQ(pkey, nullptr);
  } else {
    EXPECT_LE(keygen, 0);  // reached the module: no context to initialise
    EXPECT_EQ(pbkdf2, 1);
    EXPECT_NE(pkey, nullptr);
    ZYN_EVP_PKEY_free(zyn(), pkey);
  }
}

INSTANTIATE_TEST_SUITE_P(Modules, Lifecycle, testing::Values(Generation::kNew, Generation::kLegacy), GenerationName);

}  // namespace
