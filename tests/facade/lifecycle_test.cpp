// Lifecycle of a context through the built library: module choice, the
// process-wide settings, statuses, loading, unloading and the attach latch.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "fixture_modules.h"

namespace {

std::string Version(FacadeContext *zyn) {
  char buffer[64] = {};
  StatusRecord status{};
  ZYN_GetValue(zyn, &status, ZYN_VALUE_VERSION, buffer, sizeof(buffer));
  return buffer;
}

void ExpectStatus(const StatusRecord &status, int major, int minor, const char *text) {
  EXPECT_EQ(status.major, major);
  EXPECT_EQ(status.minor, minor);
  EXPECT_STREQ(status.description, text);
}

TEST(Lifecycle, InitReportsOkAndCleanupOfAnUnattachedContextReturnsOne) {
  StatusRecord status{};
  FacadeContext *zyn = ZYN_Init(&status, "/nonexistent");
  ASSERT_NE(zyn, nullptr);
  ExpectStatus(status, 0, 0, "O.K.");
  EXPECT_EQ(ZYN_Cleanup(zyn, &status), 1);
  // The public call accepts null for both arguments and returns 1, unlike ModuleStub::Cleanup,
  // which answers -2 to a null status.
  EXPECT_EQ(ZYN_Cleanup(nullptr, nullptr), 1);
  FacadeContext *without_status = ZYN_Init(nullptr, nullptr);  // a null status is allowed
  EXPECT_NE(without_status, nullptr);
  EXPECT_EQ(ZYN_Cleanup(without_status, nullptr), 1);
}

TEST(Lifecycle, ModuleChoiceByFipsMode) {
  // Both contexts are alive together, so the two generations are loaded side by side, each with
  // its own ModuleStub state.
  AttachedContext plain("record", false);
  AttachedContext fips("record", true);
  EXPECT_EQ(Version(plain.zyn), "fixture 085");
  EXPECT_EQ(Version(fips.zyn), "fixture 084");
  char mode[8] = {};
  StatusRecord status{};
  ZYN_GetValue(fips.zyn, &status, ZYN_FIPS_APPROVED_MODE, mode, sizeof(mode));
  EXPECT_STREQ(mode, "on");  // the attach told the module the mode
}

TEST(Lifecycle, FipsContextFallsBackToTheNewModule) {
  // This variant yields no legacy module, so the failed legacy load leads on to the new one and
  // the attach still returns 1.
  AttachedContext fips("newonly", true);
  EXPECT_EQ(fips.attach, 1);
  EXPECT_EQ(Version(fips.zyn), "fixture 085");
}

TEST(Lifecycle, IgnoreFipsPrefersTheNewModule) {
  setenv("ZYN_IGNORE_FIPS", "Yes", 1);
  AttachedContext fips("record", true);
  EXPECT_EQ(Version(fips.zyn), "fixture 085");
}

TEST(Lifecycle, IgnoreFipsOtherValuesKeepTheLegacyModule) {
  // Setting the variable is not enough; its value counts, and "no" leaves the FIPS preference for
  // the legacy module in place.
  setenv("ZYN_IGNORE_FIPS", "no", 1);
  AttachedContext fips("record", true);
  EXPECT_EQ(Version(fips.zyn), "fixture 084");
}

struct ActiveLibsCase {
  const char *value;
  bool fips;
  int attach;
  const char *version;
};

class ActiveLibs : public ::testing::TestWithParam<ActiveLibsCase> {};

TEST_P(ActiveLibs, EnvironmentSelectsTheActiveModules) {
  const ActiveLibsCase &c = GetParam();
  setenv("PYL_ZYN_ACTIVE_LIBS", c.value, 1);
  AttachedContext ctx("record", c.fips);
  EXPECT_EQ(ctx.attach, c.attach);
  EXPECT_EQ(Version(ctx.zyn), c.version);
}

// Value 1 admits the legacy module and value 2 the new one. "1" forces the legacy module on a
// plain context, "2" the new one on a FIPS context, "3" leaves the choice to the mode, and "0"
// admits none, so attach gives -2 and the built-in version answers.
INSTANTIATE_TEST_SUITE_P(Masks, ActiveLibs,
                         ::testing::Values(ActiveLibsCase{"0", false, -2, "8.7.22.0"},
                                           ActiveLibsCase{"0", true, -2, "8.7.22.0"},
                                           ActiveLibsCase{"1", false, 1, "fixture 084"},
                                           ActiveLibsCase{"2", true, 1, "fixture 085"},
                                           ActiveLibsCase{"3", true, 1, "fixture 084"}));

TEST(Lifecycle, ActiveLibsValueSetsTheMaskForLaterAttaches) {
  StatusRecord status{};
  AttachedContext first("record", false);  // reads the environment (unset) once
  int mask = 1;
  // The mask belongs to the process, so it is set through a null context. A plain context would
  // take the new module, but mask 1 leaves only the legacy one.
  EXPECT_EQ(ZYN_SetValue(nullptr, &status, PYL_ZYN_ACTIVE_LIBS, &mask), 0);
  AttachedContext second("record", false);
  EXPECT_EQ(Version(second.zyn), "fixture 084");
}

TEST(Lifecycle, FipsTextIsCaseInsensitiveAndOtherTextsChangeNothing) {
  StatusRecord status{};
  FacadeContext *zyn = ZYN_Init(&status, FixtureDir("record").c_str());
  ZYN_SetValue(zyn, &status, ZYN_FIPS_APPROVED_MODE, "ON");
  // An unknown text keeps the mode set before it, so the attach still picks the legacy module.
  ZYN_SetValue(zyn, &status, ZYN_FIPS_APPROVED_MODE, "maybe");
  ZYN_Attach(zyn, &status);
  EXPECT_EQ(Version(zyn), "fixture 084");
  ZYN_Cleanup(zyn, &status);
}

TEST(Lifecycle, NoModuleAnywhere) {
  StatusRecord status{};
  FacadeContext *plain = ZYN_Init(&status, "/nonexistent-zyn");
  EXPECT_EQ(ZYN_Attach(plain, &status), -2);
  ExpectStatus(status, -2, 10, "ZYN is not initialized");  // the legacy module was tried last
  FacadeContext *fips = ZYN_Init(&status, "/nonexistent-zyn");
  // FIPS mode reverses the order: the legacy module is tried first and the new one last, so status
  // now carries the new module's failure.
  ZYN_SetValue(fips, &status, ZYN_FIPS_APPROVED_MODE, "on");
  EXPECT_EQ(ZYN_Attach(fips, &status), -2);
  // Only major is compared, because TryCandidate stores errno as the minor code.
  EXPECT_EQ(status.major, 4);  // the new module's dlopen failure
  EXPECT_NE(std::string(status.description).find("/nonexistent-zyn/N/zyn/zynlib/libzynlib085.so"), std::string::npos);
  EXPECT_EQ(ZYN_Cleanup(plain, &status), 1);
  EXPECT_EQ(ZYN_Cleanup(fips, &status), 1);
  EXPECT_EQ(ZYN_Attach(nullptr, &status), -2);
}

// length is the buffer size passed to ZYN_GetValue, and a null value skips the check of the buffer
// text. length must stay below 32, since the test also reads buffer[length].
struct BuiltInCase {
  int id;
  int length;
  int result;
  int major;
  const char *text;
  const char *value;
};

class BuiltInValues : public ::testing::TestWithParam<BuiltInCase> {};

TEST_P(BuiltInValues, AnsweredWithoutAModule) {
  const BuiltInCase &c = GetParam();
  StatusRecord status{};
  FacadeContext *zyn = ZYN_Init(&status, "/nonexistent-zyn");
  char buffer[32];
  memset(buffer, 'x', sizeof(buffer));
  EXPECT_EQ(ZYN_GetValue(zyn, &status, c.id, buffer, c.length), c.result);
  EXPECT_EQ(status.major, c.major);
  EXPECT_STREQ(status.description, c.text);
  if (c.value != nullptr) {
    EXPECT_STREQ(buffer, c.value);
  }
  EXPECT_EQ(buffer[c.length], 'x');  // never written past the length
  ZYN_Cleanup(zyn, &status);
}

INSTANTIATE_TEST_SUITE_P(
    Identifiers, BuiltInValues,
    ::testing::Values(BuiltInCase{2, 8, 1, 1, "Value has been truncated", "8.7.22."},
                      BuiltInCase{2, 9, 0, 0, "O.K.", "8.7.22.0"}, BuiltInCase{0, 4, 0, 0, "O.K.", "off"},
                      BuiltInCase{0, 3, 1, 1, "Value has been truncated", nullptr},
                      BuiltInCase{8, 2, -2, 2, "Value does not meet the minimum size requirement (pyl_wrap2)", nullptr},
                      BuiltInCase{19, 4, 2, -2, "ZYN is not initialized", nullptr},
                      BuiltInCase{99, 4, 2, -2, "ZYN is not initialized", nullptr}));

TEST(Lifecycle, GetValueForTheInstallDirectoryNamesTheLibraryDirectory) {
  StatusRecord status{};
  FacadeContext *zyn = ZYN_Init(&status, "/nonexistent-zyn");
  char dir[256];
  EXPECT_EQ(ZYN_GetValue(zyn, &status, ZYN_VALUE_INSTALL_DIR, dir, sizeof(dir)), 0);
  char expected[256];
  pylzyns_path(expected, sizeof(expected));
  EXPECT_STREQ(dir, expected);
  EXPECT_NE(dir[0], '\0');
  // Four bytes hold three characters and the terminator, and result 1 reports the truncation.
  EXPECT_EQ(ZYN_GetValue(zyn, &status, ZYN_VALUE_INSTALL_DIR, dir, 4), 1);
  EXPECT_EQ(strlen(dir), 3u);
  EXPECT_EQ(ZYN_GetValue(nullptr, nullptr, ZYN_VALUE_VERSION, dir, 4), -2);
  ZYN_Cleanup(zyn, &status);
}

TEST(Lifecycle, SecondLoadReusesTheModuleAndTheLastCleanupUnloadsIt) {
  // Heap objects let the test choose when each cleanup runs. The reference count goes 1, 2, 1, 0,
  // and the module is unloaded at 0.
  auto *first = new AttachedContext("record", false);
  // rec points into the module's own memory and holds no reference, so it must not be read once
  // the second context is deleted.
  FixtureRecord *rec = LoadedRecord("record", false);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->entry_calls, 1);
  EXPECT_NE(std::string(rec->last_dir).find("/record/N"), std::string::npos);
  auto *second = new AttachedContext("record", false);
  EXPECT_EQ(rec->entry_calls, 2);
  EXPECT_EQ(rec->null_dir_calls, 1);  // no new search, no second dlopen
  delete first;
  EXPECT_NE(LoadedRecord("record", false), nullptr);
  EXPECT_EQ(rec->cleanups, 1);
  delete second;
  EXPECT_EQ(LoadedRecord("record", false), nullptr);  // unloaded with the last context
  AttachedContext again("record", false);             // and found anew
  EXPECT_EQ(again.attach, 1);
  ASSERT_NE(LoadedRecord("record", false), nullptr);
  EXPECT_EQ(LoadedRecord("record", false)->entry_calls, 1);
}

