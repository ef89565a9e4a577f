// The token through its function list: the life of a token from the first
// C_InitToken to objects that survive C_Finalize and a new process, PINs and
// lock-out, SO versus user, session limits, keystore contention and
// keystores changed outside the library.
#include <fcntl.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "token_fixture.h"

namespace {

// Drives a PKCS #11 library through its function list f_ and checks return codes, token flags,
// session states and audit lines. C_Initialize has already run when a test of this suite begins,
// so a restart needs C_Finalize first; the last test takes the base fixture because it needs the
// state before that call. What carries over between restarts and processes is a slot's keystore
// file, which some tests also delete, lock, read or edit through Path. Tests named DISABLED_ are
// skipped in a normal run; RunChild starts them in another process and its caller expects exit
// status 0.
class TokenLife : public TokenTest {
 protected:
  // A fatal failure or a skip in the base set-up returns from that function alone, so it has to be
  // asked for here. Without the check C_Initialize would be called through an f_ that may not have
  // been set.
  void SetUp() override {
    TokenTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    CK(f_->C_Initialize(nullptr));
  }
};

// The object is looked for three times: in the session that made it, after C_Finalize and
// C_Initialize in this process, and in a child process that starts with no memory of it.
TEST_F(TokenLife, FromFirstInitToObjectsInANewProcess) {
  CK_ULONG count = 0;
  CK(f_->C_GetSlotList(CK_TRUE, nullptr, &count));
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(TokenFlags(1) & (CKF_LOGIN_REQUIRED | CKF_TOKEN_INITIALIZED), 0u) << "no keystore yet";

  InitTokenWithUser(1, "life");
  CK_TOKEN_INFO info;
  CK(f_->C_GetTokenInfo(1, &info));
  // The label field is 32 bytes filled up with blanks and has no terminator, so the string is
  // built with an explicit length: 4 characters of "life" and 28 blanks.
  EXPECT_EQ(std::string(reinterpret_cast<char *>(info.label), 32), "life" + std::string(28, ' '));
  EXPECT_EQ(info.flags & (CKF_LOGIN_REQUIRED | CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED),
            CKF_LOGIN_REQUIRED | CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED);

  CK_SESSION_HANDLE h = Open(1, true);
  // The search before anything is created makes sure that the single match found later is the
  // object created here.
  EXPECT_TRUE(FindByLabel(h, "kept").empty());
  CK(f_->C_Login(h, CKU_USER, Pin(kUserPin), kPinLen));
  CreateData(h, "kept", "persisted value");
  // The last argument makes this a session object. It is the counterpart to "kept": it must be
  // gone after the restart, which shows that the search there does not simply return what was in
  // memory.
  CreateData(h, "session only", "gone", false);
  ASSERT_EQ(FindByLabel(h, "kept").size(), 1u);
  CK(f_->C_CloseSession(h));
  CK(f_->C_Finalize(nullptr));

  CK(f_->C_Initialize(nullptr));
  h = Open(1, false);
  // A data object is public unless made private: it is found before a login.
  EXPECT_EQ(FindByLabel(h, "kept").size(), 1u);
  CK(f_->C_Login(h, CKU_USER, Pin(kUserPin), kPinLen));
  std::vector<CK_OBJECT_HANDLE> found = FindByLabel(h, "kept");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(Value(h, found[0]), "persisted value");
  EXPECT_TRUE(FindByLabel(h, "session only").empty());
  CK(f_->C_Finalize(nullptr));

  // The child runs after C_Finalize, so this process no longer has the library started, and the
  // child's own C_Initialize has to load the object from the keystore.
  EXPECT_EQ(RunChild("TokenLife.DISABLED_ChildFindsTheObject"), 0);
  std::vector<std::string> audit = AuditLines(1);
  ASSERT_GE(audit.size(), 6u);
  EXPECT_EQ(audit[0].rfind("Technology      ,Keystore GUID", 0), 0u);
  EXPECT_EQ(Tail(audit[1]), "C_InitToken,OK");
  EXPECT_EQ(Tail(audit[2]), "C_Login,OK");
  EXPECT_EQ(UserTypeField(audit[2]), "SO  ");
  EXPECT_EQ(Tail(audit[3]), "C_InitPIN,OK");
  EXPECT_EQ(Tail(audit[4]), "C_Logout,OK");
  EXPECT_EQ(UserTypeField(audit[5]), "User");
}

// Depends on the slot 1 keystore its parent test has filled, so it has nothing to find when run by
// itself. SetUp has already initialised the library in this new process.
TEST_F(TokenLife, DISABLED_ChildFindsTheObject) {
  CK_SESSION_HANDLE h = Open(1, false);
  CK(f_->C_Login(h, CKU_USER, Pin(kUserPin), kPinLen));
  std::vector<CK_OBJECT_HANDLE> found = FindByLabel(h, "kept");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(Value(h, found[0]), "persisted value");
  // Finding and reading a token object work in a read-only session, but destroying it is a write
  // to the token and is refused even with the user logged in.
  EXPECT_EQ(f_->C_DestroyObject(h, found[0]), static_cast<CK_RV>(CKR_TOKEN_WRITE_PROTECTED)) << "read-only session";
}

// Follows the failure count from the first wrong PIN to the lock, through a restart, and back to a
// usable token by way of the SO.
TEST_F(TokenLife, WrongPinsLockTheUserOut) {
  InitTokenWithUser(0);
  CK_SESSION_HANDLE h = Open(0, false);
  // Row i holds the flags after wrong attempt i + 1: every bit of "on" must be set and no bit of
  // "off". Flags named in neither, such as CKF_LOGIN_REQUIRED, are not looked at.
  struct Expect {
    CK_FLAGS on, off;
  } after[] = {
      {CKF_USER_PIN_COUNT_LOW, CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED},  // 1
      {CKF_USER_PIN_COUNT_LOW, CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED},  // 2
      {CKF_USER_PIN_COUNT_LOW, CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED},  // 3
      {CKF_USER_PIN_COUNT_LOW, CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED},  // 4
      {CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY, CKF_USER_PIN_LOCKED},  // 5: one attempt left
      {CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_LOCKED, CKF_USER_PIN_FINAL_TRY},  // 6: refused from now on
  };
  for (int i = 0; i < 6; i++) {
    SCOPED_TRACE(i + 1);
    // The sixth attempt still answers CKR_PIN_INCORRECT although it is the one that locks; the
    // lock shows in the flags first and in the return code from the next login on.
    EXPECT_EQ(f_->C_Login(h, CKU_USER, Pin(kWrongPin), kPinLen), static_cast<CK_RV>(CKR_PIN_INCORRECT));
    CK_FLAGS flags = TokenFlags(0);
    EXPECT_EQ(flags & after[i].on, after[i].on);
    EXPECT_EQ(flags & after[i].off, 0u);
  }
  // The right PIN is refused as well: once locked, a login no longer depends on whether the PIN
  // matches.
  EXPECT_EQ(f_->C_Login(h, CKU_USER, Pin(kUserPin), kPinLen), static_cast<CK_RV>(CKR_PIN_LOCKED));
  // The count lives in the keystore: a new start-up still refuses.
  CK(f_->C_Finalize(nullptr));
  CK(f_->C_Initialize(nullptr));
  h = Open(0, false);
  EXPECT_EQ(f_->C_Login(h, CKU_USER, Pin(kUserPin), kPinLen), static_cast<CK_RV>(CKR_PIN_LOCKED));
  std::vector<std::string> audit = AuditLines(0);
  EXPECT_EQ(Tail(audit[5]), "C_Login,PIN_INCORRECT");
  EXPECT_EQ(UserTypeField(audit[5]), "None");
  EXPECT_EQ(Tail(audit.back()), "C_Login,PIN_LOCKED");

  // Only the SO can help: a new user PIN resets the count.
  CK(f_->C_CloseSession(h));
  // The read-only session is closed before this, since open read-only sessions can make the SO
  // login fail with CKR_SESSION_READ_ONLY_EXISTS.
  h = Open(0, true);
  CK(f_->C_Login(h, CKU_SO, Pin(kSoPin), kPinLen));
  CK(f_->C_InitPIN(h, Pin(kNewUserPin), kPinLen));
  CK(f_->C_Logout(h));
  EXPECT_EQ(TokenFlags(0) & CKF_USER_PIN_COUNT_LOW, 0u);
  CK(f_->C_Login(h, CKU_USER, Pin(kNewUserPin), kPinLen));
}

TEST_F(TokenLife, PinRulesAndArguments) {
  // The cases stand on both sides of each rule. 15 characters are too few; a PIN lacking upper
  // case, lower case, or both digit and symbol is invalid. "bbb" fails as three equal characters
  // in a row, and four scattered "a" fail where three pass. The last case shows that a symbol can
  // take the place of a digit.
  struct Case {
    const char *pin;
    CK_RV expect;
  } cases[] = {
      {"Abcdefgh1234567", CKR_PIN_LEN_RANGE}, {"abcdefgh12345678", CKR_PIN_INVALID},
      {"ABCDEFGH12345678", CKR_PIN_INVALID},  {"Abcdefghijklmnop", CKR_PIN_INVALID},
      {"Abcdefgh1111xyz9", CKR_PIN_INVALID},  {"Abcaefah1a3a567X", CKR_PIN_INVALID},
      {"Abbbcdef12345678", CKR_PIN_INVALID},  {"Abcaefah1a34567X", CKR_OK},
      {"Abcdefghijklmno!", CKR_OK},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pin);
    // Each case has to create a new keystore. If the file of the case before stayed, an accepted
    // PIN would leave a token behind and the next C_InitToken would be compared with that token's
    // SO PIN instead of being judged by the PIN rules.
    unlink(Path(0, ".kst").c_str());
    EXPECT_EQ(f_->C_InitToken(0, reinterpret_cast<CK_UTF8CHAR *>(const_cast<char *>(c.pin)), strlen(c.pin), nullptr),
              c.expect);
  }
  EXPECT_EQ(f_->C_InitToken(0, nullptr, 16, nullptr), static_cast<CK_RV>(CKR_ARGUMENTS_BAD));
  EXPECT_EQ(f_->C_InitToken(2, Pin(kSoPin), kPinLen, nullptr), static_cast<CK_RV>(CKR_SLOT_ID_INVALID));
  CK_SESSION_HANDLE h = Open(0, false);
  EXPECT_EQ(f_->C_Login(h, CKU_USER, nullptr, 16), static_cast<CK_RV>(CKR_ARGUMENTS_BAD));
  // The length is judged before the state of the token: 15 characters give a range error, while
  // the same PIN at full length gets as far as finding that no user PIN has been set.
  EXPECT_EQ(f_->C_Login(h, CKU_USER, Pin(kUserPin), 15), static_cast<CK_RV>(CKR_PIN_LEN_RANGE));
  EXPECT_EQ(f_->C_Login(h, 7, Pin(kUserPin), kPinLen), static_cast<CK_RV>(CKR_USER_TYPE_INVALID));
  EXPECT_EQ(f_->C_Login(h, CKU_USER, Pin(kUserPin), kPinLen), static_cast<CK_RV>(CKR_USER_PIN_NOT_INITIALIZED));
  // An open session blocks C_InitToken before the PIN matters, which is why the session is closed
  // before the wrong SO PIN is tried.
  EXPECT_EQ(f_->C_InitToken(0, Pin(kSoPin), kPinLen, nullptr), static_cast<CK_RV>(CKR_SESSION_EXISTS));
  CK(f_->C_CloseSession(h));
  EXPECT_EQ(f_->C_InitToken(0, Pin(kWrongPin), kPinLen, nullptr), static_cast<CK_RV>(CKR_PIN_INCORRECT))
      << "an existing keystore needs its SO PIN";
  // A wrong PIN given to C_InitToken counts as a failed SO attempt, just as a failed SO login
  // would.
  EXPECT_EQ(TokenFlags(0) & CKF_SO_PIN_COUNT_LOW, CKF_SO_PIN_COUNT_LOW);
}

