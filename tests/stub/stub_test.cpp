// The module stub on its own: directory limits, the search order and statuses.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "env_guard.h"
#include "fixture_modules.h"
#include "module_stub.h"
#include "zyn_thunks.h"

namespace {

// Here the directory is too long by itself, which fails the load with a status. The next test
// covers one that becomes too long only with the file name added.
TEST(Stub, DirectoryOf4096CharactersIsTooLarge) {
  StatusRecord status{};
  std::string dir(4096, 'd');
  EXPECT_EQ(NewStub::Load(&status, dir.c_str()), nullptr);
  EXPECT_EQ(status.major, 2);
  EXPECT_EQ(status.minor, 9);
  EXPECT_STREQ(status.description, "Parameter is too large");
  EXPECT_EQ(status.mode, -1);
}

TEST(Stub, OverlongCandidateIsSkippedWithoutAStatusChange) {
  EnvGuard path("LD_LIBRARY_PATH", nullptr);
  StatusRecord status{};
  // Adding the 27 characters of "/zyn/zynlib/libzynlib085.so" makes 4096. With LD_LIBRARY_PATH
  // unset this is the sole candidate, so skipping it leaves nothing to load.
  std::string dir(4069, 'd');
  StubContext *sc = NewStub::Load(&status, dir.c_str());
  EXPECT_EQ(status.major, 0);
  EXPECT_STREQ(status.description, "O.K.");
  ASSERT_NE(sc, nullptr);
  EXPECT_EQ(sc->module_ctx, nullptr);  // nothing was loaded; attach refuses it
  EXPECT_EQ(NewStub::Attach(sc, &status), -2);
  EXPECT_STREQ(status.description, "ZYN_Attach called with NULL ZYN context");
  // A context that loaded nothing still has to be handed to Cleanup, which answers 1 for it.
  EXPECT_EQ(NewStub::Cleanup(sc, &status), 1);
}

// One LD_LIBRARY_PATH value and the full candidate list, in order, expected for the directory
// /i/N.
struct SearchCase {
  const char *ld_library_path;  // null: unset
  std::vector<std::string> expected;
};

class SearchOrder : public ::testing::TestWithParam<SearchCase> {};

// The guard has to be in place before the call, because the candidates depend on the variable's
// current value.
TEST_P(SearchOrder, CandidatesFollowTheDirectoryAndLdLibraryPath) {
  const SearchCase &c = GetParam();
  EnvGuard path("LD_LIBRARY_PATH", c.ld_library_path);
  EXPECT_EQ(StubSearchCandidates("/i/N"), c.expected);
}

// The directory comes first and, when the variable is set, even to an empty string, once more at
// the end. Between them each usable element is followed by its parent: /opt/a/lib64 gives itself
// and /opt/a. The one-character x adds nothing, and ab, having no slash, adds only itself.
INSTANTIATE_TEST_SUITE_P(Paths, SearchOrder,
                         ::testing::Values(SearchCase{nullptr, {"/i/N"}}, SearchCase{"", {"/i/N", "/i/N"}},
                                           SearchCase{"/opt/a/lib64:/opt/b",
                                                      {"/i/N", "/opt/a/lib64", "/opt/a", "/opt/b", "/opt", "/i/N"}},
                                           SearchCase{"x:/o::ab:", {"/i/N", "/o", "", "ab", "/i/N"}},
                                           SearchCase{":/p/q", {"/i/N", "/p/q", "/p", "/i/N"}}));

// The directory is tried again after the LD_LIBRARY_PATH entries, so the final failure names it
// and not /nonexistent-a.
TEST(Stub, LastCandidateTriedIsReported) {
  EnvGuard path("LD_LIBRARY_PATH", "/nonexistent-a");
  StatusRecord status{};
  EXPECT_EQ(NewStub::Load(&status, "/nonexistent-i/N"), nullptr);
  EXPECT_EQ(status.major, 4);
  EXPECT_NE(std::string(status.description).find("/nonexistent-i/N/zyn/zynlib/libzynlib085.so"), std::string::npos);
}

// A candidate whose entry call fails is reported for itself, not with the
// dlopen failure of the candidate tried before it.
TEST(Stub, EntryFailureOfTheLastCandidateIsReportedForIt) {
  EnvGuard path("LD_LIBRARY_PATH", "/nonexistent-a");  // tried between the two nullctx candidates
  StatusRecord status{};
  EXPECT_EQ(NewStub::Load(&status, (FixtureDir("nullctx") + "/N").c_str()), nullptr);
  EXPECT_EQ(status.major, 2);
  EXPECT_EQ(status.minor, 3);
  EXPECT_STREQ(status.description, "ZYN shared library not initialized(N_lib_init) ");
}

// A module context whose table pointer is null is refused like an empty entry.
TEST(Stub, ModuleContextWithoutTableGivesTheFailureValues) {
  // The single slot is the table pointer, so the context is non-null while its table is null.
  void *module_ctx[1] = {nullptr};
  StubContext sc{module_ctx};
  StatusRecord status{};
  EXPECT_EQ(NewStub::Attach(&sc, &status), -2);
  EXPECT_STREQ(status.description, "ZYN_Attach called with unititialized ZYN context");
  // SetValue answers 0 here, unlike the 2 it gives for a null context in the next test.
  EXPECT_EQ(NewStub::SetValue(&sc, &status, 0, "on"), 0);
  EXPECT_EQ(Thunk_EVP_DigestUpdate<NewModuleTraits>(&sc, nullptr, nullptr, 0), -2);
  EXPECT_EQ(Thunk_EVP_MD_CTX_new<LegacyModuleTraits>(&sc), nullptr);
  // The same -2 as above, seen through an unsigned 32-bit return type.
  EXPECT_EQ(Thunk_RNG_Generate<NewModuleTraits>(&sc, nullptr, nullptr, 0, nullptr, 0), 0xFFFFFFFEu);
  // There is no result to compare; the call just has to return.
  Thunk_EVP_MD_CTX_init<NewModuleTraits>(&sc, nullptr);
}

// Without a status record the return value is the only report. For a null context Cleanup gives -2
// without a record and 2 with one.
TEST(Stub, CallsWithoutStatusOrContext) {
  EXPECT_EQ(NewStub::Load(nullptr, "/x"), nullptr);
  EXPECT_EQ(NewStub::SetValue(nullptr, nullptr, 0, "on"), 2);
  EXPECT_EQ(NewStub::Cleanup(nullptr, nullptr), -2);
  EXPECT_EQ(NewStub::Attach(nullptr, nullptr), -2);
  StatusRecord status{};
  EXPECT_EQ(NewStub::SetValue(nullptr, &status, 0, "on"), 2);
  // Read before the legacy call below is given the same record.
  EXPECT_EQ(status.minor, 14);
  EXPECT_EQ(LegacyStub::SetValue(nullptr, &status, 0, "on"), 0);  // the legacy stub answers 0
  EXPECT_STREQ(status.description, "Attempted to set an initialization value when ZYN was in an uninitialized state");
  EXPECT_EQ(NewStub::Cleanup(nullptr, &status), 2);
  EXPECT_STREQ(status.description, "ZYN has not been initialized");
  EXPECT_EQ(status.mode, -1);
}

TEST(Stub, SymbolTextsAreAppendedOnlyWhileThereIsRoom) {
  StatusRecord status{};
  std::string long_text(250, 'a');
  zyn::abi::FillStatus(&status, zyn::abi::kStatusError, 3, long_text.c_str());
  // The description holds 255 characters: 250 plus "(" makes 251, so four characters of the symbol
  // fit and the closing text is dropped.
  AppendStatusText(&status, "(");
  AppendStatusText(&status, "N_lib_init");
  AppendStatusText(&status, ") ");
  EXPECT_EQ(strlen(status.description), 255u);
  EXPECT_EQ(std::string(status.description), long_text + "(N_li");
}

// With the variable unset the directory is the one candidate, so the description must name its 084
// file.
TEST(Stub, LegacyLoadTriesTheLegacyFileBelowTheDirectory) {
  EnvGuard path("LD_LIBRARY_PATH", nullptr);
  StatusRecord status{};
  EXPECT_EQ(LegacyStub::Load(&status, "/i/C"), nullptr);
  EXPECT_NE(std::string(status.description).find("/i/C/zyn/zynlib/libzynlib084.so"), std::string::npos);
}

}  // namespace
