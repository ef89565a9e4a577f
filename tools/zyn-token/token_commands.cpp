// zyn-token slots, init, init-pin and change-pin.
#include <stdio.h>
#include <string.h>

#include <string>

#include "commands.h"
#include "pins.h"

namespace {

// Lists the token slots, creates a token and sets or changes its PINs, all through the library's
// PKCS#11 function list. Each command opens its own Token. The three that change a token gather
// their options and PINs first, so bad input there stops them before the library is loaded.
// PKCS#11 errors become a Failure through Check, except that the slot listing prints a token error
// and goes on. The PIN commands then run in a fixed order: open session, log in, change, log out.
struct FlagName {
  CK_FLAGS flag;
  const char *name;
};
constexpr FlagName kSlotFlags[] = {
    {CKF_TOKEN_PRESENT, "token-present"}, {CKF_REMOVABLE_DEVICE, "removable"}, {CKF_HW_SLOT, "hardware"}};
// Table order is print order: flags 0x5 (CKF_RNG and CKF_LOGIN_REQUIRED) print as "rng
// login-required".
constexpr FlagName kTokenFlags[] = {
    {CKF_RNG, "rng"},
    {CKF_WRITE_PROTECTED, "write-protected"},
    {CKF_LOGIN_REQUIRED, "login-required"},
    {CKF_USER_PIN_INITIALIZED, "user-pin-initialized"},
    {CKF_RESTORE_KEY_NOT_NEEDED, "restore-key-not-needed"},
    {CKF_CLOCK_ON_TOKEN, "clock-on-token"},
    {CKF_PROTECTED_AUTHENTICATION_PATH, "protected-authentication-path"},
    {CKF_DUAL_CRYPTO_OPERATIONS, "dual-crypto-operations"},
    {CKF_TOKEN_INITIALIZED, "token-initialized"},
    {CKF_SECONDARY_AUTHENTICATION, "secondary-authentication"},
    {CKF_USER_PIN_COUNT_LOW, "user-pin-count-low"},
    {CKF_USER_PIN_FINAL_TRY, "user-pin-final-try"},
    {CKF_USER_PIN_LOCKED, "user-pin-locked"},
    {CKF_USER_PIN_TO_BE_CHANGED, "user-pin-to-be-changed"},
    {CKF_SO_PIN_COUNT_LOW, "so-pin-count-low"},
    {CKF_SO_PIN_FINAL_TRY, "so-pin-final-try"},
    {CKF_SO_PIN_LOCKED, "so-pin-locked"},
    {CKF_SO_PIN_TO_BE_CHANGED, "so-pin-to-be-changed"},
};

// N is deduced from the array, so a table can grow without a count to update. Bits with no table
// entry are dropped silently, and "none" also appears when only such bits are set.
template <size_t N>
std::string FlagNames(CK_FLAGS flags, const FlagName (&table)[N]) {
  std::string out;
  for (const FlagName &f : table) {
    if ((flags & f.flag) == 0) continue;
    if (!out.empty()) out += ' ';
    out += f.name;
  }
  return out.empty() ? "none" : out;
}

// Text turns a fixed-size PKCS#11 text (blank-padded or zero-filled) into a string.
std::string Text(const CK_UTF8CHAR *p, size_t n) {
  // The field may fill all n bytes with no terminator, so strnlen bounds the scan.
  std::string s(reinterpret_cast<const char *>(p), strnlen(reinterpret_cast<const char *>(p), n));
  // For an all-blank field find_last_not_of gives npos, and npos + 1 wraps to 0, which yields an
  // empty string.
  return s.substr(0, s.find_last_not_of(' ') + 1);
}

// PKCS#11 declares its PIN inputs as non-const pointers, hence the cast. Nothing is copied, so the
// pointer is good only while pin lives unchanged.
CK_UTF8CHAR_PTR Bytes(const zyn::SecretBytes &pin) { return const_cast<CK_UTF8CHAR_PTR>(pin.data()); }

}  // namespace

