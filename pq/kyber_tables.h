// Compile-time constants of the Kyber transform, shared by the portable and
// the vector code: twiddle factors in Montgomery form (R = 2^16) with their
// products by q^-1, the final scale of the inverse transform.
#pragma once

#include <cstdint>

#include "kyber_poly.h"
#include "pq_util.h"

namespace zyn::pq {

// q^-1 modulo 2^16, for Montgomery reduction.
inline constexpr int16_t kKyberQinv = InverseModWord<int16_t>(kKyberQ);
static_assert(((kKyberQinv * kKyberQ) & 0xFFFF) == 1);

inline constexpr int64_t kKyberPsi = 62;
static_assert(PowMod(kKyberPsi, 256, kKyberQ) == kKyberQ - 1, "psi must be a primitive 512th root of unity");

constexpr int16_t KyberTimesQinv(int16_t zeta) { return TimesQinv<int16_t>(zeta, kKyberQinv); }

inline constexpr NttTables<int16_t> kKyberNtt = MakeNttTables<int16_t>(kKyberQ, kKyberPsi);

inline constexpr int16_t kKyberInvNttScale = InvNttScale<int16_t>(kKyberQ);

}  // namespace zyn::pq
