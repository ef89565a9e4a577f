// Trace log lines, file selection and indentation, and the trace notes of the
// install-path discovery.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "loaded.h"
#include "scratch_dir.h"
#include "tracer.h"

namespace {

constexpr char kLocalLog[] = "PYLON_CRYPTO.log";
constexpr char kTmpLog[] = "/tmp/PYLON_CRYPTO.log";
constexpr char kLabel[] = "pylon step library";

// True for "Www Mmm dd hh:mm:ss yyyy " with real day and month names.
bool IsDateText(const std::string &s) {
  static const std::string kDays = "Sun Mon Tue Wed Thu Fri Sat ",
                           kMonths = "Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec ";
  const std::string shape = "www mmm 00 00:00:00 0000 ";
  if (s.size() != shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == '0' && !isdigit(static_cast<unsigned char>(s[i]))) return false;
    if ((shape[i] == ' ' || shape[i] == ':') && s[i] != shape[i]) return false;
  }
  size_t day = kDays.find(s.substr(0, 4)), month = kMonths.find(s.substr(4, 4));
  return day != std::string::npos && day % 4 == 0 && month != std::string::npos && month % 4 == 0;
}

// True for a number right-aligned in its column.
bool IsRightAlignedNumber(const std::string &s) {
  size_t first = s.find_first_not_of(' ');
  return first != std::string::npos && s.find_first_not_of("0123456789", first) == std::string::npos;
}

bool Exists(const std::string &name) { return access(name.c_str(), F_OK) == 0; }

std::string Pad(const std::string &s, size_t width) {
  return s.size() < width ? s + std::string(width - s.size(), ' ') : s;
}

// The columns after the clock: source, process id, separator and "S".
std::string Columns(const char *source, char pid_separator, pid_t pid = getpid()) {
  return Pad(source, 16) + ":" + Pad(std::to_string(pid), 8) + pid_separator + "S";
}

// Checks the right-aligned 16-character clock column and returns the rest.
std::string AfterClock(const std::string &line) {
  EXPECT_GE(line.size(), 17u) << line;
  if (line.size() < 17) return {};
  EXPECT_TRUE(IsRightAlignedNumber(line.substr(0, 16))) << line;
  EXPECT_EQ(line[16], ':') << line;
  return line.substr(17);
}

void ExpectHeader(const std::vector<std::string> &lines, size_t at, const std::string &base, const std::string &label) {
  ASSERT_GE(lines.size(), at + 2);
  std::string prefix = Columns("tracer", ',') + ":" + base + " " + label + " ";
  std::string first = AfterClock(lines[at]);
  ASSERT_EQ(first.substr(0, prefix.size()), prefix);
  EXPECT_TRUE(IsDateText(first.substr(prefix.size()))) << first;
  EXPECT_EQ(AfterClock(lines[at + 1]), Columns("tracer", ',') + ",CLOCKS_PER_SEC=1000000");
}

// Each test runs in a fresh current directory.
class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.Enter()); }
  ScratchDir dir_;
};

TEST_F(TraceTest, NoLogFileMeansNoTraceAndNoFile) {
  if (Exists(kTmpLog)) GTEST_SKIP() << kTmpLog << " exists on this machine";
  TraceStart(kLabel, nullptr);
  EXPECT_FALSE(TraceIsOn());
  TraceEnter("pyl_wrap2", "ZYN_Init");
  TraceNote("pyl_wrap2", "ZYN_Init", "k", "v");
  TraceExit("pyl_wrap2", "ZYN_Init");
  TraceStop();
  EXPECT_FALSE(Exists(kLocalLog));
  EXPECT_FALSE(Exists(kTmpLog));
}

