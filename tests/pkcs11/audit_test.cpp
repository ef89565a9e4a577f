// Audit lines: the header once, then one record per call, ten fields in the
// fixed format, the real user's name, nothing secret.
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>

#include <regex>
#include <sstream>

#include "token/audit.h"
#include "core_fixture.h"

namespace {

class AuditTest : public CoreTest {};

std::vector<std::string> Lines(const std::vector<uint8_t> &bytes) {
  std::vector<std::string> lines;
  std::istringstream in(std::string(bytes.begin(), bytes.end()));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> Fields(const std::string &line) {
  std::vector<std::string> fields;
  std::istringstream in(line);
  for (std::string f; std::getline(in, f, ',');) fields.push_back(f);
  return fields;
}

TEST_F(AuditTest, HeaderOnceThenRecords) {
  GuidEnsure(slot());
  ASSERT_EQ(AuditWrite(0, kAuditNone, "C_Login", CKR_PIN_INCORRECT), CKR_OK);
  ASSERT_EQ(AuditWrite(0, kAuditUser, "C_Logout", CKR_OK), CKR_OK);
  ASSERT_EQ(AuditWrite(0, kAuditSo, "C_InitToken", 0x80000001UL), CKR_OK);
  ASSERT_EQ(AuditWrite(0, 3, "C_SetPIN", 0x4UL), CKR_OK);
  std::vector<std::string> lines = Lines(ReadFileBytes(Path(".aud")));
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0] + "\n", AuditHeaderLine());
  EXPECT_EQ(lines[0],
            "Technology      ,Keystore GUID                       ,PID              ,timestamp                ,slot#,"
            "keystore label              ,UserType,User name,function called,result of call");

  std::vector<std::string> f = Fields(lines[1]);
  ASSERT_EQ(f.size(), 10u) << lines[1];
  EXPECT_EQ(f[0], "TOV PKCS#11     ");
  char guid[37];
  GuidText(slot().guid, guid);
  EXPECT_EQ(f[1], guid);
  EXPECT_EQ(f[2].size(), 15u);
  EXPECT_EQ(std::stol(f[2]), static_cast<long>(getpid()));
  EXPECT_TRUE(std::regex_match(f[3], std::regex("[A-Z][a-z]{2} [A-Z][a-z]{2} \\d\\d \\d\\d:\\d\\d:\\d\\d \\d{4} ")))
      << f[3];
  EXPECT_EQ(f[4], "0");
  EXPECT_EQ(f[5], "unit                            ");
  EXPECT_EQ(f[6], "None");
  struct passwd *pw = getpwuid(getuid());
  EXPECT_EQ(f[7], pw != nullptr ? pw->pw_name : "<unknown>");
  EXPECT_EQ(f[8], "C_Login");
  EXPECT_EQ(f[9], "PIN_INCORRECT");

  EXPECT_EQ(Fields(lines[2])[6], "User");
  EXPECT_EQ(Fields(lines[2])[9], "OK");
  EXPECT_EQ(Fields(lines[3])[6], "SO  ");
  EXPECT_EQ(Fields(lines[3])[9], "Vendor defined");
  EXPECT_EQ(Fields(lines[4])[6], "Both??");
  EXPECT_EQ(Fields(lines[4])[9], "(unknown)");
}

TEST_F(AuditTest, UnwritableFolderOrSlotWritesNothing) {
  EXPECT_EQ(AuditWrite(2, kAuditNone, "C_InitToken", CKR_SLOT_ID_INVALID), CKR_SLOT_ID_INVALID);
  if (geteuid() == 0) GTEST_SKIP() << "root writes into any folder";
  chmod(Folder().c_str(), 0500);
  EXPECT_EQ(AuditWrite(0, kAuditNone, "C_Login", CKR_OK), CKR_FUNCTION_FAILED);
  chmod(Folder().c_str(), 0700);
}