TEST(Lifecycle, AttachingAgainReleasesTheEarlierModule) {
  StatusRecord status{};
  FacadeContext *zyn = ZYN_Init(&status, FixtureDir("record").c_str());
  EXPECT_EQ(ZYN_Attach(zyn, &status), 1);
  EXPECT_EQ(ZYN_Attach(zyn, &status), 1);
  // The first hold was released, so the module was unloaded and loaded afresh.
  EXPECT_EQ(LoadedRecord("record", false)->entry_calls, 1);
  // Loading before the release would have reused the module and given 2 entry calls, one with a
  // null directory.
  EXPECT_EQ(LoadedRecord("record", false)->null_dir_calls, 0);
  ZYN_SetValue(zyn, &status, ZYN_FIPS_APPROVED_MODE, "on");
  EXPECT_EQ(ZYN_Attach(zyn, &status), 1);  // the new mode takes effect
  EXPECT_EQ(Version(zyn), "fixture 084");
  EXPECT_EQ(LoadedRecord("record", false), nullptr);  // nothing of the first attaches stays loaded
  EXPECT_EQ(ZYN_Cleanup(zyn, &status), 1);
  EXPECT_EQ(LoadedRecord("record", true), nullptr);
}

TEST(Lifecycle, ActiveLibsWithoutAValueChangesNothing) {
  StatusRecord status{};
  EXPECT_EQ(ZYN_SetValue(nullptr, &status, PYL_ZYN_ACTIVE_LIBS, nullptr), -2);
  AttachedContext ctx("record", false);
  EXPECT_EQ(ctx.attach, 1);
}

