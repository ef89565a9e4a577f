// AVX-512 versions of the Dilithium transforms and products, chosen at run
// time by the portable functions in dilithium_poly.cpp when PqUseAvx512();
// they give exactly the results of the AVX2 versions.
#pragma once

#include "dilithium_poly.h"

namespace zyn::pq {

void DilPolyNttAvx512(DilPoly *a);
void DilPolyInvNttAvx512(DilPoly *a);
void DilPolyPointwiseAccAvx512(DilPoly *r, const DilPoly *a, const DilPoly *b, unsigned count);

}  // namespace zyn::pq
