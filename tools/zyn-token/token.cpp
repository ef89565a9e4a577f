/*
 * Loads a PKCS#11 library at run time and wraps its function list in Token, which opens sessions,
 * logs in and cleans up. Return codes go through Check, which turns anything but CKR_OK into a
 * Failure with text from RvText; only the cleanup calls in the destructor ignore theirs. The
 * constructor must finish before any other method is used, since it fills list_ and initializes
 * the library.
 */
#include "token.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "objects/value_names.h"

namespace {

// What a return code means for someone running the tool.
struct RvHint {
  CK_RV rv;
  const char *hint;
};
// Codes without a row are still reported by name and number, just without advice.
constexpr RvHint kHints[] = {
    {CKR_PIN_INCORRECT, "the PIN is wrong"},
    {CKR_PIN_LOCKED, "the PIN is locked after too many failed logins"},
    {CKR_PIN_INVALID,
     "a PIN holds 16 to 32 bytes with upper- and lower-case letters and a digit or another character, uses no "
     "byte more than three times and never repeats a byte three times in a row"},
    {CKR_PIN_LEN_RANGE,
     "a PIN holds 16 to 32 bytes with upper- and lower-case letters and a digit or another character, uses no "
     "byte more than three times and never repeats a byte three times in a row"},
    {CKR_USER_PIN_NOT_INITIALIZED, "the token has no user PIN yet (zyn-token init-pin)"},
    {CKR_CRYPTOKI_NOT_INITIALIZED, "there is no keystore for this slot (zyn-token init), or another program holds it"},
    {CKR_DEVICE_MEMORY, "the keystore fails its checks (zyn-token check) or the disk is full"},
    {CKR_SLOT_ID_INVALID, "there is no such slot (zyn-token slots)"},
    {CKR_USER_ALREADY_LOGGED_IN, "somebody is already logged in to this slot"},
    {CKR_USER_ANOTHER_ALREADY_LOGGED_IN, "the other role is already logged in to this slot"},
    {CKR_SESSION_READ_WRITE_SO_EXISTS, "a read/write session of the security officer is open"},
    {CKR_SESSION_EXISTS, "another session is open on this slot"},
    {CKR_TEMPLATE_INCONSISTENT, "the token does not accept this combination of attributes"},
    {CKR_ATTRIBUTE_VALUE_INVALID, "the token does not accept one of the values"},
};

}  // namespace

std::string RvText(CK_RV rv) {
  const char *name = ValueName(NameTable::kReturnCode, rv);
  char text[64];
  // A code without a known name still shows its number. For CKR_PIN_INCORRECT the text ends in
  // "(0xa0)" and the hint "the PIN is wrong" follows.
  snprintf(text, sizeof(text), "%s (0x%lx)", name != nullptr ? name : "unknown result", static_cast<unsigned long>(rv));
  std::string out = text;
  for (const RvHint &h : kHints) {
    if (h.rv == rv) return out + ": " + h.hint;
  }
  return out;
}

void Check(CK_RV rv, const std::string &what) {
  if (rv != CKR_OK) throw Failure{what + ": " + RvText(rv)};
}

// Finds the library relative to the program: /opt/zyn/bin/zyn-token gives
// /opt/zyn/lib64/libpyl8zyns_64.so. If the program's path cannot be read, the bare name leaves the
// search to dlopen.
std::string DefaultLibraryPath() {
  char self[PATH_MAX];
  // readlink adds no terminating zero, so one byte is kept free for it.
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return "libpyl8zyns_64.so";
  self[n] = '\0';
  std::string dir(self);
  dir = dir.substr(0, dir.rfind('/'));
  return dir.substr(0, dir.rfind('/')) + "/lib64/libpyl8zyns_64.so";
}

std::string KeystoreFolder() {
  // An empty variable counts as unset, and both mean the current directory.
  const char *root = getenv("ZYN_PKCS11_ROOT");
  return root != nullptr && *root != '\0' ? root : ".";
}

Token::Token(const std::string &path) {
  // RTLD_NOW reports unresolved symbols here rather than in a later call, and RTLD_LOCAL keeps the
  // library's symbols from being used to resolve those of other libraries.
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) throw Failure{"cannot load the token library " + path + ": " + dlerror()};
  auto get_list = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle_, "C_GetFunctionList"));
  if (get_list == nullptr) throw Failure{path + " has no C_GetFunctionList"};
  Check(get_list(&list_), "C_GetFunctionList");
  // A throw in this constructor skips the destructor, so C_Finalize is called only after
  // C_Initialize has succeeded.
  Check(list_->C_Initialize(nullptr), "C_Initialize");
}

Token::~Token() {
  // Sessions are closed before C_Finalize, after which their handles mean nothing.
  for (CK_SESSION_HANDLE s : sessions_) list_->C_CloseSession(s);
  if (list_ != nullptr) list_->C_Finalize(nullptr);
  // The library stays loaded: it keeps process-wide tables for the life of
  // the process, and the program ends right after.
}

std::vector<CK_SLOT_ID> Token::Slots() {
  CK_ULONG count = 0;
  // The first call, with a null list, only asks for the count. CK_FALSE includes slots that hold
  // no token.
  Check(list_->C_GetSlotList(CK_FALSE, nullptr, &count), "C_GetSlotList");
  std::vector<CK_SLOT_ID> slots(count);
  Check(list_->C_GetSlotList(CK_FALSE, slots.data(), &count), "C_GetSlotList");
  // The second call may report fewer slots than the first, so the spare entries are cut off.
  slots.resize(count);
  return slots;
}

CK_SESSION_HANDLE Token::OpenSession(CK_SLOT_ID slot) {
  CK_SESSION_HANDLE session = 0;
  // PKCS#11 requires the serial flag on every session; the read/write flag is needed to create and
  // destroy token objects.
  Check(list_->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session), "C_OpenSession");
  sessions_.push_back(session);
  return session;
}

void Token::Login(CK_SESSION_HANDLE session, CK_USER_TYPE who, const zyn::SecretBytes &pin) {
  // The cast is there because C_Login takes a non-const pointer. The PIN goes with its length, so
  // it needs no terminating zero.
  Check(list_->C_Login(session, who, const_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size()),
        who == CKU_SO ? "C_Login as security officer" : "C_Login as user");
}
