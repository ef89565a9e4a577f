// Attribute templates: the 39 built-in rule tables that say which attributes
// an object of each kind may carry, how their values are typed and which may
// be changed, read or shown; their expanded, sorted forms; and the catalogue
// of every attribute type any template knows.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "pkcs11/pkcs11.h"

// Value kinds of a template row.
enum : uint64_t {
  KIND_NONE = 0,
  KIND_BOOL = 1,
  KIND_FLAGS = 2,
  KIND_BIGINT = 3,
  KIND_DER = 4,
  KIND_DATE = 5,
  KIND_MECHANISM = 6,
  KIND_CLASS = 7,
  KIND_TEXT = 8,
  KIND_CERT_TYPE = 9,
  KIND_CERT_VALUE = 10,
  KIND_KEY_TYPE = 11,
  KIND_ULONG = 12,
  KIND_BYTES = 13,
  KIND_ARRAY = 14,
};

// Template flags; other bits have no effect.
enum : uint64_t {
  TF_GEN_REQUIRED = 0x4,
  TF_GEN_FORBIDDEN = 0x8,
  TF_SENSITIVE = 0x40,
  TF_SO_ONLY = 0x200,
  TF_STICKY_TRUE = 0x400,
  TF_STICKY_FALSE = 0x800,
  TF_READ_ONLY = 0x4000,
  TF_NO_DEFAULT = 0x8000,
  TF_KEYSTORE_PROTECT = 0x40000,
};

// Attribute type of an include row: the row stands for another template's rows.
constexpr uint64_t TEMPLATE_INCLUDE = 0x90000000;
constexpr size_t kTemplateMaxRows = 20;
constexpr size_t kTemplateCount = 39;

struct TemplateRow {
  uint64_t type;   // attribute type, or TEMPLATE_INCLUDE
  uint64_t kind;   // KIND_*
  uint64_t extra;  // include row: the included template's id; else the key-generation default
  uint64_t flags;  // TF_*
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
