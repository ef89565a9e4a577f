// The static tables: value names, mechanism tables, attribute templates.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "objects/mechanism_tables.h"
#include "objects/templates.h"
#include "objects/value_names.h"

namespace {

// One generic test for every value-name table: sorted, and name and value
// round-trip through both lookups.
TEST(ValueNames, EveryTableIsSortedAndRoundTrips) {
  struct Expect {
    // The row count is pinned, so adding or removing a table row means changing the number here
    // too.
    NameTable table;
    size_t rows;
  };
  for (Expect e : {Expect{NameTable::kAttributeType, 83}, Expect{NameTable::kObjectClass, 7},
                   Expect{NameTable::kKeyType, 25}, Expect{NameTable::kReturnCode, 86}}) {
    SCOPED_TRACE(static_cast<int>(e.table));
    size_t count = 0;
    const ValueNameRow *rows = ValueNameRows(e.table, &count);
    ASSERT_EQ(e.rows, count);
    for (size_t i = 0; i < count; ++i) {
      if (i > 0) {
        // Strictly ascending values also rule out duplicates, so each value has a single name.
        EXPECT_LT(rows[i - 1].value, rows[i].value) << rows[i].name;
      }
      EXPECT_STREQ(rows[i].name, ValueName(e.table, rows[i].value));
      uint64_t value = 0;
      // The name is passed with its length. Getting each row's own value back also proves that no
      // two rows of a table share a name.
      ASSERT_TRUE(ValueFromName(e.table, rows[i].name, strlen(rows[i].name), &value)) << rows[i].name;
      EXPECT_EQ(rows[i].value, value);
    }
  }
}

TEST(ValueNames, NamesAndGaps) {
  EXPECT_STREQ("CKA_WRAP_TEMPLATE", ValueName(NameTable::kAttributeType, 0x40000211));
  EXPECT_EQ(nullptr, ValueName(NameTable::kKeyType, 0x22));
  // Return codes are stored without their CKR_ prefix, while the attribute and key type names keep
  // CKA_ and CKK_.
  EXPECT_STREQ("BUFFER_TOO_SMALL", ValueName(NameTable::kReturnCode, 0x150));
  EXPECT_EQ(nullptr, ValueName(NameTable::kReturnCode, 0x4));
  EXPECT_STREQ("VENDOR_DEFINED", ValueName(NameTable::kReturnCode, 0x80000000));
  EXPECT_STREQ("CKK_ARIA", ValueName(NameTable::kKeyType, 0x26));
  // The full 64-bit value is compared: a high bit makes it another value.
  EXPECT_EQ(nullptr, ValueName(NameTable::kObjectClass, 0x100000000ULL));
  uint64_t value = 0;
  // Seven characters of CKO_DATA are only a prefix, and a prefix must not match. A null name of
  // length zero is refused as well.
  EXPECT_FALSE(ValueFromName(NameTable::kObjectClass, "CKO_DAT", 7, &value));
  EXPECT_FALSE(ValueFromName(NameTable::kObjectClass, nullptr, 0, &value));
}

// One table to check: which kind, whether the current variant is wanted, and the row count it must
// have.
struct TableCase {
  MechanismTableKind kind;
  bool current;
  uint32_t rows;
};

TEST(Mechanisms, TablesAreDescendingUniqueAndSized) {
  for (TableCase c :
       {TableCase{MechanismTableKind::kPlain, true, 115}, TableCase{MechanismTableKind::kFips, true, 51},
        TableCase{MechanismTableKind::kPlain, false, 115}, TableCase{MechanismTableKind::kFips, false, 51}}) {
    // Adding 1000 for the variant that is not current keeps the trace labels apart: 115 and 1115,
    // 51 and 1051.
    SCOPED_TRACE(c.rows + (c.current ? 0 : 1000));
    uint32_t count = 0;
    const MechanismEntry *table = MechanismTableFor(c.kind, c.current, &count);
    ASSERT_EQ(c.rows, count);
    EXPECT_EQ(CKM_AES_CFB128, table[0].type);
    EXPECT_EQ(CKM_RSA_PKCS_KEY_PAIR_GEN, table[count - 1].type);
    for (uint32_t i = 1; i < count; ++i) EXPECT_GT(table[i - 1].type, table[i].type) << i;
    // Comparing addresses shows that the lookup lands on the row itself, including the first and
    // last ones, where a search over a sorted table most easily misses.
    for (uint32_t i = 0; i < count; ++i) EXPECT_EQ(&table[i], MechanismFind(table, count, table[i].type));
  }
}

TEST(Mechanisms, InfoMatchesTheTables) {
  uint32_t plain_n = 0, fips_n = 0, old_n = 0;
  const MechanismEntry *plain = MechanismTableFor(MechanismTableKind::kPlain, true, &plain_n);
  const MechanismEntry *fips = MechanismTableFor(MechanismTableKind::kFips, true, &fips_n);
  const MechanismEntry *old_fips = MechanismTableFor(MechanismTableKind::kFips, false, &old_n);
  CK_MECHANISM_INFO info{};
  // CKM_MD5 has no row in the FIPS table, so asking for it is an invalid mechanism rather than an
  // empty info.
  EXPECT_EQ(CKR_MECHANISM_INVALID, MechanismGetInfo(fips, fips_n, CKM_MD5, &info));
  ASSERT_EQ(CKR_OK, MechanismGetInfo(fips, fips_n, CKM_RSA_PKCS, &info));
  EXPECT_EQ(1024u, info.ulMinKeySize);
  EXPECT_EQ(8192u, info.ulMaxKeySize);
  ASSERT_EQ(CKR_OK, MechanismGetInfo(plain, plain_n, CKM_SHA256, &info));
  EXPECT_EQ(32u, info.ulMinKeySize);
  EXPECT_EQ(32u, info.ulMaxKeySize);
  EXPECT_EQ(CKF_DIGEST, info.flags);
  // The same mechanism can carry different key sizes in each table: 32 to 32 for CKM_SHA256 in the
  // plain one, zeros in the FIPS one.
  ASSERT_EQ(CKR_OK, MechanismGetInfo(fips, fips_n, CKM_SHA256, &info));
  EXPECT_EQ(0u, info.ulMinKeySize);
  EXPECT_EQ(0u, info.ulMaxKeySize);
  ASSERT_EQ(CKR_OK, MechanismGetInfo(fips, fips_n, CKM_ECDSA, &info));
  EXPECT_EQ(163u, info.ulMinKeySize);
  EXPECT_EQ(0x1B02800u, info.flags);
  ASSERT_EQ(CKR_OK, MechanismGetInfo(old_fips, old_n, CKM_ECDSA, &info));
  EXPECT_EQ(0x1B02800u | CKF_EC_ECPARAMETERS, info.flags);
  ASSERT_EQ(CKR_OK, MechanismGetInfo(plain, plain_n, CKM_SHA3_256, &info));
  EXPECT_STREQ("SHA3-256", MechanismFind(plain, plain_n, CKM_SHA3_256)->name);
  EXPECT_STREQ("blowfish", MechanismFind(plain, plain_n, CKM_BLOWFISH_CBC)->name);
  EXPECT_EQ(CKR_ARGUMENTS_BAD, MechanismGetInfo(plain, plain_n, CKM_SHA256, nullptr));
  // Variant B differs from A only in the four elliptic-curve rows.
  uint32_t old_plain_n = 0;
  const MechanismEntry *old_plain = MechanismTableFor(MechanismTableKind::kPlain, false, &old_plain_n);
  int differing = 0;
  // One index walks both tables, which works because they list the same types in the same order;
  // the size test holds both at 115 rows.
  for (uint32_t i = 0; i < plain_n; ++i) {
    ASSERT_EQ(plain[i].type, old_plain[i].type);
    if (plain[i].info.flags != old_plain[i].info.flags) differing++;
  }
  EXPECT_EQ(4, differing);
}

TEST(Mechanisms, ListFollowsTheLengthConvention) {
  CK_MECHANISM_TYPE types[3] = {9, 5, 1};
  CK_ULONG count = 0;
  // With no output buffer the call only reports the count needed, whatever count held before.
  EXPECT_EQ(CKR_OK, MechanismGetList(types, 3, nullptr, &count));
  EXPECT_EQ(3u, count);
  CK_MECHANISM_TYPE out[4] = {77, 77, 77, 77};
  // Room for two of three entries: the call fails, sets count to the three needed and leaves the
  // buffer untouched, as the 77 still in out[0] shows.
  count = 2;
  EXPECT_EQ(CKR_BUFFER_TOO_SMALL, MechanismGetList(types, 3, out, &count));
  EXPECT_EQ(3u, count);
  EXPECT_EQ(77u, out[0]);
  // With room to spare, count shrinks to the three entries written, in table order, and the fourth
  // slot keeps its 77.
  count = 4;
  EXPECT_EQ(CKR_OK, MechanismGetList(types, 3, out, &count));
  EXPECT_EQ(3u, count);
  EXPECT_EQ(9u, out[0]);
  EXPECT_EQ(77u, out[3]);
  EXPECT_EQ(CKR_ARGUMENTS_BAD, MechanismGetList(types, 3, out, nullptr));
  count = 5;
  EXPECT_EQ(CKR_OK, MechanismGetList(nullptr, 0, nullptr, &count));  // a slot without a table
  EXPECT_EQ(0u, count);
}

TEST(Mechanisms, VersionText) {
  // Each part after the first weighs a hundredth of the one before: 1.9.4 gives 1 + 0.09 + 0.0004
  // = 1.0904. The comparison needs a tolerance because the sum is floating point.
  EXPECT_NEAR(1.0904, MechanismVersionNumber("1.9.4"), 1e-12);
  EXPECT_NEAR(8.0722, MechanismVersionNumber("8.7.22.0"), 1e-12);
  // 1.8.99 gives 1.0899, just below the 1.09 that 1.9 gives. A leading zero changes nothing, so
  // 1.09 reads as 1.9.
  EXPECT_FALSE(MechanismVersionIsCurrent("1.8.99"));
  EXPECT_TRUE(MechanismVersionIsCurrent("1.9"));
  EXPECT_TRUE(MechanismVersionIsCurrent("1.09"));
  EXPECT_TRUE(MechanismVersionIsCurrent("8.7.22.0"));
  EXPECT_FALSE(MechanismVersionIsCurrent(""));
  EXPECT_FALSE(MechanismVersionIsCurrent(nullptr));
}

// Builds the expanded templates before each test. Preparing must therefore also succeed when an
// earlier test in the same process left them built or released them.
class Templates : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(TemplatesPrepare()); }
};

