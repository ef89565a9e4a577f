// AVX2 versions of the Dilithium polynomial functions, chosen at run time by
// the portable functions in dilithium_poly.cpp. They compute the same values
// modulo q within the same bounds (the transforms and products leave
// results in (-q, q)); the rounding and hint functions give exactly the
// portable results.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dilithium_poly.h"

namespace zyn::pq {

void DilPolyNttAvx2(DilPoly *a);
void DilPolyInvNttAvx2(DilPoly *a);
void DilPolyPointwiseAccAvx2(DilPoly *r, const DilPoly *a, const DilPoly *b, unsigned count);

void DilPolyFreezeAvx2(DilPoly *a);
void DilPolyCentreAvx2(DilPoly *a);
bool DilPolyExceedsAvx2(const DilPoly *a, int32_t bound);
void DilPolyHighBitsAvx2(DilPoly *a1, const DilPoly *a);
void DilPolyDecomposeAvx2(DilPoly *a1, DilPoly *a0, const DilPoly *a);
unsigned DilPolyMakeHintAvx2(DilPoly *h, const DilPoly *a, const DilPoly *b);
void DilPolyUseHintAvx2(DilPoly *r, const DilPoly *a, const DilPoly *h);
void DilPolyPower2RoundAvx2(DilPoly *a1, DilPoly *a0, const DilPoly *a);

// The rejection loops of the uniform and the masking sampler over whole
// vector groups of buf, eight candidates at a time where all eight pass:
// they append to out (*n values so far) and return the bytes used; the
// portable loops finish the rest.
size_t DilRejectUniformAvx2(int32_t *out, int *n, const uint8_t *buf, size_t buf_len);
size_t DilRejectGamma1m1Avx2(int32_t *out, int *n, int wanted, const uint8_t *buf, size_t buf_len);

// Appends accepted short-polynomial candidates to out (*n of them so far)
// from whole groups of eight bytes of buf while sixteen more stay within
// wanted; returns the bytes used.
size_t DilRejectEtaAvx2(int32_t *out, int *n, int wanted, const uint8_t *buf, size_t buf_len, unsigned eta);
// UnpackBits<d> of the 256 values of one polynomial, for d = 3, 4, 9, 14
// or 20; reads only the polynomial's 32 d bytes.
void DilUnpackBitsAvx2(int32_t *out, const uint8_t *in, unsigned d);
// PackBits<d> of the 256 values of one polynomial, for d = 3, 4, 9, 14 or 20.
void DilPackBitsAvx2(uint8_t *out, const int32_t *in, unsigned d);
// DilPackW1 of values 0..15.
void DilPackW1Avx2(uint8_t out[128], const DilPoly *a);

}  // namespace zyn::pq
