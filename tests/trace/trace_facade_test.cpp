// The trace as the library writes it: started by the first ZYN_Init of the
// process when the log file exists in the current directory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "pylzyns.h"
#include "scratch_dir.h"

namespace {

constexpr char kLocalLog[] = "PYLON_CRYPTO.log";

// The line without its clock and process-id columns: "source:S:text".
std::string Body(const std::string &line) {
  if (line.size() < 17 + 17 + 9) return line;
  return line.substr(17, 16) + line.substr(17 + 17 + 8);
}

TEST(TraceFacadeTest, FirstInitWritesHeaderOnceThenEntryAndExit) {
  ScratchDir dir;
  ASSERT_TRUE(dir.Enter());
  WriteFile(kLocalLog, "");
  StatusRecord status = {};
  FacadeContext *first = ZYN_Init(&status, nullptr);
  FacadeContext *second = ZYN_Init(&status, nullptr);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  std::vector<std::string> lines = ReadLines(kLocalLog);
  ZYN_Cleanup(first, &status);
  ZYN_Cleanup(second, &status);

  ASSERT_EQ(lines.size(), 6u);
  EXPECT_NE(lines[0].find(",S:PYLON_CRYPTO pylon step library "), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(",S,CLOCKS_PER_SEC=1000000"), std::string::npos) << lines[1];
  for (size_t i : {2, 4}) EXPECT_EQ(Body(lines[i]), "pyl_wrap2       :S:>ZYN_Init");
  for (size_t i : {3, 5}) EXPECT_EQ(Body(lines[i]), "pyl_wrap2       :S:<ZYN_Init");
}

// The install-path discovery inside the library notes the library's own
// directory when an attach looks for the modules.
TEST(TraceFacadeTest, AttachNotesTheLibraryDirectory) {
  ScratchDir dir;
  ASSERT_TRUE(dir.Enter());
  WriteFile(kLocalLog, "");
  StatusRecord status = {};
  FacadeContext *zyn = ZYN_Init(&status, nullptr);
  ASSERT_NE(zyn, nullptr);
  ZYN_Attach(zyn, &status);
  ZYN_Cleanup(zyn, &status);
  const std::string expected =
      "!pylzyns8_path8_7_22 path " + std::filesystem::canonical(ZYN_LIBRARY_FILE).parent_path().string();
  bool found = false;
  for (const std::string &line : ReadLines(kLocalLog)) {
    if (line.size() >= expected.size() && line.compare(line.size() - expected.size(), expected.size(), expected) == 0) {
      found = found || line.compare(17, 6, "loaded") == 0;
    }
  }
  EXPECT_TRUE(found) << "no note ending in: " << expected;
}

TEST(TraceFacadeTest, NoLogFileMeansNoFile) {
  if (access("/tmp/PYLON_CRYPTO.log", F_OK) == 0) GTEST_SKIP() << "/tmp/PYLON_CRYPTO.log exists on this machine";
  ScratchDir dir;
  ASSERT_TRUE(dir.Enter());
  StatusRecord status = {};
  FacadeContext *zyn = ZYN_Init(&status, nullptr);
  ZYN_Attach(zyn, &status);
  ZYN_Cleanup(zyn, &status);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