// Expected expanded row count: own rows plus the included template's, recursively.
uint32_t ExpectedRows(const AttributeTemplate *source, size_t n, uint32_t id) {
  for (size_t i = 0; i < n; ++i) {
    if (source[i].id != id) continue;
    uint32_t rows = 0;
    // An include row is not counted itself but replaced by the rows it brings in: three rows, one
    // of them including a template of five, give 2 + 5 = 7. The recursion ends only while includes
    // form no cycle.
    for (uint32_t r = 0; r < source[i].count; ++r) {
      rows += source[i].rows[r].type == kTemplateInclude
                  ? ExpectedRows(source, n, static_cast<uint32_t>(source[i].rows[r].extra))
                  : 1;
    }
    return rows;
  }
  // An id that no template has yields a count meant to match nothing, so a dangling include fails
  // the comparison.
  return 1000;
}

TEST_F(Templates, ExpansionIsCompleteAndSorted) {
  size_t n = 0;
  const AttributeTemplate *source = SourceTemplates(&n);
  ASSERT_EQ(39u, n);
  for (size_t i = 0; i < n; ++i) {
    SCOPED_TRACE(source[i].name);
    const ExpandedTemplate *t = TemplateAt(static_cast<int>(i));
    ASSERT_NE(nullptr, t);
    EXPECT_EQ(source[i].id, t->id);
    EXPECT_EQ(ExpectedRows(source, n, source[i].id), t->count);
    for (uint32_t r = 0; r < t->count; ++r) {
      EXPECT_NE(kTemplateInclude, t->rows[r].type);
      if (r > 0) {
        // Equal neighbours are allowed here, because a template and the one it includes may both
        // hold a row for the same type.
        EXPECT_LE(t->rows[r - 1].type, t->rows[r].type);
      }
    }
    EXPECT_NE(nullptr, TemplateFindRow(static_cast<int>(i), CKA_CLASS));
  }
  EXPECT_EQ(35u, TemplateAt(TemplateIndexOfId(0x24))->count);  // with CKA_ALWAYS_SENSITIVE
  // Valid indexes run from 0 to 38; one past the end and negative ones give null.
  EXPECT_EQ(nullptr, TemplateAt(39));
  EXPECT_EQ(nullptr, TemplateAt(-1));
}

