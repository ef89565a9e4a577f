// The keystore as processes see it: nothing acknowledged is lost when a
// process is killed (also inside a save), processes that share one keystore
// keep each other's changes, a full disk refuses changes cleanly, a damaged
// keystore is reported without counting, planted links, FIFOs and loose files
// are refused, and public objects are found without a login.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <random>
#include <set>

#include "token_fixture.h"

namespace {

// "<prefix><a>-<b>", the label of object b made by run or process a.
std::string Label(char prefix, int a, int b) {
  char text[32];
  snprintf(text, sizeof(text), "%c%d-%d", prefix, a, b);
  return text;
}

// One report line of the kill test's child: a mark and a label.
std::string Line(char mark, const std::string &label) {
  std::string line(1, mark);
  line.append(label).push_back('\n');
  return line;
}

class Persistence : public TokenTest {
 protected:
  // A token with a user PIN, made in this process, which then leaves the
  // library uninitialised so children start from nothing.
  void MakeToken() {
    CK(f_->C_Initialize(nullptr));
    InitTokenWithUser(0);
    CK(f_->C_Finalize(nullptr));
  }

  // A session logged in as the user (the library initialised first).
  CK_SESSION_HANDLE UserSession(const CK_UTF8CHAR *pin = kUserPin) {
    CK_SESSION_HANDLE h = 0;
    if (f_->C_Initialize(nullptr) != CKR_OK) return 0;
    if (f_->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h) != CKR_OK) return 0;
    if (f_->C_Login(h, CKU_USER, Pin(pin), kPinLen) != CKR_OK) return 0;
    return h;
  }

  CK_RV Create(CK_SESSION_HANDLE h, const std::string &label, size_t value_len, bool is_private, CK_OBJECT_HANDLE *out,
               bool on_token = true) {
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL token = on_token ? CK_TRUE : CK_FALSE;
    CK_BBOOL priv = is_private ? CK_TRUE : CK_FALSE;
    std::string value(value_len, static_cast<char>('a' + value_len % 26));
    CK_ATTRIBUTE templ[] = {
        {CKA_CLASS, &cls, sizeof(cls)},          {CKA_TOKEN, &token, sizeof(token)},
        {CKA_PRIVATE, &priv, sizeof(priv)},      {CKA_LABEL, const_cast<char *>(label.data()), label.size()},
        {CKA_VALUE, value.data(), value.size()},
    };
    return f_->C_CreateObject(h, templ, 5, out);
  }

  // Labels of every object the session finds.
  std::set<std::string> Labels(CK_SESSION_HANDLE h) {
    std::set<std::string> labels;
    if (f_->C_FindObjectsInit(h, nullptr, 0) != CKR_OK) return labels;
    CK_OBJECT_HANDLE batch[64];
    CK_ULONG n = 0;
    while (f_->C_FindObjects(h, batch, 64, &n) == CKR_OK && n > 0) {
      for (CK_ULONG i = 0; i < n; i++) {
        char buf[128] = {};
        CK_ATTRIBUTE a = {CKA_LABEL, buf, sizeof(buf)};
        if (f_->C_GetAttributeValue(h, batch[i], &a, 1) == CKR_OK) labels.emplace(buf, a.ulValueLen);
      }
    }
    f_->C_FindObjectsFinal(h);
    return labels;
  }

  // Runs body in a new process (the library not yet initialised there) and
  // returns its exit status; 100 + signal when it was killed.
  template <typename Body>
  static int InChild(Body body) {
    pid_t pid = fork();
    if (pid == 0) {
      alarm(120);  // a child that hangs fails instead of holding the run
      _exit(body());
    }
    return Wait(pid);
  }
  static int Wait(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
  }
};

