// Black-box fixture: the built library loaded with dlopen, reached only
// through C_GetFunctionList, with a keystore folder of its own.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "pkcs11/pkcs11.h"
#include "scratch_dir.h"

// ASSERT_EQ returns from the enclosing function on failure, so this works only in functions
// returning void. A failure inside a helper ends that helper, not the test that called it.
#define CK(call) ASSERT_EQ((call), static_cast<CK_RV>(CKR_OK))

inline const CK_UTF8CHAR kSoPin[] = "Abcdefgh12345678";
inline const CK_UTF8CHAR kUserPin[] = "Zyxwvuts98765432";
inline const CK_UTF8CHAR kNewUserPin[] = "Qwertyui13572468";
inline const CK_UTF8CHAR kWrongPin[] = "Wrongpin12345678";

inline CK_UTF8CHAR *Pin(const CK_UTF8CHAR *pin) { return const_cast<CK_UTF8CHAR *>(pin); }
// Length of each PIN above without its terminating null, which is not part of the PIN.
constexpr CK_ULONG kPinLen = 16;

class TokenTest : public ::testing::Test {
 protected:
  // One keystore folder per process; every test starts without files.
  static const std::string &Folder() {
    // Runs once per process. A child started by RunChild takes the root its parent put in the
    // environment; otherwise the static ScratchDir keeps the folder until the process exits.
    static std::string folder = [] {
      if (getenv("ZYN_TOKEN_KEEP_FILES") != nullptr) return std::string(getenv("ZYN_PKCS11_ROOT"));
      static ScratchDir dir;
      setenv("ZYN_PKCS11_ROOT", dir.path().c_str(), 1);
      return dir.path();
    }();
    return folder;
  }
  static std::string Path(CK_SLOT_ID slot, const char *suffix) {
    return Folder() + "/Slot" + std::to_string(slot) + suffix;
  }

  void SetUp() override {
    // Called for its side effect: the keystore root has to be in the environment before the
    // library is loaded and used.
    Folder();
    if (getenv("ZYN_TOKEN_KEEP_FILES") == nullptr) {
      unsetenv("ZYN_P11_MAX_RW");
      // Only slots 0 and 1 are cleared, so files of another slot would carry over into the next
      // test.
      for (CK_SLOT_ID s : {0, 1}) {
        unlink(Path(s, ".kst").c_str());
        unlink(Path(s, ".jnl").c_str());
        unlink(Path(s, ".aud").c_str());
      }
    }
    lib_ = dlopen(ZYN_LIBRARY, RTLD_NOW);
    ASSERT_NE(lib_, nullptr) << dlerror();
    auto get_list = reinterpret_cast<CK_RV (*)(CK_FUNCTION_LIST_PTR_PTR)>(dlsym(lib_, "C_GetFunctionList"));
    ASSERT_NE(get_list, nullptr);
    CK(get_list(&f_));
    // Skipping returns from this SetUp only; a derived SetUp must check IsSkipped before it goes
    // on.
    if (!ModuleAttaches()) GTEST_SKIP() << "no crypto module attaches from the build tree";
  }

