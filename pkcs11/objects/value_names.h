// Value-name tables: PKCS#11 attribute types, object classes, key types and
// return codes with their names, as written in the token-object text and the
// audit file. Which values have a name is part of those file formats.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "pkcs11/pkcs11.h"

enum class NameTable { kAttributeType, kObjectClass, kKeyType, kReturnCode };

struct ValueNameRow {
  const char *name;
  uint64_t value;
};

// ValueNamesPrepare sorts every table by value once; thread-safe, and also
// done by the first lookup. Call it at start-up to keep the first lookup cheap.
void ValueNamesPrepare();

// ValueName returns the name of value in table, or null when it has none.
// Return-code names carry no "CKR_" prefix ("BUFFER_TOO_SMALL").
const char *ValueName(NameTable table, uint64_t value);

// ValueFromName finds the row whose name is exactly name[0..len); true and
// *value set when found.
bool ValueFromName(NameTable table, const char *name, size_t len, uint64_t *value);

// ValueNameRows gives a table's rows (sorted) and their count, for tests and tools.
const ValueNameRow *ValueNameRows(NameTable table, size_t *count);