// A child creates (and now and then destroys) token objects and reports each
// CKR_OK through a pipe; it is killed at a random moment. Every acknowledged
// object must be found by a new process afterwards, every acknowledged
// destruction must hold, and the keystore must always load.
TEST_F(Persistence, KilledProcessesLoseNothingAcknowledged) {
  MakeToken();
  const int runs = getenv("ZYN_KILL_RUNS") != nullptr ? atoi(getenv("ZYN_KILL_RUNS")) : 300;
  std::mt19937 rng(getenv("ZYN_KILL_SEED") != nullptr ? atoi(getenv("ZYN_KILL_SEED")) : 12345);
  std::set<std::string> present, destroyed;
  for (int run = 0; run < runs; run++) {
    SCOPED_TRACE(run);
    int acks[2];
    ASSERT_EQ(pipe(acks), 0);
    const unsigned seed = rng();
    pid_t pid = fork();
    if (pid == 0) {
      close(acks[0]);
      alarm(60);  // never outlives a parent that stopped early
      std::mt19937 r(seed);
      CK_SESSION_HANDLE h = UserSession();
      if (h == 0) _exit(2);
      CK_OBJECT_HANDLE last = 0;
      std::string last_label;
      for (int i = 0;; i++) {
        std::string label = Label('k', run, i);
        if (last != 0 && i % 4 == 3) {
          // Announced first: killed inside the call, the object may or may not be gone.
          std::string ask = Line('?', last_label);
          if (write(acks[1], ask.data(), ask.size()) < 0) _exit(4);
          if (f_->C_DestroyObject(h, last) != CKR_OK) _exit(3);
          std::string ack = Line('-', last_label);
          if (write(acks[1], ack.data(), ack.size()) < 0) _exit(4);
          last = 0;
          continue;
        }
        if (Create(h, label, 32 + r() % 4969, r() % 2 == 0, &last) != CKR_OK) _exit(3);
        last_label = label;
        std::string ack = Line('+', label);
        if (write(acks[1], ack.data(), ack.size()) < 0) _exit(4);
      }
    }
    close(acks[1]);
    usleep(1000 + rng() % 30000);
    kill(pid, SIGKILL);
    ASSERT_EQ(Wait(pid), 100 + SIGKILL) << "the child failed before it was killed";
    FILE *in = fdopen(acks[0], "r");
    char line[128];
    while (fgets(line, sizeof(line), in) != nullptr) {
      std::string label(line + 1, strcspn(line + 1, "\n"));
      if (line[0] == '+') present.insert(label);
      if (line[0] == '?') present.erase(label);
      if (line[0] == '-') destroyed.insert(label);
    }
    fclose(in);
    if (run % 20 != 19 && run != runs - 1) continue;
    // A new process logs in and finds exactly what was acknowledged; then the
    // objects go, so the keystore stays small.
    const bool reset = run != runs - 1;
    ASSERT_EQ(InChild([&] {
                CK_SESSION_HANDLE h = UserSession();
                if (h == 0) return 1;
                std::set<std::string> found = Labels(h);
                for (const std::string &label : present) {
                  if (found.count(label) == 0) {
                    fprintf(stderr, "lost: %s (of %zu found)\n", label.c_str(), found.size());
                    return 2;
                  }
                }
                for (const std::string &label : destroyed) {
                  if (found.count(label) != 0) return 3;
                }
                if (reset) {
                  std::vector<CK_OBJECT_HANDLE> all(4096);
                  CK_ULONG n = 0;
                  f_->C_FindObjectsInit(h, nullptr, 0);
                  f_->C_FindObjects(h, all.data(), all.size(), &n);
                  f_->C_FindObjectsFinal(h);
                  for (CK_ULONG i = 0; i < n; i++) {
                    if (f_->C_DestroyObject(h, all[i]) != CKR_OK) return 4;
                  }
                }
                f_->C_Finalize(nullptr);
                return 0;
              }),
              0)
        << present.size() << " objects acknowledged";
    if (reset) {
      present.clear();
      destroyed.clear();
    }
  }
}