  // Runs one disabled test of this binary in a new process with the same
  // keystore folder and the given extra environment; returns its exit status.
  static int RunChild(const char *test, const char *env_name = nullptr, const char *env_value = nullptr) {
    pid_t pid = fork();
    if (pid == 0) {
      setenv("ZYN_TOKEN_KEEP_FILES", "1", 1);
      if (env_name != nullptr) setenv(env_name, env_value, 1);
      std::string filter = std::string("--gtest_filter=") + test;
      execl("/proc/self/exe", "child", "--gtest_also_run_disabled_tests", filter.c_str(), static_cast<char *>(nullptr));
      // Reached only if execl fails. _exit skips the exit handlers and static destructors copied
      // from the parent, among them that of the shared ScratchDir.
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal has no exit status and gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  void TearDown() override {
    if (f_ != nullptr) f_->C_Finalize(nullptr);
  }

  // Calls the library's own exports instead of the function list, so it works before C_Initialize.
  // Cleanup runs whatever attach returned.
  bool ModuleAttaches() {
    using InitFn = void *(*)(void *, const char *);
    using AttachFn = int (*)(void *, void *);
    using CleanupFn = int (*)(void *, void *);
    auto init = reinterpret_cast<InitFn>(dlsym(lib_, "ZYN_Init"));
    auto attach = reinterpret_cast<AttachFn>(dlsym(lib_, "ZYN_Attach"));
    auto cleanup = reinterpret_cast<CleanupFn>(dlsym(lib_, "ZYN_Cleanup"));
    uint8_t status[268];
    void *ctx = init(status, nullptr);
    int rc = attach(ctx, status);
    cleanup(ctx, status);
    return rc == 0 || rc == 1;
  }

  // Returns a value, so it cannot use CK: a failed open is recorded and the test carries on with
  // handle 0.
  CK_SESSION_HANDLE Open(CK_SLOT_ID slot, bool rw) {
    CK_SESSION_HANDLE h = 0;
    CK_FLAGS flags = CKF_SERIAL_SESSION | (rw ? CKF_RW_SESSION : 0);
    EXPECT_EQ(f_->C_OpenSession(slot, flags, nullptr, nullptr, &h), static_cast<CK_RV>(CKR_OK));
    return h;
  }

  CK_FLAGS TokenFlags(CK_SLOT_ID slot) {
    CK_TOKEN_INFO info;
    EXPECT_EQ(f_->C_GetTokenInfo(slot, &info), static_cast<CK_RV>(CKR_OK));
    return info.flags;
  }

  // A token with an SO PIN and a user PIN, nobody logged in, no sessions.
  void InitTokenWithUser(CK_SLOT_ID slot, const char *label = "test token") {
    // The label field is 32 bytes, padded with blanks and not null-terminated: "test token" fills
    // 10 and leaves 22 spaces. A label must not exceed 32 bytes.
    CK_UTF8CHAR text[32];
    memset(text, ' ', 32);
    memcpy(text, label, strlen(label));
    // C_InitToken is refused while the slot has a session, so callers close theirs first. Setting
    // the user PIN then needs a read/write session with the SO logged in.
    CK(f_->C_InitToken(slot, Pin(kSoPin), kPinLen, text));
    CK_SESSION_HANDLE h = Open(slot, true);
    CK(f_->C_Login(h, CKU_SO, Pin(kSoPin), kPinLen));
    CK(f_->C_InitPIN(h, Pin(kUserPin), kPinLen));
    CK(f_->C_Logout(h));
    CK(f_->C_CloseSession(h));
  }

  CK_OBJECT_HANDLE CreateData(CK_SESSION_HANDLE h, const char *label, const char *value, bool token = true) {
    CK_OBJECT_CLASS cls = CKO_DATA;
    // Despite its name this holds CK_FALSE when token is false, which makes a session object.
    CK_BBOOL yes = token ? CK_TRUE : CK_FALSE;
    CK_ATTRIBUTE templ[] = {
        {CKA_CLASS, &cls, sizeof(cls)},
        {CKA_TOKEN, &yes, sizeof(yes)},
        {CKA_LABEL, const_cast<char *>(label), strlen(label)},
        {CKA_VALUE, const_cast<char *>(value), strlen(value)},
    };
    CK_OBJECT_HANDLE obj = 0;
    EXPECT_EQ(f_->C_CreateObject(h, templ, 4, &obj), static_cast<CK_RV>(CKR_OK));
    return obj;
  }

  std::vector<CK_OBJECT_HANDLE> FindByLabel(CK_SESSION_HANDLE h, const char *label) {
    CK_ATTRIBUTE templ[] = {{CKA_LABEL, const_cast<char *>(label), strlen(label)}};
    std::vector<CK_OBJECT_HANDLE> found;
    EXPECT_EQ(f_->C_FindObjectsInit(h, templ, 1), static_cast<CK_RV>(CKR_OK));
    CK_OBJECT_HANDLE batch[8];
    CK_ULONG n = 0;
    do {
      EXPECT_EQ(f_->C_FindObjects(h, batch, 8, &n), static_cast<CK_RV>(CKR_OK));
      // A full batch may mean more matches: 11 objects come as 8 and 3, while exactly 8 take a
      // second call that returns 0.
      found.insert(found.end(), batch, batch + n);
    } while (n == 8);
    // Ends the search, since a session cannot start another while one is active.
    EXPECT_EQ(f_->C_FindObjectsFinal(h), static_cast<CK_RV>(CKR_OK));
    return found;
  }

  std::string Value(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE obj) {
    // The value must fit in 256 bytes; the call sets ulValueLen to the real length, so embedded
    // nulls survive.
    char buf[256] = {};
    CK_ATTRIBUTE a = {CKA_VALUE, buf, sizeof(buf)};
    EXPECT_EQ(f_->C_GetAttributeValue(h, obj, &a, 1), static_cast<CK_RV>(CKR_OK));
    return std::string(buf, a.ulValueLen);
  }

  static std::vector<std::string> AuditLines(CK_SLOT_ID slot) {
    std::vector<std::string> lines;
    FILE *file = fopen(Path(slot, ".aud").c_str(), "r");
    // A missing log gives the same empty result as an empty one.
    if (file == nullptr) return lines;
    char line[2048];
    while (fgets(line, sizeof(line), file) != nullptr) lines.emplace_back(line);
    fclose(file);
    return lines;
  }
  // The last two fields of an audit line: function and result.
  static std::string Tail(const std::string &line) {
    size_t last = line.rfind(',');
    // For "a,b,C_Login,0" this finds the comma after b, giving "C_Login,0". Without any comma,
    // npos + 1 wraps to 0 and the whole line is returned.
    size_t before = line.rfind(',', last - 1);
    std::string tail = line.substr(before + 1);
    if (!tail.empty() && tail.back() == '\n') tail.pop_back();
    return tail;
  }
  static std::string UserTypeField(const std::string &line) {
    size_t at = 0;
    // Steps past six commas to the start of the seventh field: "a,b,c,d,e,f,g,h" gives "g". The
    // line needs at least six commas, as a failed find restarts at 0.
    for (int i = 0; i < 6; i++) at = line.find(',', at) + 1;
    return line.substr(at, line.find(',', at) - at);
  }

  void *lib_ = nullptr;
  CK_FUNCTION_LIST_PTR f_ = nullptr;
};

// A TokenTest whose library is initialised.
class InitializedTokenTest : public TokenTest {
 protected:
  void SetUp() override {
    TokenTest::SetUp();
    // A fatal failure or skip in the base SetUp returns only from there, and f_ may still be null.
    if (IsSkipped() || HasFatalFailure()) return;
    CK(f_->C_Initialize(nullptr));
  }
};