TEST_F(TraceTest, LinesFollowTheirFormats) {
  WriteFile(kLocalLog, "earlier content\n");
  TraceStart(kLabel, nullptr);
  ASSERT_TRUE(TraceIsOn());
  TraceEnter("pyl_wrap2", "ZYN_SetValue");
  TraceNote("pyl_wrap2", "ZYN_SetValue", "PYL_ZYN_ACTIVE_LIBS", " 3");
  TraceEnter("loaded", "pylzyns8_path8_7_22");
  TraceExitResult("loaded", "pylzyns8_path8_7_22", -7);
  TraceExit("pyl_wrap2", "ZYN_SetValue");
  TraceStop();
  EXPECT_FALSE(TraceIsOn());

  std::vector<std::string> lines = ReadLines(kLocalLog);
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines[0], "earlier content");
  ExpectHeader(lines, 1, "PYLON_CRYPTO", kLabel);
  EXPECT_EQ(AfterClock(lines[3]), Columns("pyl_wrap2", ':') + ":>ZYN_SetValue");
  EXPECT_EQ(AfterClock(lines[4]), Columns("pyl_wrap2", ':') + ": !ZYN_SetValue PYL_ZYN_ACTIVE_LIBS  3");
  EXPECT_EQ(AfterClock(lines[5]), Columns("loaded", ':') + ": >pylzyns8_path8_7_22");
  EXPECT_EQ(AfterClock(lines[6]), Columns("loaded", ':') + ": <pylzyns8_path8_7_22 (-7)");
  EXPECT_EQ(AfterClock(lines[7]), Columns("pyl_wrap2", ':') + ":<ZYN_SetValue");
  std::string stop = AfterClock(lines[8]);
  ASSERT_EQ(stop.substr(0, Columns("tracer", ':').size() + 1), Columns("tracer", ':') + ",");
  EXPECT_TRUE(IsDateText(stop.substr(Columns("tracer", ':').size() + 1))) << stop;
  EXPECT_EQ(AfterClock(lines[9]), Columns("tracer", ':') + ":<TRACE ENDS>");
  EXPECT_EQ(lines[10], "");
}

TEST_F(TraceTest, GivenBaseNameCreatesItsLogAndNullLabelIsUnknown) {
  TraceStart(nullptr, "own_base");
  TraceStop();
  std::vector<std::string> lines = ReadLines("own_base.log");
  ExpectHeader(lines, 0, "own_base", "unknown");
  EXPECT_FALSE(Exists(kLocalLog));
}

// Makes each kind of file that must not be taken for a trace log.
enum class Hostile { kFifo, kLinkToFile, kLinkToFifo, kDirectory };
void MakeHostile(Hostile kind, const std::string &name, const std::string &scratch) {
  const std::string target = scratch + "/target";
  switch (kind) {
    case Hostile::kFifo: ASSERT_EQ(mkfifo(name.c_str(), 0600), 0); break;
    case Hostile::kLinkToFile:
      WriteFile(target, "");
      ASSERT_EQ(symlink(target.c_str(), name.c_str()), 0);
      break;
    case Hostile::kLinkToFifo:
      ASSERT_EQ(mkfifo(target.c_str(), 0600), 0);
      ASSERT_EQ(symlink(target.c_str(), name.c_str()), 0);
      break;
    case Hostile::kDirectory: ASSERT_EQ(mkdir(name.c_str(), 0700), 0); break;
  }
}

// Plants kind at log_name from a fresh current directory and starts tracing:
// it must stay off, and nothing may reach the link's target or standard error.
void ExpectHostileLogRefused(Hostile kind, const std::string &log_name) {
  ScratchDir scratch;
  ASSERT_TRUE(scratch.Enter());
  MakeHostile(kind, log_name, scratch.path());
  testing::internal::CaptureStderr();
  TraceStart(kLabel, nullptr);
  bool on = TraceIsOn();
  TraceEnter("pyl_wrap2", "ZYN_Init");
  TraceStop();
  std::string err = testing::internal::GetCapturedStderr();
  unlink(log_name.c_str());  // the /tmp name is shared; the scratch one goes anyway
  EXPECT_FALSE(on);
  EXPECT_EQ(err, "");
  if (kind == Hostile::kLinkToFile) {
    EXPECT_TRUE(ReadLines(scratch.File("target")).empty());
  }
}