// Two and four processes create and destroy objects on one keystore at once,
// each logged in the whole time: nothing another process saved is lost, and
// nothing destroyed comes back.
TEST_F(Persistence, ProcessesShareOneKeystore) {
  for (int processes : {2, 4}) {
    SCOPED_TRACE(processes);
    MakeToken();
    std::vector<pid_t> pids;
    for (int p = 0; p < processes; p++) {
      pid_t pid = fork();
      if (pid == 0) {
        alarm(120);
        CK_SESSION_HANDLE h = UserSession();
        if (h == 0) _exit(1);
        for (int i = 0; i < 30; i++) {
          CK_OBJECT_HANDLE obj = 0;
          std::string label = Label('p', p, i);
          if (Create(h, label, 64, i % 2 == 0, &obj) != CKR_OK) _exit(2);
          if (i % 3 == 2 && f_->C_DestroyObject(h, obj) != CKR_OK) _exit(3);
        }
        if (f_->C_CloseSession(h) != CKR_OK) _exit(4);
        _exit(f_->C_Finalize(nullptr) == CKR_OK ? 0 : 5);
      }
      pids.push_back(pid);
    }
    for (pid_t pid : pids) EXPECT_EQ(Wait(pid), 0);
    CK_SESSION_HANDLE h = UserSession();
    ASSERT_NE(h, 0u);
    std::set<std::string> expect;
    for (int p = 0; p < processes; p++) {
      for (int i = 0; i < 30; i++) {
        if (i % 3 != 2) expect.insert(Label('p', p, i));
      }
    }
    EXPECT_EQ(Labels(h), expect);
    CK(f_->C_Finalize(nullptr));
  }
}

// Run by ReaderSeesAnEqualLengthChangeAfterTheFileLayStill in its own
// process: the object "quiet-a" becomes "quiet-b", a change that keeps the
// keystore's length.
TEST_F(Persistence, DISABLED_ChildRelabelsInPlace) {
  CK_SESSION_HANDLE h = UserSession();
  ASSERT_NE(h, 0u);
  CK_ATTRIBUTE find = {CKA_LABEL, const_cast<char *>("quiet-a"), 7};
  CK_OBJECT_HANDLE obj = 0;
  CK_ULONG n = 0;
  CK(f_->C_FindObjectsInit(h, &find, 1));
  CK(f_->C_FindObjects(h, &obj, 1, &n));
  CK(f_->C_FindObjectsFinal(h));
  ASSERT_EQ(n, 1u);
  CK_ATTRIBUTE relabel = {CKA_LABEL, const_cast<char *>("quiet-b"), 7};
  CK(f_->C_SetAttributeValue(h, obj, &relabel, 1));
}

// A process that has been reading a keystore which lay still for a while
// (so that its reads look at the file's stat only) still sees another
// process's change, also one that leaves the file's length as it was: after
// a pause of a few clock ticks, when the change comes within the same second
// as the last write, and after one of seconds.
TEST_F(Persistence, ReaderSeesAnEqualLengthChangeAfterTheFileLayStill) {
  for (useconds_t pause_ms : {200u, 3000u}) {
    SCOPED_TRACE(pause_ms);
    MakeToken();
    CK_SESSION_HANDLE h = UserSession();
    ASSERT_NE(h, 0u);
    CK_OBJECT_HANDLE obj = 0;
    CK(Create(h, "quiet-a", 16, true, &obj));
    usleep(pause_ms * 1000);  // the next reads trust the stat
    for (int i = 0; i < 2; i++) EXPECT_EQ(Labels(h), std::set<std::string>{"quiet-a"});
    ASSERT_EQ(RunChild("Persistence.DISABLED_ChildRelabelsInPlace"), 0);
    EXPECT_EQ(Labels(h), std::set<std::string>{"quiet-b"});
    CK(f_->C_Finalize(nullptr));
  }
}

