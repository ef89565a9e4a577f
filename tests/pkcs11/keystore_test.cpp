// Keystore header layout, digest ranges, seal, PIN hash and role key, erase
// and record locks, checked against an independent computation with OpenSSL.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <regex>

#include "core_fixture.h"
#include "objects/templates.h"
#include "token/keystore_file.h"

namespace {

const uint8_t kSoPin[] = "Abcdefgh12345678";

std::vector<uint8_t> Sha256(const std::vector<uint8_t> &data) {
  std::vector<uint8_t> out(32);
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr);
  return out;
}

// AES-256-CBC of in under key and iv, encrypting or decrypting; empty when
// the padding does not check.
std::vector<uint8_t> AesCbc(bool encrypt, const uint8_t *key, const uint8_t *iv, const uint8_t *in, int in_len) {
  std::vector<uint8_t> out(in_len + 16);
  EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
  int n1 = 0, n2 = 0;
  EVP_CipherInit_ex(c, EVP_aes_256_cbc(), nullptr, key, iv, encrypt ? 1 : 0);
  EVP_CipherUpdate(c, out.data(), &n1, in, in_len);
  bool ok = EVP_CipherFinal_ex(c, out.data() + n1, &n2) == 1;
  EVP_CIPHER_CTX_free(c);
  out.resize(ok ? n1 + n2 : 0);
  return out;
}

std::vector<uint8_t> AesCbcDecrypt(const uint8_t *key, const uint8_t *iv, const uint8_t *in, int in_len) {
  return AesCbc(false, key, iv, in, in_len);
}

// The file digest: header bytes 0-355 and 444-4095, the body, then each of
// the reserved bytes 358-363 whose value is 0x80 or more.
std::vector<uint8_t> ExpectedDigest(const std::vector<uint8_t> &file) {
  std::vector<uint8_t> data(file.begin(), file.begin() + 356);
  data.insert(data.end(), file.begin() + 444, file.end());
  for (int i = 358; i < 364; i++) {
    if (file[i] >= 0x80) data.push_back(file[i]);
  }
  return Sha256(data);
}

bool OnLocalFile(const std::string &path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const bool local = fd >= 0 && OnLocalFileSystem(fd);
  if (fd >= 0) close(fd);
  return local;
}

class KeystoreTest : public CoreTest {
 protected:
  // Creates a keystore as token initialisation does, with the SO's PIN hash.
  void CreateKeystore() {
    SlotRecord &s = slot();
    ASSERT_EQ(PinHash(s, kSoPin, 16, s.soPinHash), 0u);
    s.soLoggedIn = 1;
    s.state = CKS_RW_SO_FUNCTIONS;
    ASSERT_EQ(ZYN_RAND_bytes(ctx_, s.masterKey, 32), 1);
    memcpy(master_, s.masterKey, 32);
    uint8_t header[keystore::kHeaderSize] = {};
    char text[37];
    GuidText(s.guid, text);
    memcpy(header + keystore::kGuidOffset, text, 36);
    TimeText(reinterpret_cast<char *>(header + keystore::kCreatedOffset));
    uint8_t role_key[32];
    ASSERT_EQ(RoleKey(s, s.soPinHash, role_key), 0u);
    size_t n = 0;
    ASSERT_EQ(CbcCrypt(ctx_, nullptr, role_key, s.masterKey, 32, s.wrappedMasterKey, &n, s.guid), CKR_OK);
    ASSERT_EQ(n, 48u);
    ASSERT_EQ(KeystoreOpen(s, KeystoreAccess::kReadWrite), CKR_OK);
    ASSERT_EQ(KeystoreWrite(s, header), 0u);
    KeystoreClose(s);
    memcpy(so_hash_, s.soPinHash, 32);
  }

  void LogOut() {
    slot().soLoggedIn = 0;
    slot().userLoggedIn = 0;
    zyn::SecureZero(slot().soPinHash, 32);
  }

  uint8_t master_[32] = {};
  uint8_t so_hash_[32] = {};
};