TEST(Lifecycle, LegacyModuleUnloadsAndLoadsAgain) {
  for (int round = 0; round < 3; round++) {
    AttachedContext fips("record", true);
    EXPECT_EQ(fips.attach, 1);
  }
  EXPECT_EQ(LoadedRecord("record", true), nullptr);
}

TEST(Lifecycle, FailedAttachLatchesTheGenerationForTheProcess) {
  StatusRecord status{};
  FacadeContext *zyn = ZYN_Init(&status, FixtureDir("failnew").c_str());
  // Result 5 is above 1, so ModuleStub::Attach latches the status. The refusal is returned as it
  // is, without falling back to the legacy module.
  EXPECT_EQ(ZYN_Attach(zyn, &status), 5);
  ExpectStatus(status, 2, 77, "fixture attach refused");
  ZYN_Cleanup(zyn, &status);
  EXPECT_EQ(LoadedRecord("failnew", false), nullptr);  // released after the failure
  // A later context of the same generation fails at once; the legacy one still works.
  AttachedContext later("failnew", false);
  EXPECT_EQ(later.attach, 1);
  EXPECT_EQ(Version(later.zyn), "fixture 084");
  // Load stops at the latched failure before it searches, so the new module is not opened again.
  EXPECT_EQ(LoadedRecord("failnew", false), nullptr);
}

