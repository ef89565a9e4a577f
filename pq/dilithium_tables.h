// Compile-time constants of the Dilithium transform, shared by the portable
// and the vector code: twiddle factors in Montgomery form (R = 2^32) with
// their products by q^-1, the final scale of the inverse transform.
#pragma once

#include <cstdint>

#include "dilithium_poly.h"
#include "pq_util.h"

namespace zyn::pq {

// q^-1 modulo 2^32, for Montgomery reduction.
inline constexpr int32_t kDilQinv = InverseModWord<int32_t>(kDilQ);
static_assert(static_cast<uint32_t>(kDilQinv) * static_cast<uint32_t>(kDilQ) == 1u);

inline constexpr int64_t kDilRoot = 1753;
inline constexpr int64_t kDilMont = (1LL << 32) % kDilQ;
static_assert(PowMod(kDilRoot, 256, kDilQ) == kDilQ - 1, "1753 must be a primitive 512th root of unity");

constexpr int32_t DilTimesQinv(int32_t zeta) { return TimesQinv<int32_t>(zeta, kDilQinv); }

inline constexpr NttTables<int32_t> kDilNtt = MakeNttTables<int32_t>(kDilQ, kDilRoot);

inline constexpr int32_t kDilInvNttScale = InvNttScale<int32_t>(kDilQ);

// The scale folded into the last inverse layer's twiddle factor 1753^-128:
// MontMul(x, this) = MontMul(MontMul(x, zetas_inv[1]), kDilInvNttScale).
constexpr int32_t DilFoldedScale() {
  const int64_t r_inv = PowMod(kDilMont, kDilQ - 2, kDilQ);
  const int64_t z = (kDilNtt.zetas_inv[1] + kDilQ) % kDilQ;
  const int64_t f = (kDilInvNttScale + kDilQ) % kDilQ;
  return CentreMod<int32_t>(z * f % kDilQ * r_inv, kDilQ);
}
inline constexpr int32_t kDilInvNttFoldedScale = DilFoldedScale();

}  // namespace zyn::pq