// A log that is not a regular file, or one that does not open, leaves tracing
// off: the start returns at once (a FIFO opened for reading would block), and
// nothing reaches the link's target or standard error.
TEST_F(TraceTest, RefusedLogLeavesTracingOffEverywhere) {
  if (Exists(kTmpLog)) GTEST_SKIP() << kTmpLog << " exists on this machine";
  alarm(20);  // a hang fails the test instead of stalling the run
  for (Hostile kind : {Hostile::kFifo, Hostile::kLinkToFile, Hostile::kLinkToFifo, Hostile::kDirectory}) {
    SCOPED_TRACE(static_cast<int>(kind));
    ExpectHostileLogRefused(kind, kLocalLog);
  }
  testing::internal::CaptureStderr();
  TraceStart(kLabel, "no_such_dir/base");
  EXPECT_FALSE(TraceIsOn());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  alarm(0);
}

TEST_F(TraceTest, IndentationStopsAtFortyBlanks) {
  WriteFile(kLocalLog, "");
  TraceStart(kLabel, nullptr);
  constexpr int kLevels = 45;
  for (int i = 0; i < kLevels; ++i) TraceEnter("pyl_wrap2", "f");
  TraceNote("pyl_wrap2", "f", "at", "bottom");
  for (int i = 0; i < kLevels; ++i) TraceExit("pyl_wrap2", "f");
  TraceNote("pyl_wrap2", "f", "at", "top");

  std::vector<std::string> lines = ReadLines(kLocalLog);
  ASSERT_EQ(lines.size(), 2u + 2 * kLevels + 2);
  const std::string fixed = Columns("pyl_wrap2", ':') + ":";
  for (int i = 0; i < kLevels; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(AfterClock(lines[2 + i]), fixed + std::string(std::min(i, 40), ' ') + ">f");
  }
  EXPECT_EQ(AfterClock(lines[2 + kLevels]), fixed + std::string(40, ' ') + "!f at bottom");
  // The depth stops growing at 40, so the exits climb back from 39 to none.
  for (int i = 0; i < kLevels; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(AfterClock(lines[3 + kLevels + i]), fixed + std::string(std::max(39 - i, 0), ' ') + "<f");
  }
  EXPECT_EQ(AfterClock(lines.back()), fixed + "!f at top");
}

TEST_F(TraceTest, ForkChildShowsTheFirstWritersPid) {
  WriteFile(kLocalLog, "");
  TraceStart(kLabel, nullptr);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    TraceNote("pyl_wrap2", "child", "pid", std::to_string(getpid()).c_str());
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  std::vector<std::string> lines = ReadLines(kLocalLog);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(AfterClock(lines[2]), Columns("pyl_wrap2", ':') + ":!child pid " + std::to_string(child));
}

// The trace notes of the install-path discovery, here for the test program's
// own file, which holds the discovery code in this binary.
TEST_F(TraceTest, PathDiscoveryNotesEachStep) {
  WriteFile(kLocalLog, "");
  TraceStart(kLabel, nullptr);
  char dir[4096];
  int n = pylzyns8_path(dir, sizeof dir);
  std::string self = std::filesystem::canonical("/proc/self/exe").string();
  std::string self_dir = self.substr(0, self.rfind('/'));
  ASSERT_EQ(n, static_cast<int>(self_dir.size()));
  EXPECT_EQ(dir, self_dir);

  std::vector<std::string> lines = ReadLines(kLocalLog);
  std::vector<std::string> got;
  for (size_t i = 2; i < lines.size(); ++i) got.push_back(AfterClock(lines[i]));
  const std::string fixed = Columns("loaded", ':') + ":";
  const std::string from = "pylzyns8_loaded_from8_7_22";
  ASSERT_EQ(got.size(), 11u);
  EXPECT_EQ(got[0], fixed + ">pylzyns8_path8_7_22");
  EXPECT_EQ(got[1], fixed + " >" + from);
  EXPECT_EQ(got[2], fixed + "  !" + from + " dladdr rv 1");
  EXPECT_EQ(got[3].substr(0, fixed.size() + 12 + from.size()), fixed + "  !" + from + " foundit ");
  EXPECT_EQ(got[4], fixed + "  !" + from + " realpath rv " + self);
  EXPECT_EQ(got[5], fixed + "  !" + from + " realpath " + self);
  EXPECT_EQ(got[6], fixed + "  !" + from + " path " + self);
  EXPECT_EQ(got[7], fixed + " <" + from);
  EXPECT_EQ(got[8], fixed + " !pylzyns8_path8_7_22 runtimeName " + self);
  EXPECT_EQ(got[9], fixed + " !pylzyns8_path8_7_22 path " + self_dir);
  EXPECT_EQ(got[10], fixed + "<pylzyns8_path8_7_22 (" + std::to_string(n) + ")");
}