TEST(Lifecycle, MissingAttachEntryAndNullModuleContext) {
  AttachedContext no_attach("noattach", false);
  EXPECT_EQ(no_attach.attach, -2);
  ExpectStatus(no_attach.status, 2, 0, "ZYN_Attach called with unititialized ZYN context");
  StatusRecord status{};
  FacadeContext *zyn = ZYN_Init(&status, FixtureDir("nullctx").c_str());
  ZYN_SetValue(zyn, &status, ZYN_FIPS_APPROVED_MODE, "on");  // legacy absent there: new module tried last
  EXPECT_EQ(ZYN_Attach(zyn, &status), -2);
  // CallEntrySymbol appends "(", the symbol and ") " to the message, hence the trailing space.
  ExpectStatus(status, 2, 3, "ZYN shared library not initialized(N_lib_init) ");
  ZYN_Cleanup(zyn, &status);
}

TEST(Lifecycle, SetValueForwardsToTheModule) {
  AttachedContext ctx("record", false);
  StatusRecord status{};
  // The constructor set the mode to "off", so reading "on" below proves that this call reached the
  // module.
  EXPECT_EQ(ZYN_SetValue(ctx.zyn, &status, 0, "on"), 0);
  ExpectStatus(status, 0, 0, "OK");  // the stub's text
  char mode[8] = {};
  ZYN_GetValue(ctx.zyn, &status, 0, mode, sizeof(mode));
  EXPECT_STREQ(mode, "on");
}

}  // namespace

namespace {

TEST(VersionInfo, BlocksAreWhatMarkerLinesWithTheFileVersions) {
  EXPECT_EQ(sizeof(pylzyns_SCCSInfo), 615u);
  std::string library(pylzyns_SCCSInfo);
  EXPECT_LT(library.size(), 615u);
  for (const char *field : {"CompanyName", "LegalTrademarks", "FileDescription", "FileVersion: 8.7.22.0", "LegalNotice",
                            "ProductName", "ProductVersion"}) {
    EXPECT_NE(library.find(field), std::string::npos) << field;
  }
  size_t start = 0;
  // Visits the start of each line. The loop relies on a final newline, after which start equals
  // the size and the loop ends.
  while (start < library.size()) {
    EXPECT_EQ(library.compare(start, 4, "@(#)"), 0) << library.substr(start);
    start = library.find('\n', start) + 1;
  }
  std::string legacy(pylzyns_Crypto_VersionInfo[0]);
  for (const char *field : {"FileVersion: 8.6.0.0", "ProductName", "BuildDate", "SourceControl"}) {
    EXPECT_NE(legacy.find(field), std::string::npos) << field;
  }
  EXPECT_NE(std::string(pylzyns_Crypto_VersionInfo[1]).find("FileVersion: 8.7.22.0"), std::string::npos);
  EXPECT_EQ(pylzyns_Crypto_VersionInfo[2], nullptr);
}

}  // namespace
