// Mechanism tables: the mechanisms each slot offers, with key sizes, flags and
// the library algorithm name where one is used. Four tables: plain (115 rows)
// and FIPS (51 rows), each in variant A (crypto module version 1.09 or later)
// and variant B (older modules: the elliptic-curve rows add
// CKF_EC_ECPARAMETERS). Tables are sorted by mechanism number, highest first;
// lookups are binary searches in that order.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "pkcs11/pkcs11.h"

struct MechanismEntry {
  CK_MECHANISM_TYPE type;
  CK_MECHANISM_INFO info;
  const char *name;  // library cipher or digest name, or null
};

enum class MechanismTableKind { kPlain, kFips };

// MechanismTablesSort sorts the four tables in place (descending); idempotent
// and thread-safe. Call at token start-up; MechanismTableFor also calls it.
void MechanismTablesSort();

// MechanismTableFor returns the table for a slot kind and module variant
// (current: version 1.09 or later) and stores its row count.
const MechanismEntry *MechanismTableFor(MechanismTableKind kind, bool current, uint32_t *count);

// MechanismVersionIsCurrent reads a module version text ("1.9.4" is 1.0904)
// and tells whether it selects variant A (1.09 or later). Null text: false.
double MechanismVersionNumber(const char *version_text);
bool MechanismVersionIsCurrent(const char *version_text);

// MechanismFind binary-searches a sorted table; null when absent.
const MechanismEntry *MechanismFind(const MechanismEntry *table, uint32_t count, CK_MECHANISM_TYPE type);

// MechanismGetList and MechanismGetInfo do C_GetMechanismList and
// C_GetMechanismInfo after the slot check. A slot without a table reports no
// mechanisms. Null pulCount or pInfo: CKR_ARGUMENTS_BAD.
CK_RV MechanismGetList(const CK_MECHANISM_TYPE *types, uint32_t count, CK_MECHANISM_TYPE_PTR pMechanismList,
                       CK_ULONG_PTR pulCount);
CK_RV MechanismGetInfo(const MechanismEntry *table, uint32_t count, CK_MECHANISM_TYPE type,
                       CK_MECHANISM_INFO_PTR pInfo);