TEST_F(TraceTest, DisabledAutopathNotesTheFallback) {
  if (Exists("/usr/local/tov/pyl8_64/lib64/libpyl8zyns_64.so")) GTEST_SKIP() << "fallback install exists";
  setenv("ZYN_DISABLE_AUTOPATH", "yes", 1);
  WriteFile(kLocalLog, "");
  TraceStart(kLabel, nullptr);
  char dir[64] = "untouched";
  EXPECT_EQ(pylzyns8_path(dir, sizeof dir), 0);
  EXPECT_STREQ(dir, "");

  std::vector<std::string> lines = ReadLines(kLocalLog);
  std::vector<std::string> got;
  for (size_t i = 2; i < lines.size(); ++i) got.push_back(AfterClock(lines[i]));
  const std::string note = Columns("loaded", ':') + ":  !pylzyns8_loaded_from8_7_22 ";
  ASSERT_EQ(got.size(), 11u);
  EXPECT_EQ(got[2], note + "dladdr rv 1");
  EXPECT_EQ(got[3], note + "ZYN_DISABLE_AUTOPATH yes");
  EXPECT_EQ(got[4], note + "fallback to install dir /usr/local/tov/pyl8_64/lib64/libpyl8zyns_64.so");
  EXPECT_EQ(got[5], note + "realpath rv NULL");
  EXPECT_EQ(got[6], note + "path NULL");
  EXPECT_EQ(got[8], Columns("loaded", ':') + ": !pylzyns8_path8_7_22 runtimeName NULL");
  EXPECT_EQ(got[9], Columns("loaded", ':') + ": !pylzyns8_path8_7_22 path ");
  EXPECT_EQ(got[10], Columns("loaded", ':') + ":<pylzyns8_path8_7_22 (0)");
}

// Uses the shared /tmp log name, so it runs serially and removes what it made.
TEST(TraceTmpTest, LogInTmpIsUsedWhenNoneIsLocal) {
  if (Exists(kTmpLog)) GTEST_SKIP() << kTmpLog << " exists on this machine; not touching it";
  ScratchDir dir;
  ASSERT_TRUE(dir.Enter());
  WriteFile(kTmpLog, "");
  TraceStart(kLabel, nullptr);
  TraceEnter("pyl_wrap2", "ZYN_Init");
  TraceExit("pyl_wrap2", "ZYN_Init");
  std::vector<std::string> lines = ReadLines(kTmpLog);
  unlink(kTmpLog);
  EXPECT_FALSE(Exists(kLocalLog));
  ExpectHeader(lines, 0, "PYLON_CRYPTO", kLabel);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(AfterClock(lines[2]), Columns("pyl_wrap2", ':') + ":>ZYN_Init");
  EXPECT_EQ(AfterClock(lines[3]), Columns("pyl_wrap2", ':') + ":<ZYN_Init");
}

// A FIFO or a symbolic link planted as the /tmp log neither hangs the start
// nor redirects the trace.
TEST(TraceTmpTest, PlantedTmpLogIsRefused) {
  if (Exists(kTmpLog)) GTEST_SKIP() << kTmpLog << " exists on this machine; not touching it";
  alarm(20);
  for (Hostile kind : {Hostile::kFifo, Hostile::kLinkToFile, Hostile::kLinkToFifo}) {
    SCOPED_TRACE(static_cast<int>(kind));
    ExpectHostileLogRefused(kind, kTmpLog);
  }
  alarm(0);
}

}  // namespace