TEST_F(TokenLife, SecurityOfficerVersusUser) {
  InitTokenWithUser(0);
  CK_SESSION_HANDLE a = Open(0, false);
  CK_SESSION_HANDLE b = Open(0, false);
  // Two read-only sessions are open, and the SO is refused on account of the other one: after b is
  // closed the same call on a succeeds, although a is read-only itself.
  EXPECT_EQ(f_->C_Login(a, CKU_SO, Pin(kSoPin), kPinLen), static_cast<CK_RV>(CKR_SESSION_READ_ONLY_EXISTS));
  CK(f_->C_CloseSession(b));
  CK(f_->C_Login(a, CKU_SO, Pin(kSoPin), kPinLen));
  CK_SESSION_INFO si;
  CK(f_->C_GetSessionInfo(a, &si));
  // PKCS #11 has no state for an SO in a read-only session, so the library reports the read-only
  // user state here. The state alone therefore does not tell which of the two is logged in.
  EXPECT_EQ(si.state, static_cast<CK_STATE>(CKS_RO_USER_FUNCTIONS));
  // The two refusals differ by role: the other role gives CKR_USER_ANOTHER_ALREADY_LOGGED_IN, the
  // same role CKR_USER_ALREADY_LOGGED_IN. Neither disturbs the login, as the C_Logout that follows
  // succeeds.
  EXPECT_EQ(f_->C_Login(a, CKU_USER, Pin(kUserPin), kPinLen), static_cast<CK_RV>(CKR_USER_ANOTHER_ALREADY_LOGGED_IN));
  EXPECT_EQ(f_->C_Login(a, CKU_SO, Pin(kSoPin), kPinLen), static_cast<CK_RV>(CKR_USER_ALREADY_LOGGED_IN));
  CK(f_->C_Logout(a));
  EXPECT_EQ(f_->C_Logout(a), static_cast<CK_RV>(CKR_USER_NOT_LOGGED_IN));
  CK(f_->C_CloseSession(a));

  CK_SESSION_HANDLE rw = Open(0, true);
  CK(f_->C_Login(rw, CKU_SO, Pin(kSoPin), kPinLen));
  CK_SESSION_HANDLE other = 0;
  // The rule also holds the other way round: while the SO is logged in through a read/write
  // session, no read-only session can be opened on the slot.
  EXPECT_EQ(f_->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &other),
            static_cast<CK_RV>(CKR_SESSION_READ_WRITE_SO_EXISTS));
  CK_UTF8CHAR new_so[] = "Mnbvcxzl24681357";
  CK(f_->C_SetPIN(rw, Pin(kSoPin), kPinLen, new_so, kPinLen));
  CK(f_->C_Logout(rw));
  EXPECT_EQ(f_->C_InitPIN(rw, Pin(kUserPin), kPinLen), static_cast<CK_RV>(CKR_USER_NOT_LOGGED_IN));

  // The user's PIN survives the SO's change, and the user's change leaves the
  // SO's verifier and wrapped key in the file as they were.
  CK(f_->C_Login(rw, CKU_USER, Pin(kUserPin), kPinLen));
  CreateData(rw, "user data", "v");
  // Holds bytes 194 to 274 of the keystore, read before and after the user's PIN change. pread
  // takes its own offset and leaves the file position alone, so one descriptor serves both reads.
  std::vector<uint8_t> before(81);
  int fd = open(Path(0, ".kst").c_str(), O_RDONLY);
  ASSERT_EQ(pread(fd, before.data(), 81, 194), 81);
  // The wrong old PIN is tried first to show that a refused change does not stand in the way of
  // the correct one that follows.
  EXPECT_EQ(f_->C_SetPIN(rw, Pin(kWrongPin), kPinLen, Pin(kNewUserPin), kPinLen),
            static_cast<CK_RV>(CKR_PIN_INCORRECT));
  CK(f_->C_SetPIN(rw, Pin(kUserPin), kPinLen, Pin(kNewUserPin), kPinLen));
  std::vector<uint8_t> after(81);
  ASSERT_EQ(pread(fd, after.data(), 81, 194), 81);
  close(fd);
  EXPECT_EQ(before, after);
  EXPECT_EQ(FindByLabel(rw, "user data").size(), 1u);
  CK(f_->C_Logout(rw));
  CK(f_->C_GetSessionInfo(rw, &si));
  EXPECT_EQ(si.state, static_cast<CK_STATE>(CKS_RW_PUBLIC_SESSION));
  EXPECT_EQ(f_->C_Login(rw, CKU_USER, Pin(kUserPin), kPinLen), static_cast<CK_RV>(CKR_PIN_INCORRECT));
  CK(f_->C_Login(rw, CKU_USER, Pin(kNewUserPin), kPinLen));
  EXPECT_EQ(FindByLabel(rw, "user data").size(), 1u);
  CK(f_->C_CloseSession(rw));
  CK_SESSION_HANDLE ro = Open(0, false);
  CK(f_->C_GetSessionInfo(ro, &si));
  EXPECT_EQ(si.state, static_cast<CK_STATE>(CKS_RO_PUBLIC_SESSION)) << "closing the last session logs out";
  // The SO logs in with the PIN set earlier, after the user's own change, so neither change has
  // undone the other.
  CK(f_->C_Login(ro, CKU_SO, new_so, kPinLen));
}