// A reader that trusts the stat of a keystore which lay still also notices
// the file being replaced under its name (a rename over it), which leaves the
// replaced file's contents and times as they were.
TEST_F(Persistence, ReaderSeesTheKeystoreReplacedUnderItsName) {
  MakeToken();
  CK_SESSION_HANDLE h = UserSession();
  ASSERT_NE(h, 0u);
  CK_OBJECT_HANDLE obj = 0;
  CK(Create(h, "quiet-a", 16, true, &obj));
  const std::string path = Path(0, ".kst");
  const std::vector<uint8_t> before = ReadFileBytes(path);
  ASSERT_EQ(RunChild("Persistence.DISABLED_ChildRelabelsInPlace"), 0);
  const std::vector<uint8_t> after = ReadFileBytes(path);
  auto replace = [&](const std::vector<uint8_t> &bytes) {
    const std::string fresh = path + ".new";
    WriteFileBytes(fresh, bytes);
    ASSERT_EQ(chmod(fresh.c_str(), 0600), 0);
    ASSERT_EQ(rename(fresh.c_str(), path.c_str()), 0);
  };
  replace(before);  // "quiet-a" again, in a file of its own
  sleep(3);         // older than any clock tick: the next reads trust the stat
  for (int i = 0; i < 2; i++) EXPECT_EQ(Labels(h), std::set<std::string>{"quiet-a"});
  replace(after);
  EXPECT_EQ(Labels(h), std::set<std::string>{"quiet-b"});
  CK(f_->C_Finalize(nullptr));
}

// A PIN change and a re-initialisation in another process are never undone
// by a process that was logged in before them.
TEST_F(Persistence, OtherProcessesPinChangeAndReinitialisationHold) {
  MakeToken();
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  pid_t changer = fork();
  if (changer == 0) {
    // Only the parent holds the writing end: a parent that stops early ends the wait.
    close(go[1]);
    alarm(60);
    char c;
    if (read(go[0], &c, 1) != 1) _exit(1);
    CK_SESSION_HANDLE h = UserSession();
    if (h == 0) _exit(2);
    CK_RV rv = f_->C_SetPIN(h, Pin(kUserPin), kPinLen, Pin(kNewUserPin), kPinLen);
    f_->C_Finalize(nullptr);
    _exit(rv == CKR_OK ? 0 : 3);
  }
  CK_SESSION_HANDLE h = UserSession();
  ASSERT_NE(h, 0u);
  CK_OBJECT_HANDLE obj = 0;
  CK(Create(h, "before", 40, true, &obj));
  ASSERT_EQ(write(go[1], "x", 1), 1);
  ASSERT_EQ(Wait(changer), 0);
  CK(Create(h, "after the PIN change", 40, true, &obj));
  CK(f_->C_Finalize(nullptr));
  EXPECT_EQ(InChild([&] {
              if (UserSession(kUserPin) != 0) return 1;  // the old PIN must not work again
              f_->C_Finalize(nullptr);
              CK_SESSION_HANDLE s = UserSession(kNewUserPin);
              if (s == 0) return 2;
              return Labels(s) == std::set<std::string>{"before", "after the PIN change"} ? 0 : 3;
            }),
            0);

  // Another process re-initialises the token while this one is logged in.
  pid_t initialiser = fork();
  if (initialiser == 0) {
    close(go[1]);
    alarm(60);
    char c;
    if (read(go[0], &c, 1) != 1 || f_->C_Initialize(nullptr) != CKR_OK) _exit(1);
    _exit(f_->C_InitToken(0, Pin(kSoPin), kPinLen, nullptr) == CKR_OK ? 0 : 2);
  }
  h = UserSession(kNewUserPin);
  ASSERT_NE(h, 0u);
  ASSERT_EQ(write(go[1], "x", 1), 1);
  ASSERT_EQ(Wait(initialiser), 0);
  EXPECT_EQ(Create(h, "stale", 40, true, &obj), static_cast<CK_RV>(CKR_DEVICE_ERROR));
  CK_SESSION_INFO info;
  CK(f_->C_GetSessionInfo(h, &info));
  EXPECT_EQ(info.state, static_cast<CK_STATE>(CKS_RW_PUBLIC_SESSION)) << "the login ended";
  CK(f_->C_Finalize(nullptr));
  EXPECT_EQ(InChild([&] {
              if (f_->C_Initialize(nullptr) != CKR_OK) return 1;
              CK_SESSION_HANDLE s = 0;
              if (f_->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) != CKR_OK) return 2;
              if (f_->C_Login(s, CKU_USER, Pin(kNewUserPin), kPinLen) != CKR_USER_PIN_NOT_INITIALIZED) return 3;
              if (f_->C_Login(s, CKU_SO, Pin(kSoPin), kPinLen) != CKR_OK) return 4;
              return Labels(s).empty() ? 0 : 5;
            }),
            0);
}

