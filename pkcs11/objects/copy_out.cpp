/*
 * Answers a size query or fills the caller's array, with capacity counted in elements, not bytes.
 */
#include "objects/copy_out.h"

#include <string.h>

CK_RV CopyOut(const void *src, CK_ULONG count, size_t elem_size, void *out, CK_ULONG_PTR out_count,
              bool keep_count_when_short) {
  if (out_count == nullptr) return CKR_ARGUMENTS_BAD;
  if (out == nullptr) {
    *out_count = count;
    return CKR_OK;
  }
  if (*out_count < count) {
    if (!keep_count_when_short) *out_count = count;
    return CKR_BUFFER_TOO_SMALL;
  }
  // An empty list may have a null src, which memcpy forbids even for zero bytes.
  if (count != 0) memcpy(out, src, count * elem_size);
  *out_count = count;
  return CKR_OK;
}
