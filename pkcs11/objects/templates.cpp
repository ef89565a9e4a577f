#include "objects/templates.h"

#include <algorithm>
#include <initializer_list>
#include <iterator>

namespace {

constexpr uint64_t S = TF_SENSITIVE, O = TF_SO_ONLY, T = TF_STICKY_TRUE, F = TF_STICKY_FALSE,
                   R = TF_READ_ONLY, K = TF_KEYSTORE_PROTECT, G = TF_GEN_REQUIRED, X = TF_GEN_FORBIDDEN,
                   N = TF_NO_DEFAULT;

constexpr TemplateRow Inc(uint32_t id) { return {TEMPLATE_INCLUDE, 0, id, 0}; }
constexpr TemplateRow Row(uint64_t type, uint64_t kind, uint64_t flags = 0, uint64_t def = 0) {
  return {type, kind, def, flags};
}

// The 39 source templates, in index order. The first row of each (but the
// first template) includes the template it builds on.
constexpr AttributeTemplate Tpl(uint32_t id, const char *name, std::initializer_list<TemplateRow> rows) {
  AttributeTemplate t{id, 0, name, {}};
  for (const TemplateRow &row : rows) t.rows[t.count++] = row;
  return t;
}
#define TPL(id, name, ...) Tpl(id, name, {__VA_ARGS__})
constexpr AttributeTemplate kSource[] = {
    TPL(0x10, "Object Class", Row(CKA_CLASS, KIND_CLASS)),
    TPL(0x11, "Hardware feature", Inc(0x10), Row(CKA_HW_FEATURE_TYPE, KIND_ULONG, N)),
    TPL(0x12, "Clock object", Inc(0x10), Row(CKA_VALUE, KIND_BYTES, N)),
    TPL(0x13, "Monotonic counter", Inc(0x10), Row(CKA_RESET_ON_INIT, KIND_BOOL), Row(CKA_HAS_RESET, KIND_BOOL),
        Row(CKA_VALUE, KIND_BYTES)),
    TPL(0x15, "Common storage object attributes", Inc(0x10), Row(CKA_TOKEN, KIND_BOOL),
        Row(CKA_PRIVATE, KIND_BOOL, T), Row(CKA_MODIFIABLE, KIND_BOOL, F), Row(CKA_LABEL, KIND_TEXT, N)),
    TPL(0x16, "Data object attributes", Inc(0x15), Row(CKA_APPLICATION, KIND_TEXT, N),
        Row(CKA_OBJECT_ID, KIND_DER, N), Row(CKA_VALUE, KIND_BYTES, N)),
    TPL(0x17, "Common certificate object attributes", Inc(0x15), Row(CKA_CERTIFICATE_TYPE, KIND_CERT_TYPE),
        Row(CKA_TRUSTED, KIND_BOOL, O | F)),
    TPL(0x18, "X.509 certificate object attributes", Inc(0x17), Row(CKA_SUBJECT, KIND_DER),
        Row(CKA_ID, KIND_BYTES, N), Row(CKA_ISSUER, KIND_DER, N), Row(CKA_SERIAL_NUMBER, KIND_DER, N),
        Row(CKA_VALUE, KIND_CERT_VALUE)),
    TPL(0x19, "WTLS Certificate object", Inc(0x17), Row(CKA_SUBJECT, KIND_DER), Row(CKA_ISSUER, KIND_DER, N),
        Row(CKA_VALUE, KIND_TEXT, G), Row(CKA_HASH_OF_SUBJECT_PUBLIC_KEY, KIND_BYTES, N),
        Row(CKA_HASH_OF_ISSUER_PUBLIC_KEY, KIND_BYTES, N)),
    TPL(0x1A, "X.509 Attribute Certificate object Attributes", Inc(0x17), Row(CKA_OWNER, KIND_DER),
        Row(CKA_AC_ISSUER, KIND_DER, N), Row(CKA_SERIAL_NUMBER, KIND_DER, N),
        Row(CKA_ATTR_TYPES, KIND_CERT_VALUE, N), Row(CKA_VALUE, KIND_CERT_VALUE)),
    TPL(0x1B, "Common key attributes", Inc(0x15), Row(CKA_KEY_TYPE, KIND_KEY_TYPE), Row(CKA_ID, KIND_BYTES),
        Row(CKA_START_DATE, KIND_DATE), Row(CKA_END_DATE, KIND_DATE), Row(CKA_DERIVE, KIND_BOOL),
        Row(CKA_LOCAL, KIND_BOOL, R, 1), Row(CKA_KEY_GEN_MECHANISM, KIND_MECHANISM, N),
        Row(CKA_ALLOWED_MECHANISMS, KIND_ARRAY, N)),
    TPL(0x1C, "Common public key attributes", Inc(0x1B), Row(CKA_SUBJECT, KIND_DER), Row(CKA_ENCRYPT, KIND_BOOL),
        Row(CKA_VERIFY, KIND_BOOL), Row(CKA_VERIFY_RECOVER, KIND_BOOL), Row(CKA_WRAP, KIND_BOOL),
        Row(CKA_TRUSTED, KIND_BOOL, O), Row(CKA_WRAP_TEMPLATE, KIND_ARRAY)),
    TPL(0x1E, "Common Private key attributes", Inc(0x1B), Row(CKA_SUBJECT, KIND_DER),
        Row(CKA_SENSITIVE, KIND_BOOL, T), Row(CKA_SECONDARY_AUTH, KIND_BOOL, N),
        Row(CKA_AUTH_PIN_FLAGS, KIND_FLAGS, N), Row(CKA_DECRYPT, KIND_BOOL), Row(CKA_SIGN, KIND_BOOL),
        Row(CKA_SIGN_RECOVER, KIND_BOOL), Row(CKA_UNWRAP, KIND_BOOL), Row(CKA_EXTRACTABLE, KIND_BOOL, F),
        Row(CKA_NEVER_EXTRACTABLE, KIND_BOOL, T), Row(CKA_WRAP_WITH_TRUSTED, KIND_BOOL, T),
        Row(CKA_UNWRAP_TEMPLATE, KIND_ARRAY), Row(CKA_ALWAYS_AUTHENTICATE, KIND_BOOL, T)),
    TPL(0x1F, "Common Secret key attributes", Inc(0x1B), Row(CKA_SENSITIVE, KIND_BOOL, T),
        Row(CKA_ENCRYPT, KIND_BOOL), Row(CKA_DECRYPT, KIND_BOOL), Row(CKA_SIGN, KIND_BOOL),
        Row(CKA_VERIFY, KIND_BOOL), Row(CKA_WRAP, KIND_BOOL), Row(CKA_UNWRAP, KIND_BOOL),
        Row(CKA_EXTRACTABLE, KIND_BOOL, F), Row(CKA_ALWAYS_SENSITIVE, KIND_BOOL, T),
        Row(CKA_NEVER_EXTRACTABLE, KIND_BOOL, T), Row(CKA_CHECK_VALUE, KIND_BYTES),
        Row(CKA_WRAP_WITH_TRUSTED, KIND_BOOL, T), Row(CKA_TRUSTED, KIND_BOOL, O | T),
        Row(CKA_WRAP_TEMPLATE, KIND_ARRAY), Row(CKA_UNWRAP_TEMPLATE, KIND_ARRAY)),
    TPL(0x20, "Domain parameters", Inc(0x1B), Row(CKA_KEY_TYPE, KIND_KEY_TYPE), Row(CKA_LOCAL, KIND_BOOL, T)),
    TPL(0x23, "RSA Public key object", Inc(0x1C), Row(CKA_MODULUS, KIND_BIGINT, X),
        Row(CKA_MODULUS_BITS, KIND_ULONG, G), Row(CKA_PUBLIC_EXPONENT, KIND_BIGINT)),
    TPL(0x24, "RSA Private key objects", Inc(0x1E), Row(CKA_MODULUS, KIND_BIGINT, X),
        Row(CKA_PUBLIC_EXPONENT, KIND_BIGINT, X), Row(CKA_PRIVATE_EXPONENT, KIND_BIGINT, S | X),
        Row(CKA_PRIME_1, KIND_BIGINT, S | X), Row(CKA_PRIME_2, KIND_BIGINT, S | X),
        Row(CKA_EXPONENT_1, KIND_BIGINT, S | X), Row(CKA_EXPONENT_2, KIND_BIGINT, S | X),
        Row(CKA_COEFFICIENT, KIND_BIGINT, S | X)),
    TPL(0x30, "DSA public key objects", Inc(0x1C), Row(CKA_PRIME, KIND_BIGINT, K | G),
        Row(CKA_SUBPRIME, KIND_BIGINT, K | G), Row(CKA_BASE, KIND_BIGINT, G), Row(CKA_VALUE, KIND_BIGINT, K | X)),
    TPL(0x31, "DSA private key objects", Inc(0x1E), Row(CKA_PRIME, KIND_BIGINT, K | X),
        Row(CKA_SUBPRIME, KIND_BIGINT, K | X), Row(CKA_BASE, KIND_BIGINT, X), Row(CKA_VALUE, KIND_BIGINT, S)),
    TPL(0x32, "DSA domain parameters", Inc(0x20), Row(CKA_PRIME, KIND_BIGINT, K | X),
        Row(CKA_SUBPRIME, KIND_BIGINT, K | X), Row(CKA_BASE, KIND_BIGINT, X),
        Row(CKA_PRIME_BITS, KIND_ULONG, K | G)),
    TPL(0x37, "EC public key objects", Inc(0x1C), Row(CKA_EC_PARAMS, KIND_DER, G),
        Row(CKA_EC_POINT, KIND_DER, K | X)),
    TPL(0x38, "EC private key objects", Inc(0x1E), Row(CKA_EC_PARAMS, KIND_DER, X),
        Row(CKA_VALUE, KIND_BIGINT, S | X)),
    TPL(0x3C, "Diffie-Hellman Public key", Inc(0x1C), Row(CKA_PRIME, KIND_BIGINT, K | G),
        Row(CKA_BASE, KIND_BIGINT, G), Row(CKA_VALUE, KIND_BIGINT, K | X)),
    TPL(0x3E, "Diffie-Hellman Private key", Inc(0x1E), Row(CKA_PRIME, KIND_BIGINT, K | X),
        Row(CKA_BASE, KIND_BIGINT, X), Row(CKA_VALUE, KIND_BIGINT, S | X), Row(CKA_VALUE_BITS, KIND_ULONG)),
    TPL(0x3D, "X9.42 Diffie-Hellman Public key", Inc(0x1C), Row(CKA_PRIME, KIND_BIGINT, K | G),
        Row(CKA_BASE, KIND_BIGINT, G), Row(CKA_SUBPRIME, KIND_BIGINT, K | G), Row(CKA_VALUE, KIND_BIGINT, K | X)),
    TPL(0x3F, "X9.62 Diffie-Hellman Private key", Inc(0x1E), Row(CKA_PRIME, KIND_BIGINT, K | X),
        Row(CKA_BASE, KIND_BIGINT, X), Row(CKA_SUBPRIME, KIND_BIGINT, K | X), Row(CKA_VALUE, KIND_BIGINT, S | X)),
    TPL(0x40, "Diffie-Hellman domain parameters", Inc(0x20), Row(CKA_PRIME, KIND_BIGINT, K | X),
        Row(CKA_BASE, KIND_BIGINT, X), Row(CKA_PRIME_BITS, KIND_ULONG, K | G)),
    TPL(0x41, "X9.42 Diffie-Hellman domain parameters", Inc(0x20), Row(CKA_PRIME, KIND_BIGINT, K | X),
        Row(CKA_BASE, KIND_BIGINT, X), Row(CKA_SUBPRIME, KIND_BIGINT, K | X), Row(CKA_PRIME_BITS, KIND_ULONG, G),
        Row(CKA_SUBPRIME_BITS, KIND_ULONG, G)),
    TPL(0x46, "Generic secret key objects", Inc(0x1F), Row(CKA_VALUE, KIND_BYTES, S | X),
        Row(CKA_VALUE_LEN, KIND_ULONG, G)),
    TPL(0x47, "RC2 secret key objects", Inc(0x46)),
    TPL(0x4D, "RC4 secret key objects", Inc(0x46)),
    TPL(0x55, "AES secret key objects", Inc(0x46)),
    TPL(0x56, "CAMELLIA secret key objects", Inc(0x46)),
    TPL(0x5B, "DES key objects", Inc(0x1F), Row(CKA_VALUE, KIND_BYTES, S | X)),
    TPL(0x5C, "CAST secret key objects", Inc(0x46)),
    TPL(0x5E, "CAST128 secret key objects", Inc(0x46)),
    TPL(0x67, "DES2 key objects", Inc(0x1F), Row(CKA_VALUE, KIND_BYTES, S | X)),
    TPL(0x68, "DES3 key objects", Inc(0x1F), Row(CKA_VALUE, KIND_BYTES, S | X)),
    TPL(0x92, "BLOWFISH secret key objects", Inc(0x46)),
};
#undef TPL
static_assert(std::size(kSource) == kTemplateCount);

// Expanded tables live in static storage: no allocation at start-up.
constexpr size_t kMaxExpandedRows = 64;
constexpr size_t kMaxCatalogueRows = 128;

struct Prepared {
  bool ready = false;
  TemplateRow rows[kTemplateCount][kMaxExpandedRows] = {};
  ExpandedTemplate tables[kTemplateCount] = {};
  TemplateRow catalogue[kMaxCatalogueRows] = {};
  size_t catalogue_count = 0;
};
constinit Prepared prepared;

int SourceIndexOfId(uint64_t id) {
  for (size_t i = 0; i < kTemplateCount; ++i) {
    if (kSource[i].id == id) return static_cast<int>(i);
  }
  return -1;
}

// Appends the rows of source template index, expanding includes depth-first.
// Returns false when the output would overflow or an include is unknown.
bool ExpandInto(int index, TemplateRow *out, size_t *count, int depth) {
  if (index < 0 || depth > static_cast<int>(kTemplateCount)) return false;
  const AttributeTemplate &source = kSource[index];
  for (uint32_t r = 0; r < source.count; ++r) {
    const TemplateRow &row = source.rows[r];
    if (row.type == TEMPLATE_INCLUDE) {
      if (!ExpandInto(SourceIndexOfId(row.extra), out, count, depth + 1)) return false;
      continue;
    }
    if (*count >= kMaxExpandedRows) return false;
    out[(*count)++] = row;
  }
  return true;
}

bool ByType(const TemplateRow &a, const TemplateRow &b) { return a.type < b.type; }

const TemplateRow *FindIn(const TemplateRow *rows, size_t count, CK_ATTRIBUTE_TYPE type) {
  const TemplateRow *end = rows + count;
  const TemplateRow *row =
      std::lower_bound(rows, end, type, [](const TemplateRow &r, uint64_t t) { return r.type < t; });
  return row != end && row->type == type ? row : nullptr;
}

bool BuildCatalogue() {
  size_t count = 0;
  for (size_t t = 0; t < kTemplateCount; ++t) {
    const ExpandedTemplate &table = prepared.tables[t];
    for (uint32_t r = 0; r < table.count; ++r) {
      const TemplateRow &row = table.rows[r];
      bool known = std::any_of(prepared.catalogue, prepared.catalogue + count,
                               [&](const TemplateRow &c) { return c.type == row.type; });
      if (known) continue;
      if (count >= kMaxCatalogueRows) return false;
      prepared.catalogue[count++] = row;
    }
  }
  std::stable_sort(prepared.catalogue, prepared.catalogue + count, ByType);
  prepared.catalogue_count = count;
  return true;
}

}  // namespace