// A full disk, made here with the file-size limit, never leaves part of a
// record: what does not fit is cut off again, and an empty file gets the
// header with its first record that fits, also when it was created earlier.
TEST_F(AuditTest, FullDiskLeavesWholeLinesOnly) {
  GuidEnsure(slot());
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto room = [&](rlim_t bytes) {
    struct rlimit limit = {bytes, saved.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  };
  const size_t header = strlen(AuditHeaderLine());

  room(0);
  EXPECT_EQ(AuditWrite(0, kAuditNone, "C_Login", CKR_OK), CKR_FUNCTION_FAILED);
  EXPECT_TRUE(ReadFileBytes(Path(".aud")).empty()) << "created, nothing written";
  room(header + 10);
  EXPECT_EQ(AuditWrite(0, kAuditNone, "C_Login", CKR_OK), CKR_FUNCTION_FAILED);
  EXPECT_TRUE(ReadFileBytes(Path(".aud")).empty()) << "the half record is cut off again";
  room(saved.rlim_cur);
  ASSERT_EQ(AuditWrite(0, kAuditNone, "C_Login", CKR_PIN_INCORRECT), CKR_OK);
  const size_t whole = ReadFileBytes(Path(".aud")).size();
  room(whole + 20);
  EXPECT_EQ(AuditWrite(0, kAuditUser, "C_Logout", CKR_OK), CKR_FUNCTION_FAILED);
  EXPECT_EQ(ReadFileBytes(Path(".aud")).size(), whole);
  room(saved.rlim_cur);
  ASSERT_EQ(AuditWrite(0, kAuditUser, "C_Logout", CKR_OK), CKR_OK);
  signal(SIGXFSZ, SIG_DFL);

  std::vector<uint8_t> bytes = ReadFileBytes(Path(".aud"));
  ASSERT_EQ(bytes.back(), '\n');
  std::vector<std::string> lines = Lines(bytes);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0] + "\n", AuditHeaderLine());
  EXPECT_EQ(Fields(lines[1])[9], "PIN_INCORRECT");
  EXPECT_EQ(Fields(lines[2])[8], "C_Logout");
}

// The audit file stays open between records, yet every record goes to the
// file the path names at that moment, under the same checks as a fresh open:
// a removed file is made again (header first), a file swapped for a link or
// opened up to others gets nothing, and its safe replacement gets the next
// record.
TEST_F(AuditTest, EachRecordGoesToTheSafeFileAtThePath) {
  GuidEnsure(slot());
  const std::string audit = Path(".aud");
  const std::string moved = Folder() + "/moved.aud";
  auto lines = [&] { return Lines(ReadFileBytes(audit)); };
  ASSERT_EQ(AuditWrite(0, kAuditNone, "C_Login", CKR_OK), CKR_OK);
  ASSERT_EQ(lines().size(), 2u);

  ASSERT_EQ(rename(audit.c_str(), moved.c_str()), 0);  // rotated away
  ASSERT_EQ(AuditWrite(0, kAuditUser, "C_Logout", CKR_OK), CKR_OK);
  ASSERT_EQ(lines().size(), 2u);
  EXPECT_EQ(lines()[0] + "\n", AuditHeaderLine());
  EXPECT_EQ(Fields(lines()[1])[8], "C_Logout");
  EXPECT_EQ(Lines(ReadFileBytes(moved)).size(), 2u) << "nothing more for the old file";

  ASSERT_EQ(unlink(audit.c_str()), 0);
  ASSERT_EQ(symlink(moved.c_str(), audit.c_str()), 0);
  EXPECT_EQ(AuditWrite(0, kAuditNone, "C_Login", CKR_OK), CKR_FUNCTION_FAILED);
  EXPECT_EQ(Lines(ReadFileBytes(moved)).size(), 2u) << "the link is not followed";
  ASSERT_EQ(unlink(audit.c_str()), 0);

  ASSERT_EQ(AuditWrite(0, kAuditNone, "C_Login", CKR_OK), CKR_OK);
  ASSERT_EQ(chmod(audit.c_str(), 0622), 0);
  EXPECT_EQ(AuditWrite(0, kAuditUser, "C_Logout", CKR_OK), CKR_FUNCTION_FAILED);
  ASSERT_EQ(chmod(audit.c_str(), 0600), 0);
  ASSERT_EQ(AuditWrite(0, kAuditUser, "C_Logout", CKR_OK), CKR_OK);
  ASSERT_EQ(lines().size(), 3u);
  EXPECT_EQ(Fields(lines()[2])[8], "C_Logout");
}

}  // namespace