TEST_F(KeystoreTest, NewKeystoreHasTheHeaderLayout) {
  CreateKeystore();
  std::vector<uint8_t> file = ReadFileBytes(Path(".kst"));
  ASSERT_EQ(file.size(), 4096u);
  EXPECT_EQ(std::string(file.begin(), file.begin() + 16), "TOV PKCS#11     ");
  EXPECT_EQ(std::string(file.begin() + 16, file.begin() + 32), "0000000000000004");
  EXPECT_EQ(std::string(file.begin() + 32, file.begin() + 64), "unit                            ");
  std::string guid(file.begin() + 64, file.begin() + 100);
  EXPECT_TRUE(std::regex_match(guid, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << guid;
  std::string created(file.begin() + 100, file.begin() + 126);
  EXPECT_TRUE(
      std::regex_match(created.substr(0, 25),
                       std::regex("(Sun|Mon|Tue|Wed|Thu|Fri|Sat) [A-Z][a-z]{2} \\d\\d \\d\\d:\\d\\d:\\d\\d \\d{4} ")))
      << created;
  EXPECT_EQ(file[125], 0);
  EXPECT_EQ(std::string(file.begin() + 178, file.begin() + 194), "0000000000000000");
  uint8_t verifier[32];
  ASSERT_EQ(PinHash(slot(), so_hash_, 32, verifier), 0u);
  EXPECT_EQ(std::vector<uint8_t>(file.begin() + 194, file.begin() + 226),
            std::vector<uint8_t>(verifier, verifier + 32));
  EXPECT_EQ(file[226], 1);
  EXPECT_EQ(file[307], 0) << "no user PIN yet";
  EXPECT_EQ(std::vector<uint8_t>(file.begin() + 275, file.begin() + 307), std::vector<uint8_t>(32, 0));
  EXPECT_EQ(std::vector<uint8_t>(file.begin() + 364, file.begin() + 396), ExpectedDigest(file));
  // The seal is the digest encrypted under the master key with the GUID as IV.
  EXPECT_EQ(AesCbcDecrypt(master_, slot().guid, file.data() + 396, 48), ExpectedDigest(file));
  struct stat st;
  ASSERT_EQ(stat(Path(".kst").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(KeystoreTest, PinHashAndRoleKeyFollowTheSaltedChains) {
  GuidEnsure(slot());
  uint8_t expect[32] = {};
  memcpy(expect, kSoPin, 16);
  for (int i = 0; i < 20; i++) {
    std::vector<uint8_t> in(slot().guid, slot().guid + 16);
    in.insert(in.end(), expect, expect + 32);
    std::vector<uint8_t> h = Sha256(in);
    memcpy(expect, h.data(), 32);
  }
  uint8_t hash[32];
  ASSERT_EQ(PinHash(slot(), kSoPin, 16, hash), 0u);
  EXPECT_EQ(memcmp(hash, expect, 32), 0);

  for (int i = 0; i < 10; i++) {
    std::vector<uint8_t> in(slot().guid, slot().guid + 16);
    in.insert(in.end(), keystore::kRoleKeyConstant, keystore::kRoleKeyConstant + 8);
    in.insert(in.end(), slot().guid, slot().guid + 16);
    in.insert(in.end(), expect, expect + 32);
    std::vector<uint8_t> h = Sha256(in);
    memcpy(expect, h.data(), 32);
  }
  uint8_t role[32];
  ASSERT_EQ(RoleKey(slot(), hash, role), 0u);
  EXPECT_EQ(memcmp(role, expect, 32), 0);
}

// Every digested field refuses a changed byte; the failure counters and the
// reserved bytes below 0x80 lie outside the digest.
TEST_F(KeystoreTest, ChangedBytesOutsideTheLibrary) {
  CreateKeystore();
  LogOut();
  const std::vector<uint8_t> good = ReadFileBytes(Path(".kst"));
  struct Case {
    size_t offset;
    uint8_t value;
    CK_RV expect;
  } cases[] = {
      {0, 'X', CKR_DEVICE_MEMORY},
      {20, '1', CKR_DEVICE_MEMORY},
      {40, 'Q', CKR_DEVICE_MEMORY},
      {70, '0', CKR_DEVICE_MEMORY},
      {105, 'x', CKR_DEVICE_MEMORY},
      {130, 'x', CKR_DEVICE_MEMORY},
      {160, 'x', CKR_DEVICE_MEMORY},
      {190, '1', CKR_DEVICE_MEMORY},
      {200, 0x55, CKR_DEVICE_MEMORY},
      {226, 0, CKR_DEVICE_MEMORY},
      {230, 0x55, CKR_DEVICE_MEMORY},
      {280, 0x55, CKR_DEVICE_MEMORY},
      {307, 1, CKR_DEVICE_MEMORY},
      {310, 0x55, CKR_DEVICE_MEMORY},
      {370, 0x55, CKR_DEVICE_MEMORY},
      {500, 1, CKR_DEVICE_MEMORY},
      {4095, 1, CKR_DEVICE_MEMORY},
      {358, 0x90, CKR_DEVICE_MEMORY},
      {356, 3, CKR_OK},
      {357, 4, CKR_OK},
      {358, 0x05, CKR_OK},
      {363, 0x7f, CKR_OK},
      {400, 0x55, CKR_OK},  // the seal is checked only at a login
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.offset);
    std::vector<uint8_t> bad = good;
    // A byte that already holds the value (a random GUID or time digit) gets a neighbour instead.
    bad[c.offset] = good[c.offset] == c.value ? static_cast<uint8_t>(c.value ^ 1) : c.value;
    ASSERT_NE(bad, good);
    WriteFileBytes(Path(".kst"), bad);
    EXPECT_EQ(TokenLoad(slot()), c.expect);
  }
  std::vector<uint8_t> counters = good;
  counters[356] = 2;
  counters[357] = 5;
  WriteFileBytes(Path(".kst"), counters);
  ASSERT_EQ(TokenLoad(slot()), CKR_OK);
  EXPECT_EQ(slot().soFailCount, 2u);
  EXPECT_EQ(slot().userFailCount, 5u);
  EXPECT_EQ(memcmp(slot().tokenInfo.label, "unit", 4), 0);
  EXPECT_EQ(slot().tokenInitialized, 1);
  EXPECT_EQ(slot().userPinInitialized, 0);

  std::vector<uint8_t> body = good;
  body.push_back('x');
  WriteFileBytes(Path(".kst"), body);
  EXPECT_EQ(TokenLoad(slot()), CKR_DEVICE_MEMORY) << "the body is digested";
  WriteFileBytes(Path(".kst"), std::vector<uint8_t>(good.begin(), good.begin() + 4095));
  EXPECT_EQ(TokenLoad(slot()), CKR_DEVICE_MEMORY) << "shorter than a header";
  unlink(Path(".kst").c_str());
  EXPECT_EQ(TokenLoad(slot()), CKR_CRYPTOKI_NOT_INITIALIZED);
}

TEST_F(KeystoreTest, SealIsCheckedAtALogin) {
  CreateKeystore();
  const std::vector<uint8_t> good = ReadFileBytes(Path(".kst"));
  memcpy(slot().soPinHash, so_hash_, 32);
  slot().soLoggedIn = 1;
  EXPECT_EQ(TokenLoad(slot()), CKR_OK);
  EXPECT_EQ(slot().soLoggedIn, 1);

  std::vector<uint8_t> bad = good;
  bad[420] ^= 1;
  WriteFileBytes(Path(".kst"), bad);
  EXPECT_EQ(TokenLoad(slot()), CKR_DEVICE_MEMORY);
  EXPECT_EQ(slot().soLoggedIn, 0) << "a broken seal logs both roles out";
}

TEST_F(KeystoreTest, SaveKeepsTheGuidAndRewritesTheDigest) {
  CreateKeystore();
  std::vector<uint8_t> before = ReadFileBytes(Path(".kst"));
  memcpy(slot().soPinHash, so_hash_, 32);
  slot().soLoggedIn = 1;
  ASSERT_EQ(TokenLoad(slot()), CKR_OK);
  slot().state = CKS_RW_SO_FUNCTIONS;
  ASSERT_EQ(TokenFlush(slot()), CKR_OK);
  EXPECT_EQ(ReadFileBytes(Path(".kst")), before) << "nothing changed: nothing written";
  // A counter in memory is not the file's: a save leaves the file's as it is.
  slot().soFailCount = 1;
  TokenObjectsChanged(slot());
  ASSERT_EQ(TokenFlush(slot()), CKR_OK);
  std::vector<uint8_t> after = ReadFileBytes(Path(".kst"));
  ASSERT_EQ(after.size(), 4096u);
  EXPECT_EQ(std::string(after.begin() + 64, after.begin() + 126),
            std::string(before.begin() + 64, before.begin() + 126));
  EXPECT_NE(after[126], 0) << "time of the SO save";
  EXPECT_EQ(after[152], 0) << "no user save";
  EXPECT_EQ(after[356], 0);
  EXPECT_EQ(std::vector<uint8_t>(after.begin() + 364, after.begin() + 396), ExpectedDigest(after));
  EXPECT_EQ(AesCbcDecrypt(master_, slot().guid, after.data() + 396, 48), ExpectedDigest(after));
}

// A protected value that does not decrypt (here: not a key-wrap text at all)
// stays in memory as stored and is written back byte for byte, never
// encrypted a second time.
TEST_F(KeystoreTest, UndecryptableValuesAreKeptByteForByte) {
  ASSERT_TRUE(TemplatesPrepare());
  CreateKeystore();
  const std::string block =
      "<OBJ attrs=0005>\n<ATTR=CKA_CLASS:14=CKO_SECRET_KEY>\n<ATTR=CKA_KEY_TYPE:7=CKK_AES>\n"
      "<ATTR=CKA_TOKEN:1=1>\n<ATTR=CKA_SENSITIVE:1=1>\n"
      "<ATTR=CKA_VALUE:80=00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff0011223344556677>\n"
      "</OBJ>\n";
  std::vector<uint8_t> file = ReadFileBytes(Path(".kst"));
  file.insert(file.end(), block.begin(), block.end());
  memcpy(file.data() + 178, "0000000000000001", 16);
  std::vector<uint8_t> digest = ExpectedDigest(file);
  memcpy(file.data() + 364, digest.data(), 32);
  std::vector<uint8_t> seal = AesCbc(true, master_, slot().guid, digest.data(), 32);
  memcpy(file.data() + 396, seal.data(), 48);
  WriteFileBytes(Path(".kst"), file);

  memcpy(slot().soPinHash, so_hash_, 32);
  slot().soLoggedIn = 1;
  ASSERT_EQ(TokenLoad(slot()), CKR_OK);
  ASSERT_EQ(LListCount(&slot().tokenObjects), 1u);
  // Another change makes a save; the object that did not decrypt rides along.
  ObjectRecord *other = ObjectNew();
  const CK_OBJECT_CLASS cls = CKO_DATA;
  const CK_BBOOL yes = CK_TRUE;
  ObjectAppendAttribute(other, CKA_CLASS, &cls, sizeof(cls));
  ObjectAppendAttribute(other, CKA_TOKEN, &yes, 1);
  LListAppend(&slot().tokenObjects, other);
  ASSERT_EQ(TokenSave(slot()), CKR_OK);
  std::vector<uint8_t> after = ReadFileBytes(Path(".kst"));
  std::string body(after.begin() + 4096, after.end());
  EXPECT_NE(body.find(block), std::string::npos) << body;
  EXPECT_EQ(std::string(after.begin() + 178, after.begin() + 194), "0000000000000002");
}

// A complete journal beside a torn keystore is finished by the next opener;
// a journal that does not verify is dropped and the keystore left alone.
TEST_F(KeystoreTest, JournalFinishesAnInterruptedWrite) {
  CreateKeystore();
  LogOut();
  const std::vector<uint8_t> good = ReadFileBytes(Path(".kst"));
  std::vector<uint8_t> check(32);
  {
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    unsigned int n = 0;
    EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
    EVP_DigestUpdate(md, good.data() + 356, 444 - 356);
    EVP_DigestFinal_ex(md, check.data(), &n);
    EVP_MD_CTX_free(md);
  }
  struct Case {
    const char *name;
    bool journal_ok;
  } cases[] = {{"complete journal", true}, {"torn journal", false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> contents = good;
    if (!c.journal_ok) contents[5000 < contents.size() ? 5000 : 100] ^= 1;
    ASSERT_EQ(JournalWrite(Path(".jnl").c_str(), contents.data(), contents.size(), check.data()), CKR_OK);
    std::vector<uint8_t> torn(good.begin(), good.begin() + 2000);  // killed inside the write in place
    if (!c.journal_ok) torn = good;
    WriteFileBytes(Path(".kst"), torn);
    EXPECT_EQ(TokenLoad(slot()), CKR_OK);
    EXPECT_EQ(ReadFileBytes(Path(".kst")), good);
    std::vector<uint8_t> journal = ReadFileBytes(Path(".jnl"));
    ASSERT_GE(journal.size(), 8u);
    EXPECT_EQ(std::vector<uint8_t>(journal.begin(), journal.begin() + 8), std::vector<uint8_t>(8, 0)) << "marked done";
  }
}

TEST_F(KeystoreTest, EraseZeroesAndRemovesTheFile) {
  CreateKeystore();
  ASSERT_EQ(KeystoreOpen(slot(), KeystoreAccess::kReadWrite), CKR_OK);
  EXPECT_EQ(KeystoreErase(slot()), CKR_OK);
  EXPECT_EQ(slot().keystoreFd, -1);
  EXPECT_NE(access(Path(".kst").c_str(), F_OK), 0);
  EXPECT_EQ(KeystoreErase(slot()), CKR_FUNCTION_FAILED) << "nothing open";
}

// Runs check in a child process and returns its exit status.
template <typename F>
int InChild(F check) {
  pid_t pid = fork();
  if (pid == 0) _exit(check());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(KeystoreTest, RecordLocksAcrossProcesses) {
  CreateKeystore();
  SetLockWaitMilliseconds(100);
  EXPECT_EQ(ProbeKeystore(slot()), KeystoreProbe::kFree);
  ASSERT_EQ(KeystoreOpen(slot(), KeystoreAccess::kReadWrite), CKR_OK);
  EXPECT_EQ(InChild([] {
              SlotRecord &s = Token().slots[0];
              s.keystoreFd = -1;
              if (ProbeKeystore(s) != KeystoreProbe::kWriteLocked) return 1;
              if (KeystoreOpen(s, KeystoreAccess::kRead) == CKR_OK) return 2;
              if (TokenLoad(s) != CKR_DEVICE_ERROR) return 3;  // the wait for the lock ran out
              return 0;
            }),
            0);
  ASSERT_EQ(KeystoreOpen(slot(), KeystoreAccess::kRead), CKR_OK);
  EXPECT_EQ(InChild([] {
              SlotRecord &s = Token().slots[0];
              s.keystoreFd = -1;
              if (ProbeKeystore(s) != KeystoreProbe::kReadLocked) return 1;
              if (KeystoreOpen(s, KeystoreAccess::kRead) != CKR_OK) return 2;  // readers share
              if (KeystoreOpen(s, KeystoreAccess::kReadWrite) == CKR_OK) return 3;
              return 0;
            }),
            0);
  KeystoreClose(slot());
  EXPECT_EQ(InChild([] { return ProbeKeystore(Token().slots[0]) == KeystoreProbe::kFree ? 0 : 1; }), 0);
}

// Once a clock tick has passed since the last write, a refresh lets later
// reads trust the keystore's stat alone; not while a save holds the file,
// since a half-done save's stat would be taken for the file it leaves.
TEST_F(KeystoreTest, StatIsTrustedATickAfterASaveButNotDuringOne) {
  CreateKeystore();
  if (!OnLocalFile(Path(".kst"))) GTEST_SKIP() << "stats are never trusted on the scratch folder's file system";
  ASSERT_EQ(TokenLoad(slot()), CKR_OK);
  usleep(150 * 1000);
  ASSERT_EQ(KeystoreOpen(slot(), KeystoreAccess::kReadWrite), CKR_OK);  // as a save holds it
  EXPECT_EQ(TokenRefresh(slot()), CKR_OK);
  EXPECT_FALSE(TokenSeenUnchanged(slot()));
  KeystoreClose(slot());
  EXPECT_EQ(TokenRefresh(slot()), CKR_OK);
  EXPECT_TRUE(TokenSeenUnchanged(slot()));
}

// A stat tells every later write once the file's newest time lies more than
// a tick of the coarse clock before the clock was read; on a file system of
// whole seconds (no nanoseconds) once a second lies between them.
TEST(TimesSettled, NeedsATickOrAWholeSecond) {
  const struct timespec now = {1000, 500000000};
  struct Case {
    struct timespec ctime, mtime;
    bool settled;
  } cases[] = {
      {{1000, 400000000}, {1000, 400000000}, true},   // 100 ms before
      {{1000, 490000000}, {1000, 400000000}, false},  // changed 10 ms before
      {{1000, 400000000}, {1000, 490000000}, false},  // written 10 ms before
      {{1000, 600000000}, {1000, 400000000}, false},  // after the clock read
      {{999, 0}, {999, 0}, false},                    // whole seconds, the second before
      {{998, 0}, {998, 0}, true},
  };
  for (const Case &c : cases) {
    struct stat st = {};
    st.st_ctim = c.ctime;
    st.st_mtim = c.mtime;
    EXPECT_EQ(TimesSettled(st, now), c.settled) << c.ctime.tv_sec << "." << c.ctime.tv_nsec;
  }
}

TEST_F(KeystoreTest, GuidTextRoundTrip) {
  uint8_t guid[16] = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0x0d, 0xef, 0x3f, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
  char text[37];
  GuidText(guid, text);
  EXPECT_STREQ(text, "12345678-9abc-4def-bf01-020304050607");
  uint8_t back[16];
  GuidParse("12345678-9ABC-4DEF-BF01-0203040506zz", back);
  EXPECT_EQ(back[6], 0x4d);
  EXPECT_EQ(back[15], 0x00) << "characters that are not hexadecimal count as 0";
}

}  // namespace