bool TemplatesPrepare() {
  TemplatesRelease();
  for (size_t t = 0; t < kTemplateCount; ++t) {
    size_t count = 0;
    if (!ExpandInto(static_cast<int>(t), prepared.rows[t], &count, 0)) return false;
    std::stable_sort(prepared.rows[t], prepared.rows[t] + count, ByType);
    prepared.tables[t] = {kSource[t].id, static_cast<uint32_t>(count), kSource[t].name, prepared.rows[t]};
  }
  if (!BuildCatalogue()) return false;
  prepared.ready = true;
  return true;
}

void TemplatesRelease() {
  prepared.ready = false;
  prepared.catalogue_count = 0;
}

const AttributeTemplate *SourceTemplates(size_t *count) {
  if (count != nullptr) *count = kTemplateCount;
  return kSource;
}

const ExpandedTemplate *TemplateAt(int index) {
  if (!prepared.ready || index < 0 || index >= static_cast<int>(kTemplateCount)) return nullptr;
  return &prepared.tables[index];
}

int TemplateIndexOfId(uint32_t id) { return SourceIndexOfId(id); }

const TemplateRow *TemplateFindRow(int index, CK_ATTRIBUTE_TYPE type) {
  const ExpandedTemplate *table = TemplateAt(index);
  return table == nullptr ? nullptr : FindIn(table->rows, table->count, type);
}

const TemplateRow *CatalogueFindRow(CK_ATTRIBUTE_TYPE type) {
  if (!prepared.ready) return nullptr;
  return FindIn(prepared.catalogue, prepared.catalogue_count, type);
}

const TemplateRow *CatalogueRows(size_t *count) {
  if (count != nullptr) *count = prepared.ready ? prepared.catalogue_count : 0;
  return prepared.catalogue;
}

const TemplateRow *RowForObject(int template_index, CK_ATTRIBUTE_TYPE type) {
  if (template_index >= 0) return TemplateFindRow(template_index, type);
  return CatalogueFindRow(type);
}
