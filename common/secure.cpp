/*
 * Implements the wipe with explicit_bzero, skipping null pointers and zero lengths.
 */
#include "secure.h"

#include <string.h>

namespace zyn {

void SecureZero(void *p, size_t len) {
  if (p != nullptr && len != 0) explicit_bzero(p, len);
}

}  // namespace zyn