// Writes that fail (a file-size limit stands in for a full disk) refuse the
// changes that grow the keystore with CKR_DEVICE_MEMORY, leave memory as it
// was, and the keystore still loads with every earlier object.
TEST_F(Persistence, FullDiskRefusesChangesAndKeepsTheKeystore) {
  MakeToken();
  EXPECT_EQ(InChild([&] {
              CK_SESSION_HANDLE h = UserSession();
              CK_OBJECT_HANDLE kept = 0, big = 0;
              if (h == 0 || Create(h, "kept", 100, true, &kept) != CKR_OK) return 1;
              signal(SIGXFSZ, SIG_IGN);
              struct stat st;
              stat(Path(0, ".kst").c_str(), &st);
              struct rlimit limit = {static_cast<rlim_t>(st.st_size + 2000), static_cast<rlim_t>(st.st_size + 2000)};
              setrlimit(RLIMIT_FSIZE, &limit);
              if (Create(h, "too big", 4000, true, &big) != CKR_DEVICE_MEMORY || big != CK_INVALID_HANDLE) return 2;
              char label[] =
                  "a much longer label than the old one, to grow the file by more than the limit allows"
                  " and then some more text so that it surely does not fit into two thousand bytes ....";
              std::string longer(label);
              while (longer.size() < 3000) longer += label;
              CK_ATTRIBUTE set = {CKA_LABEL, longer.data(), longer.size()};
              if (f_->C_SetAttributeValue(h, kept, &set, 1) != CKR_DEVICE_MEMORY) return 4;
              if (Labels(h) != std::set<std::string>{"kept"}) return 5;  // memory as before every call
              // A session object whose move to the token cannot be saved stays
              // its session's object and goes when that session closes.
              CK_SESSION_HANDLE maker = 0;
              CK_OBJECT_HANDLE moved = 0;
              if (f_->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &maker) != CKR_OK)
                return 6;
              if (Create(maker, "moved", 4000, true, &moved, false) != CKR_OK) return 7;
              CK_BBOOL yes = CK_TRUE;
              CK_ATTRIBUTE to_token = {CKA_TOKEN, &yes, sizeof(yes)};
              if (f_->C_SetAttributeValue(maker, moved, &to_token, 1) != CKR_DEVICE_MEMORY) return 8;
              if (f_->C_CloseSession(maker) != CKR_OK) return 9;
              if (Labels(h) != std::set<std::string>{"kept"}) return 10;
              return 0;
            }),
            0);
  EXPECT_EQ(InChild([&] {
              CK_SESSION_HANDLE h = UserSession();
              return h != 0 && Labels(h) == std::set<std::string>{"kept"} ? 0 : 1;
            }),
            0);
}

// A keystore that fails its digest refuses the right PIN with
// CKR_DEVICE_MEMORY, counts nothing and writes nothing; repaired, it logs in.
TEST_F(Persistence, DamagedKeystoreIsReportedNotCounted) {
  MakeToken();
  const std::vector<uint8_t> good = ReadFileBytes(Path(0, ".kst"));
  std::vector<uint8_t> bad = good;
  bad[40] ^= 1;  // the label
  WriteFileBytes(Path(0, ".kst"), bad);
  CK(f_->C_Initialize(nullptr));
  CK_SESSION_HANDLE h = Open(0, true);
  for (int i = 0; i < 8; i++) {
    EXPECT_EQ(f_->C_Login(h, CKU_USER, Pin(kUserPin), kPinLen), static_cast<CK_RV>(CKR_DEVICE_MEMORY));
  }
  EXPECT_EQ(ReadFileBytes(Path(0, ".kst")), bad) << "nothing counted or written";
  WriteFileBytes(Path(0, ".kst"), good);
  CK(f_->C_Login(h, CKU_USER, Pin(kUserPin), kPinLen));
}

