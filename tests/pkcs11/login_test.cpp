// PIN rules and the counting of failed logins in the keystore header.
#include "core_fixture.h"
#include "token/login.h"

namespace {

TEST(PinRules, Table) {
  struct Case {
    const char *pin;
    CK_RV expect;
  } cases[] = {
      {"", CKR_PIN_LEN_RANGE},
      {"Abcdefgh1234567", CKR_PIN_LEN_RANGE},  // 15 bytes, whatever the content
      {"Abcdefgh12345678", CKR_OK},
      {"Abcdefgh12345678Ijklmnop90!@#$%^", CKR_OK},              // 32 bytes, the most a PIN may have
      {"Abcdefgh12345678Ijklmnop90!@#$%^&", CKR_PIN_LEN_RANGE},  // 33 bytes
      {"abcdefgh12345678", CKR_PIN_INVALID},                     // no upper-case letter
      {"ABCDEFGH12345678", CKR_PIN_INVALID},                     // no lower-case letter
      {"Abcdefghijklmnop", CKR_PIN_INVALID},                     // neither digit nor other
      {"Abcdefghijklmno#", CKR_OK},                              // another character stands for the digit
      {"Abxdexghx1234x67", CKR_PIN_INVALID},                     // x four times
      {"Abxdexghx1234567", CKR_OK},                              // x three times, never in a row
      {"Abxxxdef12345678", CKR_PIN_INVALID},                     // three in a row
      {"Abxxdefg12345678", CKR_OK},                              // two in a row
      {"Abcdefgh1234566\x36", CKR_PIN_INVALID},                  // three in a row at the very end
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pin);
    EXPECT_EQ(PinQualityCheck(reinterpret_cast<const CK_UTF8CHAR *>(c.pin), strlen(c.pin)), c.expect);
  }
  EXPECT_EQ(PinQualityCheck(nullptr, 16), static_cast<CK_RV>(CKR_ARGUMENTS_BAD));
  const CK_UTF8CHAR high[] = {'A', 'b', 0xe9, 0xe9, 0xe9, 'd', 'e', 'f', '1', '2', '3', '4', '5', '6', '7', '8'};
  EXPECT_EQ(PinQualityCheck(high, sizeof(high)), static_cast<CK_RV>(CKR_PIN_INVALID)) << "bytes taken as unsigned";
}

class LockoutTest : public CoreTest {};

// Each verification that reaches the comparison writes the counter at byte
// 356; above five failures the SO is refused without a comparison.
TEST_F(LockoutTest, SoFailuresAreCountedInTheHeader) {
  const CK_UTF8CHAR so[] = "Abcdefgh12345678";
  const CK_UTF8CHAR wrong[] = "Wrongpin12345678";
  ASSERT_EQ(InitToken(0, so, 16, nullptr), CKR_OK);
  for (uint32_t i = 1; i <= 6; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(KeystoreCheckPin(slot(), CKU_SO, wrong, 16, false), CKR_PIN_INCORRECT);
    EXPECT_EQ(slot().soFailCount, i);
    EXPECT_EQ(ReadFileBytes(Path(".kst"))[356], i);
  }
  EXPECT_EQ(KeystoreCheckPin(slot(), CKU_SO, so, 16, false), CKR_PIN_LOCKED);
  EXPECT_EQ(slot().soLoggedIn, 0);
  EXPECT_EQ(ReadFileBytes(Path(".kst"))[356], 6) << "a refused attempt is not counted";

  // The counter is the file's: set back to five there, one more attempt is allowed.
  std::vector<uint8_t> file = ReadFileBytes(Path(".kst"));
  file[356] = 5;
  WriteFileBytes(Path(".kst"), file);
  EXPECT_EQ(KeystoreCheckPin(slot(), CKU_SO, so, 16, false), CKR_OK) << "five failures still allow one more attempt";
  EXPECT_EQ(slot().soFailCount, 0u);
  EXPECT_EQ(slot().soLoggedIn, 1);
  EXPECT_EQ(ReadFileBytes(Path(".kst"))[356], 0);
  // The counters lie outside the digest: the file still loads.
  slot().soLoggedIn = 0;
  EXPECT_EQ(TokenLoad(slot()), CKR_OK);
}

}  // namespace
