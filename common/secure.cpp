#include "secure.h"

#include <string.h>

namespace zyn {

void SecureZero(void *p, size_t len) {
  if (p != nullptr && len != 0) explicit_bzero(p, len);
}

bool ConstantTimeEqual(const void *a, const void *b, size_t len) {
  const volatile uint8_t *x = static_cast<const volatile uint8_t *>(a);
  const volatile uint8_t *y = static_cast<const volatile uint8_t *>(b);
  uint8_t diff = 0;
  for (size_t i = 0; i < len; i++) diff |= x[i] ^ y[i];
  return diff == 0;
}

}  // namespace zyn
