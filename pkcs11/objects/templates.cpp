/*
 * Keeps the attribute rules of each kind of object as compile-time source templates that include
 * one another, and turns them into flat tables sorted by attribute type. TemplatesPrepare expands
 * every source template into a table of its own, then gathers one row per attribute type into a
 * catalogue. Lookups in the tables and the catalogue find nothing until it has succeeded, while
 * the source templates and the search by id work without it. Pointers to expanded rows lead into
 * static storage that the next TemplatesPrepare rewrites, and no lock is taken here.
 */
#include "objects/templates.h"

#include <algorithm>
#include <initializer_list>
#include <iterator>

namespace {

using enum ValueKind;
using namespace template_flag;

// An include row is marked by its type and carries the id of the included template in extra, the
// field where other rows keep their default value.
constexpr TemplateRow Inc(uint32_t id) { return {kTemplateInclude, kNone, id, 0}; }
// The parameters put flags before the default, the reverse of the order in TemplateRow.
// Row(CKA_LOCAL, kBool, kReadOnly, 1) therefore has the default 1 and the flags kReadOnly.
constexpr TemplateRow Row(uint64_t type, ValueKind kind, uint64_t flags = 0, uint64_t def = 0) {
  return {type, kind, def, flags};
}

// The 39 source templates, in index order. The first row of each (but the
// first template) includes the template it builds on.
constexpr AttributeTemplate Tpl(uint32_t id, const char *name, std::initializer_list<TemplateRow> rows) {
  // count starts at 0 and grows with each row stored. Because kSource is constexpr, a list with
  // more rows than the template can hold stops the build instead of writing past the array.
  AttributeTemplate t{id, 0, name, {}};
  for (const TemplateRow &row : rows) t.rows[t.count++] = row;
  return t;
}
#define TPL(id, name, ...) Tpl(id, name, {__VA_ARGS__})
// A template's position here is its index everywhere else: prepared.rows and prepared.tables run
// parallel to this array, so inserting a template shifts the indexes after it. The ids are not in
// ascending order (0x3E stands before 0x3D), which rules out a binary search by id.
constexpr AttributeTemplate kSource[] = {
    TPL(0x10, "Object Class", Row(CKA_CLASS, kClass)),
    TPL(0x11, "Hardware feature", Inc(0x10), Row(CKA_HW_FEATURE_TYPE, kUlong, kNoDefault)),
    TPL(0x12, "Clock object", Inc(0x10), Row(CKA_VALUE, kBytes, kNoDefault)),
    TPL(0x13, "Monotonic counter", Inc(0x10), Row(CKA_RESET_ON_INIT, kBool), Row(CKA_HAS_RESET, kBool),
        Row(CKA_VALUE, kBytes)),
    TPL(0x15, "Common storage object attributes", Inc(0x10), Row(CKA_TOKEN, kBool),
        Row(CKA_PRIVATE, kBool, kStickyTrue), Row(CKA_MODIFIABLE, kBool, kStickyFalse),
        Row(CKA_LABEL, kText, kNoDefault)),
    TPL(0x16, "Data object attributes", Inc(0x15), Row(CKA_APPLICATION, kText, kNoDefault),
        Row(CKA_OBJECT_ID, kDer, kNoDefault), Row(CKA_VALUE, kBytes, kNoDefault)),
    TPL(0x17, "Common certificate object attributes", Inc(0x15), Row(CKA_CERTIFICATE_TYPE, kCertificateType),
        Row(CKA_TRUSTED, kBool, kSoOnly | kStickyFalse), Row(CKA_CERTIFICATE_CATEGORY, kUlong)),
    TPL(0x18, "X.509 certificate object attributes", Inc(0x17), Row(CKA_SUBJECT, kDer), Row(CKA_ID, kBytes, kNoDefault),
        Row(CKA_ISSUER, kDer, kNoDefault), Row(CKA_SERIAL_NUMBER, kDer, kNoDefault), Row(CKA_VALUE, kCertificateValue)),
    TPL(0x19, "WTLS Certificate object", Inc(0x17), Row(CKA_SUBJECT, kDer), Row(CKA_ISSUER, kDer, kNoDefault),
        Row(CKA_VALUE, kText, kGenerateRequired), Row(CKA_HASH_OF_SUBJECT_PUBLIC_KEY, kBytes, kNoDefault),
        Row(CKA_HASH_OF_ISSUER_PUBLIC_KEY, kBytes, kNoDefault)),
    TPL(0x1A, "X.509 Attribute Certificate object Attributes", Inc(0x17), Row(CKA_OWNER, kDer),
        Row(CKA_AC_ISSUER, kDer, kNoDefault), Row(CKA_SERIAL_NUMBER, kDer, kNoDefault),
        Row(CKA_ATTR_TYPES, kCertificateValue, kNoDefault), Row(CKA_VALUE, kCertificateValue)),
    TPL(0x1B, "Common key attributes", Inc(0x15), Row(CKA_KEY_TYPE, kKeyType), Row(CKA_ID, kBytes),
        Row(CKA_START_DATE, kDate), Row(CKA_END_DATE, kDate), Row(CKA_DERIVE, kBool),
        Row(CKA_LOCAL, kBool, kReadOnly, 1), Row(CKA_KEY_GEN_MECHANISM, kMechanism, kNoDefault | kReadOnly),
        Row(CKA_ALLOWED_MECHANISMS, kArray, kNoDefault)),
    TPL(0x1C, "Common public key attributes", Inc(0x1B), Row(CKA_SUBJECT, kDer), Row(CKA_ENCRYPT, kBool),
        Row(CKA_VERIFY, kBool), Row(CKA_VERIFY_RECOVER, kBool), Row(CKA_WRAP, kBool), Row(CKA_TRUSTED, kBool, kSoOnly),
        Row(CKA_WRAP_TEMPLATE, kArray)),
    TPL(0x1E, "Common Private key attributes", Inc(0x1B), Row(CKA_SUBJECT, kDer),
        Row(CKA_SENSITIVE, kBool, kStickyTrue), Row(CKA_SECONDARY_AUTH, kBool, kNoDefault),
        Row(CKA_AUTH_PIN_FLAGS, kFlags, kNoDefault), Row(CKA_DECRYPT, kBool), Row(CKA_SIGN, kBool),
        Row(CKA_SIGN_RECOVER, kBool), Row(CKA_UNWRAP, kBool), Row(CKA_EXTRACTABLE, kBool, kStickyFalse),
        Row(CKA_ALWAYS_SENSITIVE, kBool, kStickyTrue | kReadOnly),
        Row(CKA_NEVER_EXTRACTABLE, kBool, kStickyTrue | kReadOnly), Row(CKA_WRAP_WITH_TRUSTED, kBool, kStickyTrue),
        Row(CKA_UNWRAP_TEMPLATE, kArray), Row(CKA_ALWAYS_AUTHENTICATE, kBool, kStickyTrue)),
    TPL(0x1F, "Common Secret key attributes", Inc(0x1B), Row(CKA_SENSITIVE, kBool, kStickyTrue),
        Row(CKA_ENCRYPT, kBool), Row(CKA_DECRYPT, kBool), Row(CKA_SIGN, kBool), Row(CKA_VERIFY, kBool),
        Row(CKA_WRAP, kBool), Row(CKA_UNWRAP, kBool), Row(CKA_EXTRACTABLE, kBool, kStickyFalse),
        Row(CKA_ALWAYS_SENSITIVE, kBool, kStickyTrue | kReadOnly),
        Row(CKA_NEVER_EXTRACTABLE, kBool, kStickyTrue | kReadOnly), Row(CKA_CHECK_VALUE, kBytes),
        Row(CKA_WRAP_WITH_TRUSTED, kBool, kStickyTrue), Row(CKA_TRUSTED, kBool, kSoOnly | kStickyTrue),
        Row(CKA_WRAP_TEMPLATE, kArray), Row(CKA_UNWRAP_TEMPLATE, kArray)),
    TPL(0x20, "Domain parameters", Inc(0x1B), Row(CKA_KEY_TYPE, kKeyType), Row(CKA_LOCAL, kBool, kStickyTrue)),
    TPL(0x23, "RSA Public key object", Inc(0x1C), Row(CKA_MODULUS, kBigInteger, kGenerateForbidden),
        Row(CKA_MODULUS_BITS, kUlong, kGenerateRequired), Row(CKA_PUBLIC_EXPONENT, kBigInteger)),
    TPL(0x24, "RSA Private key objects", Inc(0x1E), Row(CKA_MODULUS, kBigInteger, kGenerateForbidden),
        Row(CKA_PUBLIC_EXPONENT, kBigInteger, kGenerateForbidden),
        Row(CKA_PRIVATE_EXPONENT, kBigInteger, kSensitive | kGenerateForbidden),
        Row(CKA_PRIME_1, kBigInteger, kSensitive | kGenerateForbidden),
        Row(CKA_PRIME_2, kBigInteger, kSensitive | kGenerateForbidden),
        Row(CKA_EXPONENT_1, kBigInteger, kSensitive | kGenerateForbidden),
        Row(CKA_EXPONENT_2, kBigInteger, kSensitive | kGenerateForbidden),
        Row(CKA_COEFFICIENT, kBigInteger, kSensitive | kGenerateForbidden)),
    TPL(0x30, "DSA public key objects", Inc(0x1C), Row(CKA_PRIME, kBigInteger, kKeystoreProtect | kGenerateRequired),
        Row(CKA_SUBPRIME, kBigInteger, kKeystoreProtect | kGenerateRequired),
        Row(CKA_BASE, kBigInteger, kGenerateRequired),
        Row(CKA_VALUE, kBigInteger, kKeystoreProtect | kGenerateForbidden)),
    TPL(0x31, "DSA private key objects", Inc(0x1E), Row(CKA_PRIME, kBigInteger, kKeystoreProtect | kGenerateForbidden),
        Row(CKA_SUBPRIME, kBigInteger, kKeystoreProtect | kGenerateForbidden),
        Row(CKA_BASE, kBigInteger, kGenerateForbidden), Row(CKA_VALUE, kBigInteger, kSensitive)),
    TPL(0x32, "DSA domain parameters", Inc(0x20), Row(CKA_PRIME, kBigInteger, kKeystoreProtect | kGenerateForbidden),
        Row(CKA_SUBPRIME, kBigInteger, kKeystoreProtect | kGenerateForbidden),
        Row(CKA_BASE, kBigInteger, kGenerateForbidden),
        Row(CKA_PRIME_BITS, kUlong, kKeystoreProtect | kGenerateRequired)),
    TPL(0x37, "EC public key objects", Inc(0x1C), Row(CKA_EC_PARAMS, kDer, kGenerateRequired),
        Row(CKA_EC_POINT, kDer, kKeystoreProtect | kGenerateForbidden)),
    TPL(0x38, "EC private key objects", Inc(0x1E), Row(CKA_EC_PARAMS, kDer, kGenerateForbidden),
        Row(CKA_VALUE, kBigInteger, kSensitive | kGenerateForbidden)),
    TPL(0x3C, "Diffie-Hellman Public key", Inc(0x1C), Row(CKA_PRIME, kBigInteger, kKeystoreProtect | kGenerateRequired),
        Row(CKA_BASE, kBigInteger, kGenerateRequired),
        Row(CKA_VALUE, kBigInteger, kKeystoreProtect | kGenerateForbidden)),
    TPL(0x3E, "Diffie-Hellman Private key", Inc(0x1E),
        Row(CKA_PRIME, kBigInteger, kKeystoreProtect | kGenerateForbidden),
        Row(CKA_BASE, kBigInteger, kGenerateForbidden), Row(CKA_VALUE, kBigInteger, kSensitive | kGenerateForbidden),
        Row(CKA_VALUE_BITS, kUlong)),
    TPL(0x3D, "X9.42 Diffie-Hellman Public key", Inc(0x1C),
        Row(CKA_PRIME, kBigInteger, kKeystoreProtect | kGenerateRequired),
        Row(CKA_BASE, kBigInteger, kGenerateRequired),
        Row(CKA_SUBPRIME, kBigInteger, kKeystoreProtect | kGenerateRequired),
        Row(CKA_VALUE, kBigInteger, kKeystoreProtect | kGenerateForbidden)),
    TPL(0x3F, "X9.62 Diffie-Hellman Private key", Inc(0x1E),
        Row(CKA_PRIME, kBigInteger, kKeystoreProtect | kGenerateForbidden),
        Row(CKA_BASE, kBigInteger, kGenerateForbidden),
        Row(CKA_SUBPRIME, kBigInteger, kKeystoreProtect | kGenerateForbidden),
        Row(CKA_VALUE, kBigInteger, kSensitive | kGenerateForbidden)),
    TPL(0x40, "Diffie-Hellman domain parameters", Inc(0x20),
        Row(CKA_PRIME, kBigInteger, kKeystoreProtect | kGenerateForbidden),
        Row(CKA_BASE, kBigInteger, kGenerateForbidden),
        Row(CKA_PRIME_BITS, kUlong, kKeystoreProtect | kGenerateRequired)),
    TPL(0x41, "X9.42 Diffie-Hellman domain parameters", Inc(0x20),
        Row(CKA_PRIME, kBigInteger, kKeystoreProtect | kGenerateForbidden),
        Row(CKA_BASE, kBigInteger, kGenerateForbidden),
        Row(CKA_SUBPRIME, kBigInteger, kKeystoreProtect | kGenerateForbidden),
        Row(CKA_PRIME_BITS, kUlong, kGenerateRequired), Row(CKA_SUBPRIME_BITS, kUlong, kGenerateRequired)),
    TPL(0x46, "Generic secret key objects", Inc(0x1F), Row(CKA_VALUE, kBytes, kSensitive | kGenerateForbidden),
        Row(CKA_VALUE_LEN, kUlong, kGenerateRequired)),
    TPL(0x47, "RC2 secret key objects", Inc(0x46)),
    TPL(0x4D, "RC4 secret key objects", Inc(0x46)),
    TPL(0x55, "AES secret key objects", Inc(0x46)),
    TPL(0x56, "CAMELLIA secret key objects", Inc(0x46)),
    TPL(0x5B, "DES key objects", Inc(0x1F), Row(CKA_VALUE, kBytes, kSensitive | kGenerateForbidden)),
    TPL(0x5C, "CAST secret key objects", Inc(0x46)),
    TPL(0x5E, "CAST128 secret key objects", Inc(0x46)),
    TPL(0x67, "DES2 key objects", Inc(0x1F), Row(CKA_VALUE, kBytes, kSensitive | kGenerateForbidden)),
    TPL(0x68, "DES3 key objects", Inc(0x1F), Row(CKA_VALUE, kBytes, kSensitive | kGenerateForbidden)),
    TPL(0x92, "BLOWFISH secret key objects", Inc(0x46)),
};
#undef TPL
// The arrays in Prepared and the loops over templates are sized by kTemplateCount, so adding a
// template without raising the count must fail the build.
static_assert(std::size(kSource) == kTemplateCount);

// Expanded tables live in static storage: no allocation at start-up.
constexpr size_t kMaxExpandedRows = 64;
// The catalogue has one row per distinct attribute type, not per template row; BuildCatalogue
// fails if there are more types than this.
constexpr size_t kMaxCatalogueRows = 128;

// Types below this are found in the catalogue by one look (a keystore load
// asks for every attribute it reads); the rest by a binary search.
constexpr size_t kDirectTypes = 0x800;

// The rows pointer of tables[t] leads to rows[t] of this same struct, so a copy would still point
// into the original. catalogue_at takes 2048 entries of 2 bytes, 4096 bytes in all.
struct Prepared {
  bool ready = false;
  TemplateRow rows[kTemplateCount][kMaxExpandedRows] = {};
  ExpandedTemplate tables[kTemplateCount] = {};
  TemplateRow catalogue[kMaxCatalogueRows] = {};
  size_t catalogue_count = 0;
  uint16_t catalogue_at[kDirectTypes] = {};  // a type's catalogue position + 1, 0 for none
};
// constinit rules out dynamic initialisation, so a lookup made by another static initialiser
// already sees ready as false and gets null.
constinit Prepared prepared;

// Returns -1 for an unknown id, a value that ExpandInto and TemplateAt both reject.
int SourceIndexOfId(uint64_t id) {
  for (size_t i = 0; i < kTemplateCount; ++i) {
    if (kSource[i].id == id) return static_cast<int>(i);
  }
  return -1;
}

// Appends the rows of source template index, expanding includes depth-first.
// Returns false when the output would overflow or an include is unknown.
bool ExpandInto(int index, TemplateRow *out, size_t *count, int depth) {
  // A negative index comes from an include whose id is unknown. A chain of includes without a
  // repeat cannot be longer than the number of templates, so a greater depth means that templates
  // include each other in a circle.
  if (index < 0 || depth > static_cast<int>(kTemplateCount)) return false;
  const AttributeTemplate &source = kSource[index];
  for (uint32_t r = 0; r < source.count; ++r) {
    const TemplateRow &row = source.rows[r];
    if (row.type == kTemplateInclude) {
      // Included rows are written at the place of the include row, which comes first, so they
      // precede the template's own. Template 0x20 lists CKA_LOCAL again after including 0x1B: both
      // rows end up in the table, the one from 0x1B ahead.
      if (!ExpandInto(SourceIndexOfId(row.extra), out, count, depth + 1)) return false;
      continue;
    }
    // The longest expansion is the RSA private key, 0x24: 8 rows of its own, 14 from 0x1E, 8 from
    // 0x1B, 4 from 0x15 and 1 from 0x10, 35 of the 64 available.
    if (*count >= kMaxExpandedRows) return false;
    out[(*count)++] = row;
  }
  return true;
}

// Compares nothing but the type, so rows of equal type count as equal and a stable sort leaves
// them in expansion order.
bool ByType(const TemplateRow &a, const TemplateRow &b) { return a.type < b.type; }

// The rows must be sorted by type. When a type occurs twice the first row is found, which after
// the stable sort is the included one. An empty table gives null.
const TemplateRow *FindIn(const TemplateRow *rows, size_t count, CK_ATTRIBUTE_TYPE type) {
  const TemplateRow *end = rows + count;
  const TemplateRow *row =
      std::lower_bound(rows, end, type, [](const TemplateRow &r, uint64_t t) { return r.type < t; });
  return row != end && row->type == type ? row : nullptr;
}

// The first row met for a type, in template index order, stands for it in the catalogue. CKA_VALUE
// thus gets the row of the clock object, 0x12, with kBytes and kNoDefault; flags such as
// kSensitive that other templates give it are seen only through those templates' tables.
bool BuildCatalogue() {
  size_t count = 0;
  for (size_t t = 0; t < kTemplateCount; ++t) {
    const ExpandedTemplate &table = prepared.tables[t];
    for (uint32_t r = 0; r < table.count; ++r) {
      const TemplateRow &row = table.rows[r];
      // The rows gathered so far are not sorted yet, so this has to be a linear scan.
      bool known = std::any_of(prepared.catalogue, prepared.catalogue + count,
                               [&](const TemplateRow &c) { return c.type == row.type; });
      if (known) continue;
      if (count >= kMaxCatalogueRows) return false;
      prepared.catalogue[count++] = row;
    }
  }
  std::stable_sort(prepared.catalogue, prepared.catalogue + count, ByType);
  prepared.catalogue_count = count;
  // Clears positions left by an earlier preparation. The index is filled after the sort because it
  // stores final positions.
  std::fill(std::begin(prepared.catalogue_at), std::end(prepared.catalogue_at), 0);
  for (size_t i = 0; i < count; ++i) {
    const uint64_t type = prepared.catalogue[i].type;
    // Stored one higher so that 0 can mean absent: CKA_CLASS, type 0, sorts to position 0 and is
    // stored as 1.
    if (type < kDirectTypes) prepared.catalogue_at[type] = static_cast<uint16_t>(i + 1);
  }
  return true;
}

}  // namespace