// Planted links, FIFOs, foreign owners and loose modes are refused: nothing
// is written through them and nothing hangs.
TEST_F(Persistence, UnsafeFilesAreRefused) {
  struct Case {
    const char *name;
    const char *suffix;  // the file replaced
    int kind;            // 0 link to a victim, 1 FIFO, 2 mode 0666, 3 foreign owner, 4 dangling link
  } cases[] = {
      {"keystore link", ".kst", 0},
      {"keystore FIFO", ".kst", 1},
      {"keystore others may write", ".kst", 2},
      {"keystore of another user", ".kst", 3},
      {"journal link", ".jnl", 0},
      {"audit link", ".aud", 0},
      {"audit FIFO", ".aud", 1},
      {"dangling keystore link", ".kst", 4},
  };
  const std::string victim = Folder() + "/victim";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    MakeToken();
    const std::string path = Path(0, c.suffix);
    WriteFileBytes(victim, {'v', 'i', 'c', 't', 'i', 'm'});
    if (c.kind == 0 || c.kind == 1 || c.kind == 4) {
      const std::vector<uint8_t> keep = ReadFileBytes(path);
      WriteFileBytes(victim, keep.empty() ? std::vector<uint8_t>{'v'} : keep);
      unlink(path.c_str());
      int made = c.kind == 0   ? symlink(victim.c_str(), path.c_str())
                 : c.kind == 1 ? mkfifo(path.c_str(), 0600)
                               : symlink((Folder() + "/nowhere").c_str(), path.c_str());
      ASSERT_EQ(made, 0);
    }
    if (c.kind == 2) chmod(path.c_str(), 0666);
    if (c.kind == 3 && chown(path.c_str(), 65534, 65534) != 0) GTEST_SKIP() << "cannot give the file away";
    const std::vector<uint8_t> victim_before = ReadFileBytes(victim);
    EXPECT_EQ(InChild([&] {
                alarm(20);  // a FIFO that was waited on would hang here
                CK_SESSION_HANDLE h = UserSession();
                CK_OBJECT_HANDLE obj = 0;
                if (strcmp(c.suffix, ".aud") == 0) {
                  // Only the audit record is lost; the token works.
                  return h != 0 && Create(h, "x", 40, true, &obj) == CKR_OK ? 0 : 3;
                }
                if (h != 0) return 1;  // no login through an unsafe keystore or journal
                f_->C_Finalize(nullptr);
                if (f_->C_Initialize(nullptr) != CKR_OK) return 4;
                return f_->C_InitToken(0, Pin(kSoPin), kPinLen, nullptr) == CKR_OK ? 2 : 0;
              }),
              0);
    EXPECT_EQ(ReadFileBytes(victim), victim_before) << "nothing written through the planted file";
    EXPECT_NE(access((Folder() + "/nowhere").c_str(), F_OK), 0) << "no file made at a link's target";
    unlink(path.c_str());
  }
  unlink(victim.c_str());
}

// A set ZYN_PKCS11_ROOT that names no folder is refused: no token is made in
// the current folder instead.
TEST_F(Persistence, UnusableRootIsRefused) {
  char here_templ[] = "/tmp/zyn_here_XXXXXX";
  const std::string here = mkdtemp(here_templ);
  const std::string file = here + "/plain file";
  WriteFileBytes(file, {'x'});
  for (const std::string &root : {std::string("/nonexistent/zyn"), file, std::string(5000, 'r')}) {
    SCOPED_TRACE(root.substr(0, 40));
    EXPECT_EQ(InChild([&] {
                setenv("ZYN_PKCS11_ROOT", root.c_str(), 1);
                if (chdir(here.c_str()) != 0) return 1;
                if (f_->C_Initialize(nullptr) != CKR_OK) return 2;
                CK_RV rv = f_->C_InitToken(0, Pin(kSoPin), kPinLen, nullptr);
                return rv == CKR_OK ? 3 : 0;
              }),
              0);
    EXPECT_NE(access((here + "/Slot0.kst").c_str(), F_OK), 0) << "no token in the current folder";
  }
  unlink(file.c_str());
  rmdir(here.c_str());
}

