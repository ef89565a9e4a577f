// The output convention of the PKCS#11 calls that return an array: one place
// for its rules, so every call that hands out bytes or a list follows them.
#pragma once

#include <stddef.h>

#include "pkcs11/pkcs11.h"

// CopyOut implements the PKCS#11 output-length convention for count elements
// of elem_size bytes: a null out_count is CKR_ARGUMENTS_BAD; a null out only
// reports count; a short buffer gives CKR_BUFFER_TOO_SMALL (and reports count
// unless keep_count_when_short); otherwise copies and reports count.
CK_RV CopyOut(const void *src, CK_ULONG count, size_t elem_size, void *out, CK_ULONG_PTR out_count,
              bool keep_count_when_short = false);
