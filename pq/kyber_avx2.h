// AVX2 versions of the Kyber transform and products, chosen at run time by
// the portable functions in kyber_poly.cpp. They compute the same values
// modulo q within the same bounds; KyberPolyBasemulAccAvx2 leaves its sums
// in about -q/2..q/2.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kyber_poly.h"

namespace zyn::pq {

void KyberPolyNttAvx2(KyberPoly *a);
void KyberPolyInvNttAvx2(KyberPoly *a);
void KyberPolyBasemulAccAvx2(KyberPoly *r, const KyberPoly *a, const KyberPoly *b, unsigned count);

// Centred binomial noise from the eta * 64 bytes at buf, which must be
// readable for 16 bytes beyond them.
void KyberCbdAvx2(KyberPoly *a, const uint8_t *buf, unsigned eta);
// Appends accepted 13-bit values to out (*n of them so far) from whole
// 32-byte blocks of buf while 16 more fit; returns the bytes used.
size_t KyberRejectUniformAvx2(int16_t *out, int *n, const uint8_t *buf, size_t buf_len);
// d-bit compression (11 or 3) of every coefficient, not yet packed; the
// decompression of such values; the canonical coefficients.
void KyberPolyCompressAvx2(uint16_t *t, const KyberPoly *a, unsigned d);
void KyberPolyDecompressAvx2(KyberPoly *a, const uint16_t *t, unsigned d);
void KyberPolyFreezeAvx2(uint16_t *t, const KyberPoly *a);

}  // namespace zyn::pq