TEST_F(Templates, DomainParametersHoldTwoRowsForKeyTypeAndLocal) {
  const ExpandedTemplate *t = TemplateAt(TemplateIndexOfId(0x32));
  int key_type = 0, local = 0;
  // Each comparison adds 1 or 0. Expansion must keep both the template's own row and the included
  // one instead of merging them.
  for (uint32_t r = 0; r < t->count; ++r) {
    key_type += t->rows[r].type == CKA_KEY_TYPE;
    local += t->rows[r].type == CKA_LOCAL;
  }
  EXPECT_EQ(2, key_type);
  EXPECT_EQ(2, local);
  // The included (read-only) CKA_LOCAL row is the one a lookup finds.
  EXPECT_EQ(template_flag::kReadOnly, TemplateFindRow(TemplateIndexOfId(0x32), CKA_LOCAL)->flags);
}

TEST_F(Templates, CatalogueHasOneSortedRowPerType) {
  size_t count = 0;
  const TemplateRow *rows = CatalogueRows(&count);
  ASSERT_GT(count, 50u);
  std::set<uint64_t> seen;
  for (size_t i = 0; i < count; ++i) {
    EXPECT_TRUE(seen.insert(rows[i].type).second);
    if (i > 0) {
      EXPECT_LT(rows[i - 1].type, rows[i].type);
    }
    // Every attribute type used in a template must also have a name in the attribute table, so a
    // new type has to be added to both.
    EXPECT_NE(nullptr, ValueName(NameTable::kAttributeType, rows[i].type)) << rows[i].type;
  }
  // First met in index order: CKA_VALUE is "Clock object"'s bytes row.
  EXPECT_EQ(ValueKind::kBytes, CatalogueFindRow(CKA_VALUE)->kind);
  EXPECT_EQ(ValueKind::kClass, CatalogueFindRow(CKA_CLASS)->kind);
  EXPECT_EQ(nullptr, CatalogueFindRow(CKA_URL));
  // Release drops the catalogue as well as the templates, and lookups then return null. It comes
  // last because the checks above need the prepared tables.
  TemplatesRelease();
  EXPECT_EQ(nullptr, CatalogueFindRow(CKA_CLASS));
  EXPECT_EQ(nullptr, TemplateAt(0));
}

}  // namespace