TEST_F(TokenLife, SessionHandlesAndArguments) {
  CK_SESSION_HANDLE h = 0;
  // The order of the checks shows here: with flags 0 the unknown slot is reported first, and the
  // missing CKF_SERIAL_SESSION is reported once the slot is valid.
  EXPECT_EQ(f_->C_OpenSession(2, 0, nullptr, nullptr, &h), static_cast<CK_RV>(CKR_SLOT_ID_INVALID));
  EXPECT_EQ(f_->C_OpenSession(0, 0, nullptr, nullptr, &h), static_cast<CK_RV>(CKR_SESSION_PARALLEL_NOT_SUPPORTED));
  EXPECT_EQ(f_->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, nullptr), static_cast<CK_RV>(CKR_ARGUMENTS_BAD));
  h = Open(0, false);
  CK(f_->C_CloseSession(h));
  CK_SESSION_INFO si;
  // A handle that was valid a moment ago, zero, a made-up number and all bits set must be refused
  // alike. The null and zero arguments passed with them show that the handle is checked before the
  // other arguments.
  for (CK_SESSION_HANDLE bad : {h, CK_SESSION_HANDLE{0}, CK_SESSION_HANDLE{0x1234}, ~CK_SESSION_HANDLE{0}}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(f_->C_GetSessionInfo(bad, &si), static_cast<CK_RV>(CKR_SESSION_HANDLE_INVALID));
    EXPECT_EQ(f_->C_CloseSession(bad), static_cast<CK_RV>(CKR_SESSION_HANDLE_INVALID));
    EXPECT_EQ(f_->C_Logout(bad), static_cast<CK_RV>(CKR_SESSION_HANDLE_INVALID));
    EXPECT_EQ(f_->C_GenerateRandom(bad, nullptr, 0), static_cast<CK_RV>(CKR_SESSION_HANDLE_INVALID));
    EXPECT_EQ(f_->C_FindObjectsInit(bad, nullptr, 0), static_cast<CK_RV>(CKR_SESSION_HANDLE_INVALID));
  }
  h = Open(0, false);
  EXPECT_EQ(f_->C_GetSessionInfo(h, nullptr), static_cast<CK_RV>(CKR_ARGUMENTS_BAD));
  // Starts as zeros so that the comparison below notices a call that reports success without
  // writing. 32 random bytes come out all zero with a chance of 1 in 2 to the power 256.
  unsigned char buf[32] = {};
  CK(f_->C_GenerateRandom(h, buf, 0));
  CK(f_->C_GenerateRandom(h, buf, sizeof(buf)));
  EXPECT_NE(std::vector<unsigned char>(buf, buf + 32), std::vector<unsigned char>(32, 0));
  CK(f_->C_SeedRandom(h, buf, 0));
  CK(f_->C_CloseAllSessions(0));
  EXPECT_EQ(f_->C_GetSessionInfo(h, &si), static_cast<CK_RV>(CKR_SESSION_HANDLE_INVALID));
  EXPECT_EQ(f_->C_CloseAllSessions(5), static_cast<CK_RV>(CKR_SLOT_ID_INVALID));

  InitTokenWithUser(1);
  h = Open(1, false);
  // On a token that requires login, feeding the random generator needs a logged-in user, while
  // drawing from it does not: the next call succeeds in the same session.
  EXPECT_EQ(f_->C_SeedRandom(h, buf, 8), static_cast<CK_RV>(CKR_USER_NOT_LOGGED_IN)) << "login required";
  CK(f_->C_GenerateRandom(h, buf, sizeof(buf)));
}

