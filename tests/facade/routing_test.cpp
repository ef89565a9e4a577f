// Every routed function reaches its table entry with its arguments in order,
// and answers its failure value when no module can serve it.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <vector>

#include "fixture_modules.h"

namespace {

// Runs a generated table of facade calls and compares what the fixture module recorded with what
// each call passed. A row's invoke makes the call and returns its result as 64 bits; the row's
// other fields say which entry, arguments and failure value to expect. The record stays with the
// loaded module between calls, so the tests reset rec->entry or note rec->calls beforehand to tell
// a fresh delivery from an old one. The last tests call single functions directly for cases the
// table does not express.
enum RouteClass { kEither, kAll, kNew, kFixed };
enum ResultKind { kVoid, kPointer, kValue };

struct CatalogueRow {
  int entry;
  const char *name;
  RouteClass route;
  ResultKind result;
  int argc;
  // When set, the module's own context fills args[0] and the caller's arguments start at args[1].
  bool ctx_first;
  uint64_t fail;
  // One mask per argument, so at least argc of them; only the masked bits are compared.
  std::vector<uint64_t> masks;
  uint64_t (*invoke)(FacadeContext *);
};

const std::vector<CatalogueRow> &Rows() {
  // The macro is variadic because a braced mask list contains commas, which the preprocessor would
  // otherwise take as separators between macro arguments.
  static const std::vector<CatalogueRow> rows = {
#define CATALOGUE_ROW(entry, name, route, result, argc, ctx_first, fail, ...) \
  {entry, name, route, result, argc, ctx_first, fail, __VA_ARGS__},
#include "catalogue_rows.inc"
#undef CATALOGUE_ROW
  };
  return rows;
}

// The value the generated call passes as argument i (see the generator).
uint64_t SampleArg(int i) { return 0x1000 + 0x10 * static_cast<uint64_t>(i) + 1; }

void ExpectDelivered(const CatalogueRow &row, const FixtureRecord &rec, uint64_t result, bool legacy) {
  SCOPED_TRACE(row.name);
  // This leaves only the helper, so the caller's loop still goes on to the next row.
  ASSERT_EQ(rec.entry, row.entry);
  int first = row.ctx_first ? 1 : 0;
  if (row.ctx_first) {
    EXPECT_EQ(rec.args[0], reinterpret_cast<uintptr_t>(rec.module_ctx));
  }
  for (int i = 0; i < row.argc; i++) {
    // The samples differ by position, 0x1001, 0x1011, 0x1021 and so on, so two swapped arguments
    // show up wherever the mask keeps the differing bits.
    EXPECT_EQ(rec.args[first + i] & row.masks[i], SampleArg(i) & row.masks[i]) << "argument " << i;
  }
  if (row.result == kValue) {
    // The expected result encodes the entry: entry 21 must give 0x5015. Values are compared in the
    // low 32 bits only, pointers in full.
    EXPECT_EQ(result & 0xffffffffu, 0x5000u + row.entry);
  }
  if (row.result == kPointer) {
    EXPECT_EQ(result, 0x5000u + row.entry);
  }
  (void)legacy;
}

TEST(Routing, EveryEntryOfTheNewModuleGetsItsArgumentsInOrder) {
  AttachedContext ctx("record", false);
  ASSERT_EQ(ctx.attach, 1);
  FixtureRecord *rec = LoadedRecord("record", false);
  ASSERT_NE(rec, nullptr);
  for (const CatalogueRow &row : Rows()) {
    // Without this reset, a call that never arrived could pass on an entry number left from
    // before.
    rec->entry = -1;
    uint64_t result = row.invoke(ctx.zyn);
    ExpectDelivered(row, *rec, result, false);
  }
}

TEST(Routing, LegacyModuleServesItsEntriesAndRefusesNewModuleOnes) {
  AttachedContext ctx("record", true);
  ASSERT_EQ(ctx.attach, 1);
  FixtureRecord *rec = LoadedRecord("record", true);
  ASSERT_NE(rec, nullptr);
  for (const CatalogueRow &row : Rows()) {
    SCOPED_TRACE(row.name);
    rec->entry = -1;
    int calls = rec->calls;
    uint64_t result = row.invoke(ctx.zyn);
    if (row.route == kNew) {
      // An unchanged counter shows that the call was refused in the facade; for void functions
      // this is the only evidence.
      EXPECT_EQ(rec->calls, calls) << "new-module-only function reached the legacy module";
      if (row.result == kValue) {
        EXPECT_EQ(static_cast<int32_t>(result), -3);
      }
      if (row.result == kPointer) {
        EXPECT_EQ(result, 0u);
      }
      continue;
    }
    ExpectDelivered(row, *rec, result, true);
  }
}

TEST(Routing, NullContextAndUnattachedContextGiveTheFailureValues) {
  StatusRecord status{};
  FacadeContext *unattached = ZYN_Init(&status, "/nonexistent-zyn-dir");
  ASSERT_EQ(ZYN_Attach(unattached, &status), -2);
  for (const CatalogueRow &row : Rows()) {
    SCOPED_TRACE(row.name);
    // There is no result to compare, so these rows only show that both calls return.
    if (row.result == kVoid) {
      row.invoke(nullptr);
      row.invoke(unattached);
      continue;
    }
    uint64_t mask = row.result == kPointer ? ~0ull : 0xffffffffull;
    EXPECT_EQ(row.invoke(nullptr) & mask, row.fail & mask);
    // On an unattached context, value functions of the new module answer -3 whatever row.fail
    // holds. After masking that is 0xfffffffd. Pointer rows keep row.fail.
    uint64_t unattached_fail = row.route == kNew && row.result == kValue ? static_cast<uint64_t>(-3) : row.fail;
    EXPECT_EQ(row.invoke(unattached) & mask, unattached_fail & mask);
  }
  ZYN_Cleanup(unattached, &status);
}

TEST(Routing, NamedFailureValues) {
  StatusRecord status{};
  FacadeContext *zyn = ZYN_Init(&status, "/nonexistent-zyn-dir");
  ZYN_Attach(zyn, &status);
  EXPECT_EQ(ZYN_EVP_DigestInit(zyn, nullptr, nullptr), -2);
  EXPECT_EQ(ZYN_EVP_MD_CTX_new(zyn), nullptr);
  // 4294967294 is -2 read as an unsigned 32-bit number.
  EXPECT_EQ(ZYN_RNG_Generate(zyn, nullptr, nullptr, 0, nullptr, 0), 4294967294u);
  EXPECT_EQ(ZYN_EVP_DigestSign(zyn, nullptr, nullptr, nullptr, nullptr, 0), -3);
  EXPECT_EQ(ZYN_EVP_PKEY_new_raw_public_key(zyn, 0, nullptr, nullptr, 0), nullptr);
  EXPECT_EQ(ZYN_MemCheck_stop(zyn), -3);
  ZYN_Cleanup(zyn, &status);
}

TEST(Routing, MemCheckAnswersMinusThreeOnAnAttachedContext) {
  AttachedContext ctx("record", false);
  EXPECT_EQ(ZYN_MemCheck_start(ctx.zyn), -3);
}

TEST(Routing, GenerateRandomSeedPassesThreeArgumentsToTheLegacyModule) {
  AttachedContext legacy("record", true);
  FixtureRecord *rec = LoadedRecord("record", true);
  ASSERT_NE(rec, nullptr);
  unsigned char buffer[8];
  StatusRecord status;
  // The non-zero fill makes a zero major afterwards proof that the call cleared it.
  memset(&status, 0x55, sizeof(status));
  ZYN_GenerateRandomSeed(legacy.zyn, &status, 8, buffer);
  EXPECT_EQ(status.major, 0);  // cleared first
  EXPECT_EQ(rec->entry, zyn::abi::kEntryRandomSeed);
  EXPECT_EQ(rec->args[0], reinterpret_cast<uintptr_t>(&status));
  EXPECT_EQ(static_cast<int>(rec->args[1]), 8);
  EXPECT_EQ(rec->args[2], reinterpret_cast<uintptr_t>(buffer));
}

TEST(Routing, GenerateRandomSeedGivesTheNewModuleItsContextFirst) {
  AttachedContext ctx("record", false);
  FixtureRecord *rec = LoadedRecord("record", false);
  unsigned char buffer[8];
  StatusRecord status;
  ZYN_GenerateRandomSeed(ctx.zyn, &status, 8, buffer);
  EXPECT_EQ(rec->entry, zyn::abi::kEntryRandomSeed);
  EXPECT_EQ(rec->args[0], reinterpret_cast<uintptr_t>(rec->module_ctx));
  EXPECT_EQ(rec->args[1], reinterpret_cast<uintptr_t>(&status));
  EXPECT_EQ(static_cast<int>(rec->args[2]), 8);
}

TEST(Routing, NullTableEntriesGiveTheFailureValueWithoutACall) {
  AttachedContext ctx("nullentries", false);
  ASSERT_EQ(ctx.attach, 1);
  FixtureRecord *rec = LoadedRecord("nullentries", false);
  // Taken before the calls, since the record may already count earlier ones.
  int calls = rec->calls;
  EXPECT_EQ(ZYN_EVP_DigestUpdate(ctx.zyn, nullptr, nullptr, 0), -2);
  EXPECT_EQ(ZYN_EVP_MD_CTX_new(ctx.zyn), nullptr);
  EXPECT_EQ(rec->calls, calls);
  EXPECT_NE(ZYN_EVP_DigestFinal(ctx.zyn, nullptr, nullptr, nullptr), -2);  // entry 21 is there
}

TEST(Routing, GetStatusReachesEntryZeroOrReportsNotInitialized) {
  StatusRecord status{};
  EXPECT_EQ(ZYN_GetStatus(nullptr, &status), -2);
  EXPECT_EQ(status.major, 2);
  EXPECT_EQ(status.minor, 10);
  EXPECT_STREQ(status.description, "ZYN is not initialized (pyl_wrap2)");
  AttachedContext ctx("record", false);
  FixtureRecord *rec = LoadedRecord("record", false);
  EXPECT_EQ(ZYN_GetStatus(ctx.zyn, &status), 0x5000);
  EXPECT_EQ(rec->entry, zyn::abi::kEntryGetStatus);
  // The status is the second argument here, behind the one in args[0].
  EXPECT_EQ(rec->args[1], reinterpret_cast<uintptr_t>(&status));
}

}  // namespace
