// The trace as the library writes it: started by the first ZYN_Init of the
// process when the log file exists in the current directory.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "pylzyns.h"
#include "scratch_dir.h"

namespace {

// Drives the library through its public calls inside a scratch directory and reads back the log it
// leaves there. The log file has to exist before ZYN_Init, and because the trace starts with the
// first ZYN_Init of the process, each test counts on being the first to make that call in its
// process. Clock and process id vary from run to run, so Body cuts them out before lines are
// compared.
constexpr char kLocalLog[] = "PYLON_CRYPTO.log";

// The line without its clock and process-id columns: "source:S:text".
std::string Body(const std::string &line) {
  // The clock and the source each take 16 characters and a colon, and the process id takes 8, so
  // the text after it starts at offset 42. A line of fewer than 43 characters comes back whole,
  // which also keeps substr within its range.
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
  // Read before the cleanup calls, so nothing they may write can enter the count: two header lines
  // plus two for each ZYN_Init make six.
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
  // The canonical form resolves symbolic links, so the comparison does not depend on how the build
  // names the library file.
  const std::string expected =
      "!pylzyns8_path8_7_22 path " + std::filesystem::canonical(ZYN_LIBRARY_FILE).parent_path().string();
  bool found = false;
  for (const std::string &line : ReadLines(kLocalLog)) {
    // Only the end of the line is compared, which skips the varying columns and the indentation.
    // The expected text is itself longer than 17 characters, so the source column checked next is
    // within the line.
    if (line.size() >= expected.size() && line.compare(line.size() - expected.size(), expected.size(), expected) == 0) {
      found = found || line.compare(17, 6, "loaded") == 0;
    }
  }
  EXPECT_TRUE(found) << "no note ending in: " << expected;
}

// Setting the mode and a failed attach: every trace point and note in order.
TEST(TraceFacadeTest, SetValueAndAttachTraceTheModuleChoice) {
  // A value inherited from the caller's environment could change the notes; the expected list has
  // (null) for this variable.
  unsetenv("PYL_ZYN_ACTIVE_LIBS");
  unsetenv("ZYN_IGNORE_FIPS");
  ScratchDir dir;
  ASSERT_TRUE(dir.Enter());
  WriteFile(kLocalLog, "");
  StatusRecord status = {};
  FacadeContext *zyn = ZYN_Init(&status, "/nonexistent-zyn");
  ZYN_SetValue(zyn, &status, ZYN_FIPS_APPROVED_MODE, "On");
  ZYN_SetValue(zyn, &status, ZYN_FIPS_APPROVED_MODE, nullptr);  // no text: the mode stays
  EXPECT_EQ(ZYN_Attach(zyn, &status), -2);
  std::vector<std::string> lines = ReadLines(kLocalLog);
  ZYN_Cleanup(zyn, &status);

  const std::vector<std::string> expected = {
      ":S:>ZYN_SetValue",
      ":S: !ZYN_SetValue ZYN_FIPS_APPROVED_MODE in On",
      ":S: !ZYN_SetValue ZYN_FIPS_APPROVED_MODE set to on",
      ":S:<ZYN_SetValue (0)",
      ":S:>ZYN_SetValue",
      ":S: !ZYN_SetValue ZYN_FIPS_APPROVED_MODE in (null)",
      ":S: !ZYN_SetValue ZYN_FIPS_APPROVED_MODE set to on",
      ":S:<ZYN_SetValue (0)",
      ":S:>ZYN_Attach",
      ":S: >ZYN_InitReal",
      ":S:  >libsCheck",
      ":S:   !libsCheck PYL_ZYN_ACTIVE_LIBS (null)",
      ":S:  <libsCheck",
      ":S: <ZYN_InitReal",
      ":S: >ZYN_InitReal",
      ":S:  >libsCheck",
      ":S:  <libsCheck",
      ":S: <ZYN_InitReal",
      ":S: !ZYN_Attach internal ZYN_FIPS_APPROVED_MODE set on",
      ":S:<ZYN_Attach (-2)",
  };
  // The first four lines are the two header lines and the entry and exit of ZYN_Init, so the
  // comparison starts at index 4.
  ASSERT_EQ(lines.size(), 4 + expected.size());
  for (size_t i = 0; i < expected.size(); i++) {
    EXPECT_EQ(Body(lines[4 + i]), "pyl_wrap2       " + expected[i]) << i;
  }
}

TEST(TraceFacadeTest, NoLogFileMeansNoFile) {
  // An existing log in /tmp could be picked up instead, and the test would then write to it.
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