// Values a little off a live handle, or with another count of opens, name no
// session, and a closed session's handle stays refused while later sessions
// open and close, its record among them.
TEST_F(TokenLife, NearAndReusedSessionHandles) {
  // Stays open through the whole test. The check in the last line proves that none of the refused
  // closes below hit this session by mistake.
  CK_SESSION_HANDLE live = Open(0, false);
  CK_SESSION_INFO si;
  // The count of opens sits in the 16 bits from bit 48 up. Below, the XOR changes the count by its
  // lowest bit, the OR sets it to 0xFFFF, and the remainder clears it to 0 while the lower 48 bits
  // stay as they are.
  const CK_SESSION_HANDLE tag = CK_SESSION_HANDLE{1} << 48;  // the lowest bit of the count of opens
  for (CK_SESSION_HANDLE near :
       {live + 1, live + 8, live + 64, live - 8, live ^ tag, live | (0xFFFF * tag), live % tag}) {
    SCOPED_TRACE(near);
    EXPECT_EQ(f_->C_GetSessionInfo(near, &si), static_cast<CK_RV>(CKR_SESSION_HANDLE_INVALID));
    EXPECT_EQ(f_->C_CloseSession(near), static_cast<CK_RV>(CKR_SESSION_HANDLE_INVALID));
  }
  CK_SESSION_HANDLE closed = Open(0, false);
  CK(f_->C_CloseSession(closed));
  // 1000 rounds are far fewer than the 65536 values of a 16-bit count, so the count cannot come
  // round to the closed handle's value during the loop.
  for (int i = 0; i < 1000; i++) {  // its record is opened again many times meanwhile
    CK_SESSION_HANDLE h = Open(0, false);
    ASSERT_NE(h, closed);
    EXPECT_EQ(f_->C_GetSessionInfo(closed, &si), static_cast<CK_RV>(CKR_SESSION_HANDLE_INVALID));
    CK(f_->C_CloseSession(h));
  }
  CK(f_->C_GetSessionInfo(live, &si));
}