// Can be called again to rebuild. ready is cleared first and set last, so after a failure the
// lookups keep returning null. It is a plain bool, so other threads must not look anything up
// until this has returned.
bool TemplatesPrepare() {
  TemplatesRelease();
  for (size_t t = 0; t < kTemplateCount; ++t) {
    size_t count = 0;
    if (!ExpandInto(static_cast<int>(t), prepared.rows[t], &count, 0)) return false;
    // The sort has to be stable: it keeps an included row ahead of a later row of the same type,
    // and FindIn returns the first of them.
    std::stable_sort(prepared.rows[t], prepared.rows[t] + count, ByType);
    prepared.tables[t] = {kSource[t].id, static_cast<uint32_t>(count), kSource[t].name, prepared.rows[t]};
  }
  if (!BuildCatalogue()) return false;
  prepared.ready = true;
  return true;
}

// Frees nothing, since the tables are static. The rows and catalogue_at keep their old contents,
// and it is the ready flag that stops lookups from using them.
void TemplatesRelease() {
  prepared.ready = false;
  prepared.catalogue_count = 0;
}

// Hands out the templates unexpanded, include rows among them, whether or not TemplatesPrepare has
// run. count may be null.
const AttributeTemplate *SourceTemplates(size_t *count) {
  if (count != nullptr) *count = kTemplateCount;
  return kSource;
}