int RunSlots(const Args &args) {
  Token token = OpenToken(args);
  for (CK_SLOT_ID id : token.Slots()) {
    CK_SLOT_INFO slot;
    CK_TOKEN_INFO info;
    Check(token.p11().C_GetSlotInfo(id, &slot), "C_GetSlotInfo");
    printf("Slot %lu: %s\n", static_cast<unsigned long>(id), Text(slot.slotDescription, 64).c_str());
    printf("  slot flags:    %s\n", FlagNames(slot.flags, kSlotFlags).c_str());
    CK_RV rv = token.p11().C_GetTokenInfo(id, &info);
    // A slot whose token can't be read still gets its slot lines. The continue is needed because
    // info may hold no valid data after an error.
    if (rv != CKR_OK) {
      printf("  token:         %s\n", RvText(rv).c_str());
      continue;
    }
    printf("  token label:   %s\n", Text(info.label, 32).c_str());
    printf("  manufacturer:  %s\n", Text(info.manufacturerID, 32).c_str());
    printf("  model:         %s\n", Text(info.model, 16).c_str());
    printf("  serial:        %s\n", Text(info.serialNumber, 16).c_str());
    printf("  token flags:   %s\n", FlagNames(info.flags, kTokenFlags).c_str());
    printf("  PIN length:    %lu to %lu\n", static_cast<unsigned long>(info.ulMinPinLen),
           static_cast<unsigned long>(info.ulMaxPinLen));
  }
  return 0;
}

int RunInit(const Args &args) {
  CK_SLOT_ID slot = SlotOption(args);
  if (!args.Has("label")) throw Failure{"--label TEXT is needed"};
  std::string label = args.Get("label");
  // The limit counts bytes, not characters: 20 two-byte UTF-8 characters make 40 bytes and are
  // refused.
  if (label.size() > 32) throw Failure{"the label has more than 32 bytes"};
  CK_UTF8CHAR padded[32];
  // C_InitToken takes no label length and expects exactly 32 blank-padded bytes without a
  // terminator, so "demo" becomes 4 letters and 28 blanks.
  memset(padded, ' ', sizeof(padded));
  memcpy(padded, label.data(), label.size());
  zyn::SecretBytes so_pin = ReadPin(args, kSoPin, true);
  Token token = OpenToken(args);
  Check(token.p11().C_InitToken(slot, Bytes(so_pin), so_pin.size(), padded), "C_InitToken");
  printf("Slot %lu: token '%s' created\n", static_cast<unsigned long>(slot), label.c_str());
  return 0;
}

int RunInitPin(const Args &args) {
  CK_SLOT_ID slot = SlotOption(args);
  zyn::SecretBytes so_pin = ReadPin(args, kSoPin);
  zyn::SecretBytes user_pin = ReadPin(args, kUserPin, true);
  Token token = OpenToken(args);
  CK_SESSION_HANDLE session = token.OpenSession(slot);
  // C_InitPIN is accepted only in a read/write session with the security officer logged in.
  token.Login(session, CKU_SO, so_pin);
  Check(token.p11().C_InitPIN(session, Bytes(user_pin), user_pin.size()), "C_InitPIN");
  // The user PIN is already set here, so a Failure from C_Logout withholds the success line but
  // doesn't undo the change.
  Check(token.p11().C_Logout(session), "C_Logout");
  printf("Slot %lu: user PIN set\n", static_cast<unsigned long>(slot));
  return 0;
}

int RunChangePin(const Args &args) {
  CK_SLOT_ID slot = SlotOption(args);
  bool so = args.Has("so");
  zyn::SecretBytes old_pin = ReadPin(args, so ? kSoPin : kUserPin);
  zyn::SecretBytes new_pin = ReadPin(args, kNewPin, true);
  Token token = OpenToken(args);
  CK_SESSION_HANDLE session = token.OpenSession(slot);
  // C_SetPIN has no argument for whose PIN to change; it follows the login, so this user type must
  // match the PIN chosen by --so above. The old PIN serves twice, for the login and again for
  // C_SetPIN.
  token.Login(session, so ? CKU_SO : CKU_USER, old_pin);
  Check(token.p11().C_SetPIN(session, Bytes(old_pin), old_pin.size(), Bytes(new_pin), new_pin.size()), "C_SetPIN");
  Check(token.p11().C_Logout(session), "C_Logout");
  printf("Slot %lu: %s PIN changed\n", static_cast<unsigned long>(slot), so ? "security officer" : "user");
  return 0;
}