// Two threads closing the same handle at once: it is closed and counted once,
// and the other open session keeps the slot's count.
TEST_F(TokenLife, OneHandleClosedByTwoThreads) {
  CK_SESSION_HANDLE kept = Open(0, false);
  for (int i = 0; i < 300; i++) {
    CK_SESSION_HANDLE h = Open(0, true);
    // A starting gate: each thread takes one off and spins until the other has done so too. Both
    // then enter C_CloseSession at nearly the same moment, which starting a thread alone would not
    // ensure.
    std::atomic<int> waiting{2};
    CK_RV rv[2] = {};
    auto close = [&](int k) {
      waiting--;
      while (waiting.load() != 0) {
      }
      rv[k] = f_->C_CloseSession(h);
    };
    std::thread other(close, 0);
    close(1);
    other.join();
    ASSERT_EQ((rv[0] == CKR_OK) + (rv[1] == CKR_OK), 1) << "round " << i;
    // CKR_OK is 0, so with exactly one success the XOR is the other thread's code, whichever of
    // the two lost.
    ASSERT_EQ(rv[0] ^ rv[1], static_cast<CK_RV>(CKR_SESSION_HANDLE_INVALID));
    CK_TOKEN_INFO ti;
    CK(f_->C_GetTokenInfo(0, &ti));
    // "kept" is the one session left, and it is read-only, so the counts must be 1 and 0. A close
    // of h counted twice would take one off each of them again.
    ASSERT_EQ(ti.ulSessionCount, 1u) << "round " << i;
    ASSERT_EQ(ti.ulRwSessionCount, 0u);
  }
  CK(f_->C_CloseSession(kept));
}

// Sessions opened and closed on several threads at once: the slot's count
// comes back to the sessions kept, the login stays while any session is
// open, and the close of the last one, on whichever thread, ends it.
TEST_F(TokenLife, SessionsOfManyThreadsKeepCountAndLogin) {
  InitTokenWithUser(0);
  CK_SESSION_HANDLE rw = Open(0, true);
  CK(f_->C_Login(rw, CKU_USER, Pin(kUserPin), kPinLen));
  CK_SESSION_HANDLE kept[4] = {};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    // t is captured by value because the loop changes it while the threads run. Each thread writes
    // its own element of kept, so the array needs no lock.
    threads.emplace_back([&, t] {
      kept[t] = Open(0, false);
      for (int i = 0; i < 2000; i++) {
        CK_SESSION_HANDLE h = 0;
        // A failed ASSERT in the lambda ends this thread's work, not the test, so the threads are
        // still joined and the counts below are still checked.
        ASSERT_EQ(f_->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h), static_cast<CK_RV>(CKR_OK));
        ASSERT_EQ(f_->C_CloseSession(h), static_cast<CK_RV>(CKR_OK));
      }
    });
  }
  for (auto &thread : threads) thread.join();
  CK_TOKEN_INFO ti;
  CK(f_->C_GetTokenInfo(0, &ti));
  // The read/write session and the four kept ones make 5; the 8000 sessions opened and closed in
  // between must leave nothing behind.
  EXPECT_EQ(ti.ulSessionCount, 5u);
  // This is the session that logged in. Closing it must not end the login, which belongs to the
  // slot and is still seen through kept[0].
  CK(f_->C_CloseSession(rw));
  CK_SESSION_INFO si;
  CK(f_->C_GetSessionInfo(kept[0], &si));
  EXPECT_EQ(si.state, static_cast<CK_STATE>(CKS_RO_USER_FUNCTIONS)) << "the read-only sessions keep the login";
  // Each thread is joined before the next begins, so the closes happen one after another on
  // different threads and the reference to h stays valid while its thread runs.
  for (CK_SESSION_HANDLE h : kept) std::thread([&] { CK(f_->C_CloseSession(h)); }).join();
  CK_SESSION_HANDLE ro = Open(0, false);
  CK(f_->C_GetSessionInfo(ro, &si));
  EXPECT_EQ(si.state, static_cast<CK_STATE>(CKS_RO_PUBLIC_SESSION)) << "closing the last session logs out";
  CK(f_->C_GetTokenInfo(0, &ti));
  EXPECT_EQ(ti.ulSessionCount, 1u);
}

// Two threads logging in, then out, at once on two sessions of a slot: one
// logs in (the other is told the user already is), one logs out (the other
// finds nobody).
TEST_F(TokenLife, TwoLoginsAndLogoutsAtOnce) {
  InitTokenWithUser(0);
  CK_SESSION_HANDLE a = Open(0, true);
  CK_SESSION_HANDLE b = Open(0, false);
  // Makes the same call on session a in a new thread and on session b in this one, released
  // together by a gate. The join comes before the return, so both results are complete when the
  // caller reads them.
  auto both = [&](auto call, CK_RV rv[2]) {
    std::atomic<int> waiting{2};
    auto run = [&](int k, CK_SESSION_HANDLE h) {
      waiting--;
      while (waiting.load() != 0) {
      }
      rv[k] = call(h);
    };
    std::thread other(run, 0, a);
    run(1, b);
    other.join();
  };
  for (int i = 0; i < 20; i++) {
    SCOPED_TRACE(i);
    CK_RV rv[2] = {};
    both([&](CK_SESSION_HANDLE h) { return f_->C_Login(h, CKU_USER, Pin(kUserPin), kPinLen); }, rv);
    // With CKR_OK being 0, the XOR gives the expected code when one call succeeds and the other is
    // refused with it. Two equal results give 0 and fail the check. The logout below leaves the
    // slot logged out for the next round.
    ASSERT_EQ(rv[0] ^ rv[1], static_cast<CK_RV>(CKR_USER_ALREADY_LOGGED_IN));
    both([&](CK_SESSION_HANDLE h) { return f_->C_Logout(h); }, rv);
    ASSERT_EQ(rv[0] ^ rv[1], static_cast<CK_RV>(CKR_USER_NOT_LOGGED_IN));
  }
}