// Public token objects are found without a login, in a new process; private
// ones only after it.
TEST_F(Persistence, PublicObjectsAreFoundBeforeLogin) {
  MakeToken();
  CK_SESSION_HANDLE h = UserSession();
  ASSERT_NE(h, 0u);
  CK_OBJECT_HANDLE obj = 0;
  CK(Create(h, "public", 50, false, &obj));
  CK(Create(h, "private", 50, true, &obj));
  CK(f_->C_Finalize(nullptr));
  EXPECT_EQ(InChild([&] {
              if (f_->C_Initialize(nullptr) != CKR_OK) return 1;
              CK_SESSION_HANDLE s = 0;
              if (f_->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK) return 2;
              if (Labels(s) != std::set<std::string>{"public"}) return 3;
              if (f_->C_Login(s, CKU_USER, Pin(kUserPin), kPinLen) != CKR_OK) return 4;
              if (Labels(s) != std::set<std::string>{"public", "private"}) return 5;
              if (f_->C_Logout(s) != CKR_OK) return 6;
              return Labels(s) == std::set<std::string>{"public"} ? 0 : 7;
            }),
            0);
}

// The objects of a load go with the logout at once, and the next login finds
// them under new handles; a loaded public object made a session object keeps
// its handle, as every public session object does.
TEST_F(Persistence, LoadedHandlesGoAtLogoutAndMovedObjectsStay) {
  MakeToken();
  CK_SESSION_HANDLE h = UserSession();
  ASSERT_NE(h, 0u);
  CK_OBJECT_HANDLE made = 0;
  CK(Create(h, "private", 40, true, &made));
  CK(Create(h, "moved", 40, false, &made));
  CK(f_->C_Logout(h));
  CK(f_->C_Login(h, CKU_USER, Pin(kUserPin), kPinLen));  // both read back from the file
  std::vector<CK_OBJECT_HANDLE> loaded = FindByLabel(h, "private"), moved = FindByLabel(h, "moved");
  ASSERT_EQ(loaded.size(), 1u);
  ASSERT_EQ(moved.size(), 1u);
  CK_BBOOL no = CK_FALSE;
  CK_ATTRIBUTE to_session = {CKA_TOKEN, &no, sizeof(no)};
  CK(f_->C_SetAttributeValue(h, moved[0], &to_session, 1));
  char label[32] = {};
  CK_ATTRIBUTE read = {CKA_LABEL, label, sizeof(label)};
  CK(f_->C_GetAttributeValue(h, moved[0], &read, 1));  // before the logout too
  CK(f_->C_Logout(h));
  read.ulValueLen = sizeof(label);
  EXPECT_EQ(f_->C_GetAttributeValue(h, loaded[0], &read, 1), static_cast<CK_RV>(CKR_OBJECT_HANDLE_INVALID));
  read.ulValueLen = sizeof(label);
  CK(f_->C_GetAttributeValue(h, moved[0], &read, 1));
  EXPECT_EQ(std::string(label, read.ulValueLen), "moved");
  CK(f_->C_DestroyObject(h, moved[0]));
  read.ulValueLen = sizeof(label);
  EXPECT_EQ(f_->C_GetAttributeValue(h, moved[0], &read, 1), static_cast<CK_RV>(CKR_OBJECT_HANDLE_INVALID));
  CK(f_->C_Login(h, CKU_USER, Pin(kUserPin), kPinLen));
  loaded = FindByLabel(h, "private");
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(Value(h, loaded[0]), std::string(40, 'a' + 40 % 26));
}

}  // namespace
