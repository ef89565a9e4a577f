// AVX2 versions of the Dilithium transform and products, chosen at run time
// by the portable functions in dilithium_poly.cpp. They compute the same
// values modulo q within the same bounds, except that DilPolyPointwiseAccAvx2
// leaves its sums in about -6.3e6..6.3e6 instead of (-q, q).
#pragma once

#include <cstdint>

#include "dilithium_poly.h"

namespace zyn::pq {

void DilPolyNttAvx2(DilPoly *a);
void DilPolyInvNttAvx2(DilPoly *a);
void DilPolyPointwiseAccAvx2(DilPoly *r, const DilPoly *a, const DilPoly *b, unsigned count);

// The transform's tables, shared with the portable code.
const int32_t *DilZetas();
const int32_t *DilZetasInv();
int32_t DilInvNttScale();
int32_t DilQinv();

}  // namespace zyn::pq