TEST_F(TokenLife, InformationAndMechanisms) {
  CK_INFO info;
  CK(f_->C_GetInfo(&info));
  EXPECT_EQ(info.cryptokiVersion.major, 2);
  EXPECT_EQ(info.cryptokiVersion.minor, 20);
  // This field is filled up with zero bytes, 10 characters and 22 zeros, unlike the token's label
  // and model, which are filled up with blanks.
  EXPECT_EQ(std::string(reinterpret_cast<char *>(info.libraryDescription), 32), "ZYN (FIPS)" + std::string(22, '\0'));
  EXPECT_EQ(f_->C_GetInfo(nullptr), static_cast<CK_RV>(CKR_ARGUMENTS_BAD));
  CK_SLOT_ID slots[2];
  CK_ULONG count = 1;
  // Room for one slot is too little for two. The count stays at the caller's 1 and does not become
  // the needed 2; a call with a null list reports that number.
  EXPECT_EQ(f_->C_GetSlotList(CK_FALSE, slots, &count), static_cast<CK_RV>(CKR_BUFFER_TOO_SMALL));
  EXPECT_EQ(count, 1u);
  count = 2;
  CK(f_->C_GetSlotList(CK_FALSE, slots, &count));
  EXPECT_EQ(slots[0], 0u);
  EXPECT_EQ(slots[1], 1u);
  CK_SLOT_INFO si;
  EXPECT_EQ(f_->C_GetSlotInfo(2, &si), static_cast<CK_RV>(CKR_SLOT_ID_INVALID));
  CK(f_->C_GetSlotInfo(1, &si));
  // The length is bounded by the 64 bytes of the field, since a fixed-size text field need not end
  // in a zero byte.
  std::string description(reinterpret_cast<char *>(si.slotDescription),
                          strnlen(reinterpret_cast<char *>(si.slotDescription), 64));
  EXPECT_EQ(description.rfind("ZYN ", 0), 0u);
  EXPECT_EQ(description.substr(description.size() - 7), " (FIPS)");
  CK_TOKEN_INFO ti;
  CK(f_->C_GetTokenInfo(0, &ti));
  EXPECT_EQ(std::string(reinterpret_cast<char *>(ti.model), 16), "ZYN Software    ");
  EXPECT_EQ(ti.ulMinPinLen, 16u);
  EXPECT_EQ(ti.ulMaxPinLen, 32u);
  EXPECT_EQ(ti.ulMaxRwSessionCount, 0u) << "ZYN_P11_MAX_RW unset: no limit";
  EXPECT_EQ(ti.flags & CKF_LOGIN_REQUIRED, 0u);
  CK(f_->C_GetMechanismList(0, nullptr, &count));
  // The two slots offer different sets of mechanisms, so a mechanism added or taken away changes
  // one of these numbers. CKM_MD5 below is one that slot 1 refuses.
  EXPECT_EQ(count, 115u);
  CK(f_->C_GetMechanismList(1, nullptr, &count));
  EXPECT_EQ(count, 51u);
  CK_MECHANISM_INFO mi;
  EXPECT_EQ(f_->C_GetMechanismInfo(1, CKM_MD5, &mi), static_cast<CK_RV>(CKR_MECHANISM_INVALID));
  CK(f_->C_GetMechanismInfo(1, CKM_RSA_PKCS, &mi));
  EXPECT_EQ(mi.ulMinKeySize, 1024u);
  EXPECT_EQ(f_->C_Initialize(nullptr), static_cast<CK_RV>(CKR_CRYPTOKI_ALREADY_INITIALIZED));
}

// With ZYN_P11_MAX_RW limiting, one read/write session per slot.
TEST_F(TokenLife, DISABLED_ChildWithOneReadWriteSession) {
  CK_TOKEN_INFO ti;
  CK(f_->C_GetTokenInfo(0, &ti));
  EXPECT_EQ(ti.ulMaxRwSessionCount, 1u);
  CK_SESSION_HANDLE ro = Open(0, false);
  // Opened beside a read-only session, which does not use up the limit of one.
  CK_SESSION_HANDLE rw = Open(0, true);
  CK_SESSION_HANDLE h = 0;
  EXPECT_EQ(f_->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h),
            static_cast<CK_RV>(CKR_SESSION_COUNT));
  CK(f_->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h)) << "the limit is per slot";
  CK(f_->C_CloseSession(rw));
  // rw is closed, but ro still keeps the slot in use, so the limit is not given back yet. The
  // session just opened on slot 1 has no part in this.
  EXPECT_EQ(f_->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h),
            static_cast<CK_RV>(CKR_SESSION_COUNT))
      << "refused until every session of the slot has closed";
  CK(f_->C_CloseSession(ro));
  CK(f_->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h));
}

TEST_F(TokenLife, ReadWriteLimitFromTheEnvironment) {
  // The limit is set in a child's environment, so this process keeps running without it and can
  // open two read/write sessions on one slot below.
  EXPECT_EQ(RunChild("TokenLife.DISABLED_ChildWithOneReadWriteSession", "ZYN_P11_MAX_RW", "1"), 0);
  EXPECT_EQ(RunChild("TokenLife.DISABLED_ChildWithOneReadWriteSession", "ZYN_P11_MAX_RW", ""), 0)
      << "an empty text limits too";
  CK_SESSION_HANDLE a = Open(0, true);
  CK_SESSION_HANDLE b = Open(0, true);
  EXPECT_NE(a, b);
}

