// An object held by a call in one thread while another thread destroys it,
// closes its session, logs out or finalises: the call finishes on intact
// memory and the handle answers invalid from then on. A hook stops the call
// right after it has taken hold of its object.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "objects/handles.h"
#include "objects/records.h"
#include "pkcs11/pkcs11.h"

#define CK(call) ASSERT_EQ((call), static_cast<CK_RV>(CKR_OK))

namespace {

CK_UTF8CHAR kSoPin[] = "Abcdefgh12345678";
CK_UTF8CHAR kUserPin[] = "Zyxwvuts98765432";
constexpr CK_ULONG kPinLen = 16;

// Stops the first call that takes hold of target until Release().
class HoldPoint {
 public:
  static HoldPoint &Get() {
    static HoldPoint point;
    return point;
  }
  void Arm(CK_OBJECT_HANDLE target) {
    std::lock_guard<std::mutex> lock(mutex_);
    target_ = target;
    held_ = released_ = false;
    SetObjectHoldHook(&HoldPoint::Hook);
  }
  bool AwaitHeld() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return held_; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  static void Hook(CK_OBJECT_HANDLE handle) {
    HoldPoint &p = Get();
    std::unique_lock<std::mutex> lock(p.mutex_);
    if (handle != p.target_ || p.held_) return;
    p.held_ = true;
    p.changed_.notify_all();
    p.changed_.wait(lock, [&] { return p.released_; });
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  CK_OBJECT_HANDLE target_ = 0;
  bool held_ = false, released_ = false;
};

class Lifetime : public ::testing::Test {
 protected:
  // One keystore folder per process (the token reads its place once).
  static void UseFolder() {
    static bool made = [] {
      char folder[] = "/tmp/zyn_lifetime_XXXXXX";
      if (mkdtemp(folder) == nullptr) return false;
      setenv("ZYN_PKCS11_ROOT", folder, 1);
      return true;
    }();
    ASSERT_TRUE(made);
  }

  void SetUp() override {
    UseFolder();
    setenv("ZYN_P11_MAX_RW", "0", 1);
    CK(C_Initialize(nullptr));
    CK_UTF8CHAR label[32];
    memset(label, ' ', sizeof(label));
    CK(C_InitToken(0, kSoPin, kPinLen, label));
    CK_SESSION_HANDLE so = Open();
    CK(C_Login(so, CKU_SO, kSoPin, kPinLen));
    CK(C_InitPIN(so, kUserPin, kPinLen));
    CK(C_Logout(so));
    CK(C_CloseSession(so));
    holder_ = Open();
    other_ = Open();
    CK(C_Login(holder_, CKU_USER, kUserPin, kPinLen));
  }
  void TearDown() override {
    SetObjectHoldHook(nullptr);
    C_Finalize(nullptr);
  }

  static CK_SESSION_HANDLE Open() {
    CK_SESSION_HANDLE h = 0;
    EXPECT_EQ(C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h), CKR_OK);
    return h;
  }
  static CK_OBJECT_HANDLE Create(CK_SESSION_HANDLE h, bool token) {
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL on_token = token ? CK_TRUE : CK_FALSE;
    char value[] = "held value";
    CK_ATTRIBUTE templ[] = {{CKA_CLASS, &cls, sizeof(cls)},
                            {CKA_TOKEN, &on_token, sizeof(on_token)},
                            {CKA_VALUE, value, sizeof(value) - 1}};
    CK_OBJECT_HANDLE object = 0;
    EXPECT_EQ(C_CreateObject(h, templ, 3, &object), CKR_OK);
    return object;
  }
  // Reads the object's value through session h; the answer and the value.
  static std::pair<CK_RV, std::string> Read(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE object) {
    char buffer[64] = {};
    CK_ATTRIBUTE entry = {CKA_VALUE, buffer, sizeof(buffer)};
    CK_RV rv = C_GetAttributeValue(h, object, &entry, 1);
    return {rv, rv == CKR_OK ? std::string(buffer, entry.ulValueLen) : std::string()};
  }

