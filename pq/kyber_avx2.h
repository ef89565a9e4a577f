// AVX2 versions of the Kyber transform and products, chosen at run time by
// the portable functions in kyber_poly.cpp. They compute the same values
// modulo q within the same bounds; KyberPolyBasemulAccAvx2 leaves its sums
// in about -q/2..q/2.
#pragma once

#include <cstdint>

#include "kyber_poly.h"

namespace zyn::pq {

void KyberPolyNttAvx2(KyberPoly *a);
void KyberPolyInvNttAvx2(KyberPoly *a);
void KyberPolyBasemulAccAvx2(KyberPoly *r, const KyberPoly *a, const KyberPoly *b, unsigned count);

// The transform's tables, shared with the portable code.
const int16_t *KyberZetas();
const int16_t *KyberZetasInv();
int16_t KyberInvNttScale();
int16_t KyberQinv();

}  // namespace zyn::pq
