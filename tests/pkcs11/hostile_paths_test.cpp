// A FIFO or a symbolic link planted at a path the library opens (the trace log
// in the current directory, the audit file, the keystore and its journal)
// makes no call hang and nothing is written through the link. Around a
// planted trace log or audit file the token works as without it; a planted
// keystore or journal makes token initialisation fail and say so.
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <tuple>

#include "token_fixture.h"

namespace {

enum class Plant { kFifo, kLinkToFile, kLinkToFifo };
enum class Where { kTraceLog, kAuditFile, kKeystore, kJournal };

const char *WhereName(Where w) {
  switch (w) {
    case Where::kTraceLog: return "TraceLog";
    case Where::kAuditFile: return "AuditFile";
    case Where::kKeystore: return "Keystore";
    case Where::kJournal: return "Journal";
  }
  return "?";
}

const char *PlantName(Plant p) {
  switch (p) {
    case Plant::kFifo: return "Fifo";
    case Plant::kLinkToFile: return "LinkToFile";
    case Plant::kLinkToFifo: return "LinkToFifo";
  }
  return "?";
}

class HostilePath : public TokenTest, public testing::WithParamInterface<std::tuple<Where, Plant>> {
 protected:
  Where where() const { return std::get<0>(GetParam()); }
  Plant plant() const { return std::get<1>(GetParam()); }

  // The trace log is looked for at the process's first ZYN_Init, which the
  // fixture's set-up makes, so it is planted first; the audit file after the
  // fixture has cleared the keystore folder.
  void SetUp() override {
    alarm(60);  // a hang fails the test instead of stalling the run
    char templ[] = "/tmp/zyn_hostile_XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    scratch_ = templ;
    previous_ = std::filesystem::current_path();
    ASSERT_EQ(chdir(scratch_.c_str()), 0);
    if (where() == Where::kTraceLog) PlantAt("PYLON_CRYPTO.log");
    testing::internal::CaptureStderr();
    capturing_ = true;
    TokenTest::SetUp();
    if (where() == Where::kAuditFile) PlantAt(Path(0, ".aud"));
    if (where() == Where::kKeystore) PlantAt(Path(0, ".kst"));
    if (where() == Where::kJournal) PlantAt(Path(0, ".jnl"));
  }

  void TearDown() override {
    TokenTest::TearDown();
    if (capturing_) testing::internal::GetCapturedStderr();
    for (const char *suffix : {".aud", ".kst", ".jnl"}) unlink(Path(0, suffix).c_str());
    (void)!chdir(previous_.c_str());
    std::error_code ec;
    std::filesystem::remove_all(scratch_, ec);
    alarm(0);
  }

  void PlantAt(const std::string &path) {
    planted_ = path;
    target_ = scratch_ + "/target";
    if (plant() == Plant::kLinkToFile) std::ofstream(target_).flush();
    const std::string &fifo = plant() == Plant::kFifo ? path : target_;
    if (plant() != Plant::kLinkToFile) {
      ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    }
    if (plant() != Plant::kFifo) {
      ASSERT_EQ(symlink(target_.c_str(), path.c_str()), 0);
    }
  }

  // The planted entry is still what it was, and nothing went through it.
  void ExpectPlantUntouched() {
    struct stat st;
    ASSERT_EQ(lstat(planted_.c_str(), &st), 0);
    EXPECT_EQ(S_ISFIFO(st.st_mode), plant() == Plant::kFifo);
    EXPECT_EQ(S_ISLNK(st.st_mode), plant() != Plant::kFifo);
    if (plant() == Plant::kLinkToFile) {
      ASSERT_EQ(stat(target_.c_str(), &st), 0);
      EXPECT_EQ(st.st_size, 0) << "written through the link";
    }
  }

  std::string scratch_, target_, planted_;
  std::filesystem::path previous_;
  bool capturing_ = false;
};

// A token's life that opens every path: start-up (trace), token and PIN
// set-up and logins (audit, keystore, journal), a token object saved and found
// again.
TEST_P(HostilePath, TokenWorksAndThePlantIsLeftAlone) {
  if (where() == Where::kKeystore || where() == Where::kJournal) GTEST_SKIP() << "the token cannot work";
  CK(f_->C_Initialize(nullptr));
  InitTokenWithUser(0);
  CK_SESSION_HANDLE h = Open(0, true);
  CK(f_->C_Login(h, CKU_USER, Pin(kUserPin), kPinLen));
  CreateData(h, "planted", "value");
  CK(f_->C_Logout(h));
  CK(f_->C_Login(h, CKU_USER, Pin(kUserPin), kPinLen));
  EXPECT_EQ(FindByLabel(h, "planted").size(), 1u);
  CK(f_->C_Finalize(nullptr));
  capturing_ = false;
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "the trace must not fall back to standard error";
  ExpectPlantUntouched();
}

// Token initialisation writes the keystore through its journal: with either
// planted it fails, and the token stays uninitialised.
TEST_P(HostilePath, KeystoreFilesAreRefused) {
  if (where() != Where::kKeystore && where() != Where::kJournal) GTEST_SKIP() << "covered by the token's life";
  CK(f_->C_Initialize(nullptr));
  CK_UTF8CHAR label[32];
  memset(label, ' ', sizeof(label));
  EXPECT_NE(f_->C_InitToken(0, Pin(kSoPin), kPinLen, label), static_cast<CK_RV>(CKR_OK));
  EXPECT_EQ(TokenFlags(0) & CKF_TOKEN_INITIALIZED, 0u);
  CK_SESSION_HANDLE h = Open(0, false);
  EXPECT_NE(f_->C_Login(h, CKU_SO, Pin(kSoPin), kPinLen), static_cast<CK_RV>(CKR_OK));
  CK(f_->C_Finalize(nullptr));
  capturing_ = false;
  testing::internal::GetCapturedStderr();
  ExpectPlantUntouched();
}

INSTANTIATE_TEST_SUITE_P(Paths, HostilePath,
                         testing::Combine(testing::Values(Where::kTraceLog, Where::kAuditFile, Where::kKeystore,
                                                          Where::kJournal),
                                          testing::Values(Plant::kFifo, Plant::kLinkToFile, Plant::kLinkToFifo)),
                         [](const testing::TestParamInfo<std::tuple<Where, Plant>> &info) {
                           return std::string(WhereName(std::get<0>(info.param))) + PlantName(std::get<1>(info.param));
                         });

}  // namespace