// Another process holding a keystore's write lock for the object's lifetime.
class OtherProcessLock {
 public:
  // The lock has to be held by a second process, since fcntl locks belong to a process and never
  // conflict within one. The child reports through ready_ whether it got the lock, then blocks on
  // release_ and keeps it. If a pipe cannot be made, held() stays false and there is no child to
  // end.
  explicit OtherProcessLock(const std::string &path) {
    if (pipe(ready_) != 0 || pipe(release_) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      int fd = open(path.c_str(), O_RDWR);
      // Start and length are left at zero, which for fcntl means the whole file. F_SETLK does not
      // wait, so a lock that cannot be had at once is reported as 'n'.
      struct flock lock = {};
      lock.l_type = F_WRLCK;
      lock.l_whence = SEEK_SET;
      char c = fcntl(fd, F_SETLK, &lock) == 0 ? 'y' : 'n';
      if (write(ready_[1], &c, 1) != 1) _exit(1);
      if (read(release_[0], &c, 1) < 0) _exit(1);
      // Ends the child without running exit handlers or the rest of the test program it was copied
      // from; the lock goes with the process.
      _exit(0);
    }
    char c = 0;
    // Blocks until the child has answered, so the lock is already in place when the constructor
    // returns.
    held_ = read(ready_[0], &c, 1) == 1 && c == 'y';
  }
  ~OtherProcessLock() { Release(); }
  bool held() const { return held_; }
  // Returns once the child has been reaped, so its lock is gone by then. Setting pid_ to -1 makes
  // a second call, such as the destructor's after an explicit Release, do nothing.
  void Release() {
    if (pid_ <= 0) return;
    if (write(release_[1], "x", 1) != 1) kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  int ready_[2] = {-1, -1}, release_[2] = {-1, -1};
  pid_t pid_ = -1;
  bool held_ = false;
};

TEST_F(TokenLife, KeystoreHeldByAnotherProcess) {
  InitTokenWithUser(1);
  OtherProcessLock other(Path(1, ".kst"));
  ASSERT_TRUE(other.held());
  EXPECT_EQ(TokenFlags(1) & CKF_LOGIN_REQUIRED, CKF_LOGIN_REQUIRED) << "the file is still seen";
  CK_SESSION_HANDLE h = Open(1, true);
  // The wait for the lock is bounded: then the login is refused as a device error.
  EXPECT_EQ(f_->C_Login(h, CKU_USER, Pin(kUserPin), kPinLen), static_cast<CK_RV>(CKR_DEVICE_ERROR));
  other.Release();
  CK(f_->C_Login(h, CKU_USER, Pin(kUserPin), kPinLen));
  EXPECT_EQ(TokenFlags(1) & CKF_USER_PIN_COUNT_LOW, 0u) << "the refused login counted nothing";
}

// A PIN call whose save is refused leaves nobody logged in, and the slot state
// says so: new sessions open and the old PINs still hold.
TEST_F(TokenLife, PinChangeWithTheKeystoreHeldElsewhere) {
  InitTokenWithUser(0);
  // Pairs each PIN call with the role that makes it: C_InitPIN as the SO, C_SetPIN as the user.
  struct Case {
    CK_USER_TYPE role;
    bool init_pin;
  } cases[] = {{CKU_SO, true}, {CKU_USER, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.init_pin ? "C_InitPIN" : "C_SetPIN");
    CK_SESSION_HANDLE h = Open(0, true);
    CK(f_->C_Login(h, c.role, Pin(c.role == CKU_SO ? kSoPin : kUserPin), kPinLen));
    {
      // The lock is taken after the login, which would itself be refused with the keystore held.
      // The end of the block releases it, so the calls after it can use the keystore again.
      OtherProcessLock other(Path(0, ".kst"));
      ASSERT_TRUE(other.held());
      CK_RV rv = c.init_pin ? f_->C_InitPIN(h, Pin(kNewUserPin), kPinLen)
                            : f_->C_SetPIN(h, Pin(kUserPin), kPinLen, Pin(kNewUserPin), kPinLen);
      EXPECT_EQ(rv, static_cast<CK_RV>(CKR_DEVICE_ERROR));
    }
    CK_SESSION_INFO si;
    CK(f_->C_GetSessionInfo(h, &si));
    EXPECT_EQ(si.state, static_cast<CK_STATE>(CKS_RW_PUBLIC_SESSION));
    EXPECT_EQ(f_->C_Logout(h), static_cast<CK_RV>(CKR_USER_NOT_LOGGED_IN));
    // Opening a read-only session would fail if the slot still took the SO as logged in, so this
    // checks the slot's record as well as the session's state.
    CK_SESSION_HANDLE ro = Open(0, false);
    CK(f_->C_CloseSession(ro));
    // The old user PIN is still accepted, so the refused call did not put the new one in force.
    CK(f_->C_Login(h, CKU_USER, Pin(kUserPin), kPinLen));
    CK(f_->C_CloseSession(h));
  }
}

TEST_F(TokenLife, DISABLED_ChildInitsTheToken) { CK(f_->C_InitToken(0, Pin(kSoPin), kPinLen, nullptr)); }

// A keystore made by another process after this one started is replaced with
// its SO PIN; the PIN is not taken for a wrong one.
TEST_F(TokenLife, TokenReinitialisedAfterAnotherProcessMadeIt) {
  // The child writes the keystore after this process's C_Initialize, so the next call meets a file
  // that was not there at start-up.
  ASSERT_EQ(RunChild("TokenLife.DISABLED_ChildInitsTheToken"), 0);
  CK(f_->C_InitToken(0, Pin(kSoPin), kPinLen, nullptr));
  EXPECT_EQ(TokenFlags(0) & CKF_SO_PIN_COUNT_LOW, 0u);
}

// A keystore changed outside the library is refused at start-up of the FIPS
// slot; one whose failure counter alone changed loads.
TEST_F(TokenLife, KeystoreChangedOutsideTheLibrary) {
  InitTokenWithUser(1);
  CK(f_->C_Finalize(nullptr));
  int fd = open(Path(1, ".kst").c_str(), O_RDWR);
  // Offset 357 holds the failure counter. Three failures must show as "count low" but not as
  // "final try", the same flags that three wrong PINs give.
  uint8_t byte = 3;
  ASSERT_EQ(pwrite(fd, &byte, 1, 357), 1);
  CK(f_->C_Initialize(nullptr));
  EXPECT_EQ(TokenFlags(1) & (CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY), CKF_USER_PIN_COUNT_LOW);
  CK(f_->C_Finalize(nullptr));
  ASSERT_EQ(pread(fd, &byte, 1, 40), 1);
  // The byte is read first and one bit is turned over, so it certainly differs from what was
  // stored, whatever its value was.
  byte ^= 0x20;
  ASSERT_EQ(pwrite(fd, &byte, 1, 40), 1);
  close(fd);
  EXPECT_EQ(f_->C_Initialize(nullptr), static_cast<CK_RV>(CKR_DEVICE_MEMORY));
}

TEST_F(TokenTest, FunctionListAndUnsupportedEntries) {
  EXPECT_EQ(f_->version.major, 2);
  EXPECT_EQ(f_->version.minor, 20);
  // Every entry is this library's function of that name, in standard order.
  const char *names[] = {
#define ZYN_NAME(name, args) #name,
      CK_PKCS11_FUNCTIONS(ZYN_NAME)
#undef ZYN_NAME
  };
  // Reads the function list as an array of pointers beginning at C_Initialize, the first member
  // after the version. This works because the members from there on are function pointers of equal
  // size with no gaps.
  auto entries = reinterpret_cast<void *const *>(&f_->C_Initialize);
  for (size_t i = 0; i < 68; i++) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(entries[i], dlsym(lib_, names[i]));
  }
  // Before C_Initialize, with any arguments.
  EXPECT_EQ(f_->C_GetOperationState(0, nullptr, nullptr), static_cast<CK_RV>(CKR_FUNCTION_NOT_SUPPORTED));
  EXPECT_EQ(f_->C_SetOperationState(0, nullptr, 0, 0, 0), static_cast<CK_RV>(CKR_FUNCTION_NOT_SUPPORTED));
  EXPECT_EQ(f_->C_DigestKey(0, 0), static_cast<CK_RV>(CKR_FUNCTION_NOT_SUPPORTED));
  EXPECT_EQ(f_->C_SignRecoverInit(0, nullptr, 0), static_cast<CK_RV>(CKR_FUNCTION_NOT_SUPPORTED));
  EXPECT_EQ(f_->C_SignRecover(0, nullptr, 0, nullptr, nullptr), static_cast<CK_RV>(CKR_FUNCTION_NOT_SUPPORTED));
  EXPECT_EQ(f_->C_VerifyRecoverInit(0, nullptr, 0), static_cast<CK_RV>(CKR_FUNCTION_NOT_SUPPORTED));
  EXPECT_EQ(f_->C_VerifyRecover(0, nullptr, 0, nullptr, nullptr), static_cast<CK_RV>(CKR_FUNCTION_NOT_SUPPORTED));
  EXPECT_EQ(f_->C_SignEncryptUpdate(0, nullptr, 0, nullptr, nullptr), static_cast<CK_RV>(CKR_FUNCTION_NOT_SUPPORTED));
  EXPECT_EQ(f_->C_DecryptVerifyUpdate(0, nullptr, 0, nullptr, nullptr), static_cast<CK_RV>(CKR_FUNCTION_NOT_SUPPORTED));
  EXPECT_EQ(f_->C_GetFunctionStatus(0), static_cast<CK_RV>(CKR_FUNCTION_NOT_SUPPORTED));
  EXPECT_EQ(f_->C_CancelFunction(0), static_cast<CK_RV>(CKR_FUNCTION_NOT_SUPPORTED));
  EXPECT_EQ(f_->C_WaitForSlotEvent(0, nullptr, nullptr), static_cast<CK_RV>(CKR_FUNCTION_NOT_SUPPORTED));
  CK_SESSION_HANDLE h = 0;
  // Opening a session needs C_Initialize and says so. C_Login further down, also made too early,
  // reports its session handle as invalid instead.
  EXPECT_EQ(f_->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h),
            static_cast<CK_RV>(CKR_CRYPTOKI_NOT_INITIALIZED));
  // The information calls answer from the load-time state.
  CK_SLOT_INFO si;
  EXPECT_EQ(f_->C_GetSlotInfo(0, &si), static_cast<CK_RV>(CKR_DEVICE_ERROR)) << "no context yet";
  // Set to 9 so that the 0 checked below must have been written by the call.
  CK_ULONG count = 9;
  CK(f_->C_GetMechanismList(0, nullptr, &count));
  EXPECT_EQ(count, 0u);
  CK_TOKEN_INFO ti;
  CK(f_->C_GetTokenInfo(1, &ti));
  EXPECT_EQ(f_->C_Login(0x1000, CKU_USER, Pin(kUserPin), kPinLen), static_cast<CK_RV>(CKR_SESSION_HANDLE_INVALID));
  // The four mutex callbacks stay null, and the flag lets the library use the locks of the
  // operating system.
  CK_C_INITIALIZE_ARGS args = {};
  args.flags = CKF_OS_LOCKING_OK;
  CK(f_->C_Initialize(&args));
  CK(f_->C_Finalize(nullptr));
  // A second C_Finalize in a row is accepted as well.
  CK(f_->C_Finalize(nullptr));
  CK_FUNCTION_LIST_PTR again = nullptr;
  auto get_list = reinterpret_cast<CK_RV (*)(CK_FUNCTION_LIST_PTR_PTR)>(dlsym(lib_, "C_GetFunctionList"));
  EXPECT_EQ(get_list(nullptr), static_cast<CK_RV>(CKR_ARGUMENTS_BAD));
  CK(get_list(&again));
  EXPECT_EQ(again, f_);
}

}  // namespace