// Null for an index out of range, including the -1 of an unknown id, and while the tables are not
// prepared.
const ExpandedTemplate *TemplateAt(int index) {
  if (!prepared.ready || index < 0 || index >= static_cast<int>(kTemplateCount)) return nullptr;
  return &prepared.tables[index];
}

int TemplateIndexOfId(uint32_t id) { return SourceIndexOfId(id); }

// Null both when there is no such table and when the template does not list the type.
const TemplateRow *TemplateFindRow(int index, CK_ATTRIBUTE_TYPE type) {
  const ExpandedTemplate *table = TemplateAt(index);
  return table == nullptr ? nullptr : FindIn(table->rows, table->count, type);
}

const TemplateRow *CatalogueFindRow(CK_ATTRIBUTE_TYPE type) {
  if (!prepared.ready) return nullptr;
  if (type < kDirectTypes) {
    // Undoes the + 1 of BuildCatalogue: an entry of 1 leads to catalogue[0].
    const uint16_t at = prepared.catalogue_at[type];
    return at == 0 ? nullptr : &prepared.catalogue[at - 1];
  }
  // Reached by types of 0x800 and above, such as CKA_WRAP_TEMPLATE, whose array bit 0x40000000
  // puts it far beyond the direct index.
  return FindIn(prepared.catalogue, prepared.catalogue_count, type);
}

// The pointer is not null even before preparation; a count of 0 is what tells the caller that
// there are no rows to read.
const TemplateRow *CatalogueRows(size_t *count) {
  if (count != nullptr) *count = prepared.ready ? prepared.catalogue_count : 0;
  return prepared.catalogue;
}

// A negative index, as TemplateIndexOfId gives for an unknown id, selects the catalogue. A valid
// index does not fall back to it: CKA_MODULUS asked of the AES template gives null, while with -1
// it gives the row from 0x23.
const TemplateRow *RowForObject(int template_index, CK_ATTRIBUTE_TYPE type) {
  if (template_index >= 0) return TemplateFindRow(template_index, type);
  return CatalogueFindRow(type);
}
