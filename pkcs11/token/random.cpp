/*
 * Serves random bytes from the slot's library generator and feeds caller seeds into it, both
 * through a valid session.
 */
#include "token/random.h"

#include <limits.h>

#include "secure.h"
#include "token/session.h"

namespace {

constexpr size_t kSeedSize = 80;

}  // namespace

CK_RV GenerateRandom(CK_SESSION_HANDLE handle, CK_BYTE_PTR out, CK_ULONG length) {
  SessionScope scope(handle);
  if (scope.rv() != CKR_OK) return scope.rv();
  if (out == nullptr && length != 0) return CKR_ARGUMENTS_BAD;
  FacadeContext *ctx = scope.slot().ctx;
  // The generator takes a signed 32-bit count; longer requests go in parts.
  while (length > 0) {
    // For example, 3000000000 bytes go as 2147483647 and then 852516353.
    int part = length > static_cast<CK_ULONG>(INT_MAX) ? INT_MAX : static_cast<int>(length);
    // A failure in a later part leaves the earlier parts in out.
    if (ZYN_RAND_bytes(ctx, out, part) != 1) return CKR_FUNCTION_FAILED;
    out += part;
    length -= static_cast<CK_ULONG>(part);
  }
  return CKR_OK;
}

CK_RV SeedRandom(CK_SESSION_HANDLE handle, const CK_BYTE *seed, CK_ULONG length) {
  SessionScope scope(handle);
  if (scope.rv() != CKR_OK) return scope.rv();
  const SlotRecord &slot = scope.slot();
  // Either role's login will do, and a token without the flag needs none.
  if ((slot.tokenInfo.flags & CKF_LOGIN_REQUIRED) && !slot.userLoggedIn && !slot.soLoggedIn) {
    return CKR_USER_NOT_LOGGED_IN;
  }
  if (seed == nullptr && length != 0) return CKR_ARGUMENTS_BAD;
  zyn::Secret<kSeedSize> mixed;
  StatusRecord status;
  ZYN_GenerateRandomSeed(slot.ctx, &status, static_cast<int>(kSeedSize), mixed.data());
  // The seed is XORed over the buffer: of 100 bytes the last 20 are ignored, while 20 bytes alter
  // only the first 20.
  for (CK_ULONG i = 0; i < length && i < kSeedSize; i++) mixed.data()[i] ^= seed[i];
  ZYN_RAND_seed(slot.ctx, mixed.data(), static_cast<int>(kSeedSize));
  return CKR_OK;
}
