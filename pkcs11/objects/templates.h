// Attribute templates: the 39 built-in rule tables that say which attributes
// an object of each kind may carry, how their values are typed and which may
// be changed, read or shown; their expanded, sorted forms; and the catalogue
// of every attribute type any template knows.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "pkcs11/pkcs11.h"

// Value kinds of a template row: how the attribute's value is typed.
enum class ValueKind : uint64_t {
  kNone = 0,
  kBool = 1,
  kFlags = 2,
  kBigInteger = 3,
  kDer = 4,
  kDate = 5,
  kMechanism = 6,
  kClass = 7,
  kText = 8,
  kCertificateType = 9,
  kCertificateValue = 10,
  kKeyType = 11,
  kUlong = 12,
  kBytes = 13,
  kArray = 14,
};

// Template flags, combined in a row's flags; other bits have no effect.
namespace template_flag {
constexpr uint64_t kGenerateRequired = 0x4;     // key generation needs the attribute
constexpr uint64_t kGenerateForbidden = 0x8;    // key generation must not be given it
constexpr uint64_t kSensitive = 0x40;           // withheld from protected objects, stored encrypted
constexpr uint64_t kSoOnly = 0x200;             // only the security officer may set it
constexpr uint64_t kStickyTrue = 0x400;         // once true, a change cannot make it false
constexpr uint64_t kStickyFalse = 0x800;        // once false, a change cannot make it true
constexpr uint64_t kReadOnly = 0x4000;          // set at creation only
constexpr uint64_t kNoDefault = 0x8000;         // no default value
constexpr uint64_t kKeystoreProtect = 0x40000;  // stored encrypted from keystore format version 3
}  // namespace template_flag

// Attribute type of an include row: the row stands for another template's rows.
constexpr uint64_t kTemplateInclude = 0x90000000;
constexpr size_t kTemplateMaxRows = 20;
constexpr size_t kTemplateCount = 39;

struct TemplateRow {
  uint64_t type;  // attribute type, or kTemplateInclude
  ValueKind kind;
  uint64_t extra;  // include row: the included template's id; else the key-generation default
  uint64_t flags;  // template_flag bits
};

struct AttributeTemplate {
  uint32_t id;
  uint32_t count;
  const char *name;
  TemplateRow rows[kTemplateMaxRows];
};

// An expanded template: include rows replaced (recursively) by the included
// rows, then sorted by attribute type. Index = position among the 39.
struct ExpandedTemplate {
  uint32_t id;
  uint32_t count;
  const char *name;
  const TemplateRow *rows;
};

// TemplatesPrepare expands and sorts the 39 templates and builds the catalogue
// (replacing an earlier build). Call once at token start-up, before any other
// thread uses the token; false if a table does not fit (a build error).
bool TemplatesPrepare();

// TemplatesRelease forgets the expanded tables and the catalogue; lookups then
// answer "no template" until the next TemplatesPrepare.
void TemplatesRelease();

// The source tables, as built in (for tests).
const AttributeTemplate *SourceTemplates(size_t *count);

// TemplateAt returns the expanded template of an index, or null.
const ExpandedTemplate *TemplateAt(int index);

// TemplateIndexOfId returns the index of the template with this id, or -1.
int TemplateIndexOfId(uint32_t id);

// TemplateFindRow binary-searches an expanded template for type; the first row
// of that type (an included one before the template's own), or null.
const TemplateRow *TemplateFindRow(int index, CK_ATTRIBUTE_TYPE type);

// CatalogueFindRow returns the catalogue row of type, or null. CatalogueRows
// gives all rows, sorted by type.
const TemplateRow *CatalogueFindRow(CK_ATTRIBUTE_TYPE type);
const TemplateRow *CatalogueRows(size_t *count);

// RowForObject is the row of type in the object's template, or, when the
// object has no template, in the catalogue; null when neither lists it.
const TemplateRow *RowForObject(int template_index, CK_ATTRIBUTE_TYPE type);