  // Starts call in a thread of its own; it stops once it holds object.
  template <typename Call>
  static auto Held(CK_OBJECT_HANDLE object, Call call) {
    HoldPoint::Get().Arm(object);
    auto running = std::async(std::launch::async, call);
    EXPECT_TRUE(HoldPoint::Get().AwaitHeld());
    return running;
  }

  // Starts a read of object on holder_ that stops once it holds the object.
  std::future<std::pair<CK_RV, std::string>> HeldRead(CK_OBJECT_HANDLE object) {
    return Held(object, [this, object] { return Read(holder_, object); });
  }

  // Lets the held read go on; it completes with the value it held.
  static void ExpectHeldReadCompletes(std::future<std::pair<CK_RV, std::string>> &reader) {
    HoldPoint::Get().Release();
    auto [rv, value] = reader.get();
    EXPECT_EQ(rv, CKR_OK) << "the call that held the object completes";
    EXPECT_EQ(value, "held value");
  }

  CK_SESSION_HANDLE holder_ = 0, other_ = 0;
};

struct FreeingPath {
  const char *name;
  bool token_object;
  CK_RV (*free_it)(CK_SESSION_HANDLE holder, CK_SESSION_HANDLE other, CK_OBJECT_HANDLE object);
  CK_RV later;          // what a call through the other session answers afterwards
  bool loaded = false;  // the object held is one read back from the keystore at a login
};

const FreeingPath kPaths[] = {
    {"destroy", true,
     [](CK_SESSION_HANDLE, CK_SESSION_HANDLE other, CK_OBJECT_HANDLE object) { return C_DestroyObject(other, object); },
     CKR_OBJECT_HANDLE_INVALID},
    {"close", false,
     [](CK_SESSION_HANDLE holder, CK_SESSION_HANDLE, CK_OBJECT_HANDLE) { return C_CloseSession(holder); },
     CKR_OBJECT_HANDLE_INVALID},
    {"logout", true, [](CK_SESSION_HANDLE, CK_SESSION_HANDLE other, CK_OBJECT_HANDLE) { return C_Logout(other); },
     CKR_OBJECT_HANDLE_INVALID},
    {"logout of a loaded object", true,
     [](CK_SESSION_HANDLE, CK_SESSION_HANDLE other, CK_OBJECT_HANDLE) { return C_Logout(other); },
     CKR_OBJECT_HANDLE_INVALID, true},
};

// A token object of the keystore as the session finds it, or 0.
CK_OBJECT_HANDLE FindTokenObject(CK_SESSION_HANDLE h) {
  CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE templ = {CKA_TOKEN, &yes, sizeof(yes)};
  CK_OBJECT_HANDLE found = 0;
  CK_ULONG n = 0;
  if (C_FindObjectsInit(h, &templ, 1) != CKR_OK) return 0;
  C_FindObjects(h, &found, 1, &n);
  C_FindObjectsFinal(h);
  return n == 1 ? found : 0;
}

TEST_F(Lifetime, HeldObjectOutlivesEveryWayOfFreeingIt) {
  for (const FreeingPath &path : kPaths) {
    SCOPED_TRACE(path.name);
    if (holder_ == 0) holder_ = Open();
    CK_RV login = C_Login(holder_, CKU_USER, kUserPin, kPinLen);
    ASSERT_TRUE(login == CKR_OK || login == CKR_USER_ALREADY_LOGGED_IN) << login;
    CK_OBJECT_HANDLE object = Create(holder_, path.token_object);
    if (path.loaded) {
      CK(C_Logout(holder_));
      CK(C_Login(holder_, CKU_USER, kUserPin, kPinLen));
      object = FindTokenObject(holder_);
      ASSERT_NE(object, 0u);
    }
    auto reader = HeldRead(object);
    EXPECT_EQ(path.free_it(holder_, other_, object), CKR_OK);
    EXPECT_FALSE(ObjectHandles().Contains(object)) << "the handle is forgotten at once";
    EXPECT_EQ(Read(other_, object).first, path.later);
    ExpectHeldReadCompletes(reader);
    if (std::string(path.name) == "close") holder_ = 0;
  }
}

// A change of the object waits for the read that holds it, which sees the
// value whole as it was.
TEST_F(Lifetime, ChangeWaitsForTheCallThatReadsTheObject) {
  CK_OBJECT_HANDLE object = Create(holder_, true);
  auto reader = HeldRead(object);
  char changed[] = "changed value";
  CK_ATTRIBUTE entry = {CKA_VALUE, changed, sizeof(changed) - 1};
  auto change = std::async(std::launch::async, [&] { return C_SetAttributeValue(other_, object, &entry, 1); });
  EXPECT_EQ(change.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  ExpectHeldReadCompletes(reader);
  EXPECT_EQ(change.get(), CKR_OK);
  EXPECT_EQ(Read(other_, object).second, "changed value");
}

// An init reads its key whole: a change of the key waits for it, and a key
// destroyed while an init holds it is refused by that init.
TEST_F(Lifetime, InitReadsItsKeyWholeAndRefusesOneDestroyedMeanwhile) {
  CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
  CK_KEY_TYPE type = CKK_GENERIC_SECRET;
  CK_BBOOL yes = CK_TRUE;
  char value[] = "0123456789abcdef";
  CK_ATTRIBUTE templ[] = {{CKA_CLASS, &cls, sizeof(cls)},
                          {CKA_KEY_TYPE, &type, sizeof(type)},
                          {CKA_SIGN, &yes, sizeof(yes)},
                          {CKA_VALUE, value, sizeof(value) - 1}};
  CK_OBJECT_HANDLE key = 0;
  CK(C_CreateObject(holder_, templ, 4, &key));
  CK_MECHANISM hmac = {CKM_SHA256_HMAC, nullptr, 0};
  auto sign_init = [&] { return C_SignInit(holder_, &hmac, key); };

  auto init = Held(key, sign_init);
  char label[] = "relabelled";
  CK_ATTRIBUTE relabel = {CKA_LABEL, label, sizeof(label) - 1};
  auto change = std::async(std::launch::async, [&] { return C_SetAttributeValue(other_, key, &relabel, 1); });
  EXPECT_EQ(change.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  HoldPoint::Get().Release();
  EXPECT_EQ(init.get(), CKR_OK);
  EXPECT_EQ(change.get(), CKR_OK);
  CK_BYTE mac[32];
  CK_ULONG mac_len = sizeof(mac);
  CK(C_Sign(holder_, reinterpret_cast<CK_BYTE *>(value), 4, mac, &mac_len));

  init = Held(key, sign_init);
  EXPECT_EQ(C_DestroyObject(other_, key), CKR_OK) << "a destroy does not wait for the init";
  HoldPoint::Get().Release();
  EXPECT_EQ(init.get(), CKR_OBJECT_HANDLE_INVALID);
}

TEST_F(Lifetime, FinalizeWaitsForTheCallThatHoldsAnObject) {
  CK_OBJECT_HANDLE object = Create(holder_, false);
  auto reader = HeldRead(object);
  auto finalize = std::async(std::launch::async, [] { return C_Finalize(nullptr); });
  // The sessions close at once, and the object's handle with them; the rest
  // of the tear-down waits for the call still running.
  for (int i = 0; i < 10000 && ObjectHandles().Contains(object); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(ObjectHandles().Contains(object));
  EXPECT_EQ(finalize.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  ExpectHeldReadCompletes(reader);
  EXPECT_EQ(finalize.get(), CKR_OK);
  CK(C_Initialize(nullptr));
  EXPECT_EQ(Read(holder_, object).first, CKR_SESSION_HANDLE_INVALID);
}

}  // namespace
