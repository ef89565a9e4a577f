// PIN calls through the function list: lock-out flags that match the login's
// answer, a refused C_InitToken that changes nothing, and PIN lengths bounded
// at every call that takes a PIN.
#include <memory>

#include "token_fixture.h"

namespace {

class PinTest : public InitializedTokenTest {
 protected:
  std::string Label(CK_SLOT_ID slot) {
    CK_TOKEN_INFO info;
    EXPECT_EQ(CKR_OK, f_->C_GetTokenInfo(slot, &info));
    return std::string(reinterpret_cast<const char *>(info.label), 32);
  }
};

TEST_F(PinTest, LockOutFlagsMatchTheLoginAnswer) {
  struct Role {
    CK_USER_TYPE type;
    const CK_UTF8CHAR *pin;
    CK_FLAGS count_low, final_try, locked;
  } roles[] = {
      {CKU_USER, kUserPin, CKF_USER_PIN_COUNT_LOW, CKF_USER_PIN_FINAL_TRY, CKF_USER_PIN_LOCKED},
      {CKU_SO, kSoPin, CKF_SO_PIN_COUNT_LOW, CKF_SO_PIN_FINAL_TRY, CKF_SO_PIN_LOCKED},
  };
  // One attempt left is one attempt: the right PIN still logs in.
  InitTokenWithUser(0);
  CK_SESSION_HANDLE first = Open(0, false);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(CKR_PIN_INCORRECT, f_->C_Login(first, CKU_USER, Pin(kWrongPin), kPinLen));
  EXPECT_NE(0u, TokenFlags(0) & CKF_USER_PIN_FINAL_TRY);
  CK(f_->C_Login(first, CKU_USER, Pin(kUserPin), kPinLen));
  EXPECT_EQ(0u, TokenFlags(0) & (CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_COUNT_LOW));
  CK(f_->C_CloseSession(first));
  for (const Role &role : roles) {
    SCOPED_TRACE(role.type);
    InitTokenWithUser(0);
    CK_SESSION_HANDLE h = Open(0, false);
    for (int attempt = 1; attempt <= 7; ++attempt) {
      SCOPED_TRACE(attempt);
      const int failures = attempt < 6 ? attempt : 6;  // the seventh is refused uncounted
      EXPECT_EQ(attempt <= 6 ? CKR_PIN_INCORRECT : CKR_PIN_LOCKED, f_->C_Login(h, role.type, Pin(kWrongPin), kPinLen));
      CK_FLAGS flags = TokenFlags(0);
      EXPECT_TRUE((flags & role.count_low) != 0);
      EXPECT_EQ(failures == 5, (flags & role.final_try) != 0);
      EXPECT_EQ(failures == 6, (flags & role.locked) != 0);
    }
    EXPECT_EQ(CKR_PIN_LOCKED, f_->C_Login(h, role.type, Pin(role.pin), kPinLen));
    CK(f_->C_CloseSession(h));
  }
}

TEST_F(PinTest, RefusedInitTokenChangesNothing) {
  InitTokenWithUser(0, "kept label");
  const std::string kept = Label(0);
  CK_UTF8CHAR label[32];
  memset(label, ' ', 32);
  memcpy(label, "new label", 9);
  EXPECT_EQ(CKR_PIN_INCORRECT, f_->C_InitToken(0, Pin(kWrongPin), kPinLen, label));
  EXPECT_EQ(CKR_PIN_LEN_RANGE, f_->C_InitToken(0, Pin(kSoPin), 15, label));
  EXPECT_EQ(CKR_PIN_INVALID,
            f_->C_InitToken(0, reinterpret_cast<CK_UTF8CHAR *>(const_cast<char *>("aaaaaaaaaaaaaaaa")), 16, label));
  CK_SESSION_HANDLE h = Open(0, false);
  EXPECT_EQ(CKR_SESSION_EXISTS, f_->C_InitToken(0, Pin(kSoPin), kPinLen, label));
  EXPECT_EQ(kept, Label(0));
  // The keystore was not touched: the user still logs in.
  CK(f_->C_Login(h, CKU_USER, Pin(kUserPin), kPinLen));
  CK(f_->C_CloseSession(h));
  CK(f_->C_InitToken(0, Pin(kSoPin), kPinLen, label));
  EXPECT_EQ(0, Label(0).compare(0, 9, "new label"));
}

// A sound PIN of length bytes (at most 33), in a buffer of exactly that
// length so that a read beyond it shows; shift gives PINs of other content.
std::unique_ptr<CK_UTF8CHAR[]> MakePin(size_t length, size_t shift) {
  static const std::string kChars = "Abcdefgh12345678Ijklmnop90!@#$%^&";
  std::unique_ptr<CK_UTF8CHAR[]> pin(new CK_UTF8CHAR[length]);
  for (size_t i = 0; i < length; ++i) pin[i] = static_cast<CK_UTF8CHAR>(kChars[(i + shift) % kChars.size()]);
  return pin;
}

TEST_F(PinTest, PinLengthsAreBoundedAtEveryCall) {
  // PINs of 31 and 32 bytes serve every call: slot 0 takes the 31-byte ones,
  // slot 1 the 32-byte ones.
  for (CK_SLOT_ID slot : {0, 1}) {
    const CK_ULONG len = 31 + slot;
    SCOPED_TRACE(len);
    auto so = MakePin(len, 0), user = MakePin(len, 1), next = MakePin(len, 2);
    CK(f_->C_InitToken(slot, so.get(), len, nullptr));
    CK_SESSION_HANDLE h = Open(slot, true);
    CK(f_->C_Login(h, CKU_SO, so.get(), len));
    CK(f_->C_InitPIN(h, user.get(), len));
    CK(f_->C_Logout(h));
    CK(f_->C_Login(h, CKU_USER, user.get(), len));
    CK(f_->C_SetPIN(h, user.get(), len, next.get(), len));
    CK(f_->C_Logout(h));
    CK(f_->C_Login(h, CKU_USER, next.get(), len));
    CK(f_->C_CloseSession(h));
  }
  // Longer PINs are refused at every call, in either place, and change nothing.
  auto so = MakePin(32, 0), user = MakePin(32, 2);
  for (CK_ULONG len : {33ul, 4096ul}) {
    SCOPED_TRACE(len);
    std::unique_ptr<CK_UTF8CHAR[]> pin(new CK_UTF8CHAR[len]);
    for (CK_ULONG i = 0; i < len; ++i) pin[i] = i < 32 ? so[i] : 'z';
    EXPECT_EQ(CKR_PIN_LEN_RANGE, f_->C_InitToken(1, pin.get(), len, nullptr));
    CK_SESSION_HANDLE h = Open(1, true);
    // The first 32 bytes are the SO PIN: a PIN is never cut.
    EXPECT_EQ(CKR_PIN_LEN_RANGE, f_->C_Login(h, CKU_SO, pin.get(), len));
    EXPECT_EQ(CKR_PIN_LEN_RANGE, f_->C_Login(h, CKU_USER, pin.get(), len));
    CK(f_->C_Login(h, CKU_SO, so.get(), 32));
    EXPECT_EQ(CKR_PIN_LEN_RANGE, f_->C_InitPIN(h, pin.get(), len));
    EXPECT_EQ(CKR_PIN_LEN_RANGE, f_->C_SetPIN(h, pin.get(), len, Pin(kNewUserPin), kPinLen));
    EXPECT_EQ(CKR_PIN_LEN_RANGE, f_->C_SetPIN(h, so.get(), 32, pin.get(), len));
    CK(f_->C_Logout(h));
    CK(f_->C_Login(h, CKU_USER, user.get(), 32));
    CK(f_->C_CloseSession(h));
  }
}

}  // namespace
