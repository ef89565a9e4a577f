// Polynomial arithmetic of first-version Dilithium: q = 8380417, n = 256,
// the negacyclic number-theoretic transform with root 1753, the samplers,
// the rounding rules and the coefficient encodings.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fips202x4.h"

namespace zyn::pq {

constexpr int kDilN = 256;
constexpr int32_t kDilQ = 8380417;
constexpr int kDilD = 14;
constexpr int32_t kDilGamma1 = (kDilQ - 1) / 16;
constexpr int32_t kDilGamma2 = (kDilQ - 1) / 32;
constexpr int32_t kDilAlpha = 2 * kDilGamma2;

// Coefficients are signed 32-bit residues modulo q.
struct DilPoly {
  int32_t coeffs[kDilN];
};

// a * 2^-32 mod q in (-q, q) for |a| < q * 2^31.
int32_t DilMontgomeryReduce(int64_t a);
// A residue of a in about -6.3e6..6.3e6.
int32_t DilReduce32(int32_t a);
// The canonical residue 0..q-1 of any 32-bit value.
int32_t DilFreeze(int32_t a);

// Forward transform: coefficient i becomes a(1753^(2 brv8(i) + 1)), with
// |out| < 9q for |in| < q. The matrix A is sampled in this domain.
void DilPolyNtt(DilPoly *a);
// Exact inverse for inputs carrying one factor 2^-32 (Montgomery products);
// inputs must satisfy |a| < q, outputs are in (-q, 2q).
void DilPolyInvNtt(DilPoly *a);
// r = sum of a[j] * b[j] coefficient-wise for j < count, times 2^-32.
void DilPolyPointwiseAcc(DilPoly *r, const DilPoly *a, const DilPoly *b, unsigned count);
void DilPolyAdd(DilPoly *r, const DilPoly *a, const DilPoly *b);
void DilPolySub(DilPoly *r, const DilPoly *a, const DilPoly *b);
void DilPolyReduce(DilPoly *a);
void DilPolyFreeze(DilPoly *a);

// True when some coefficient, centred, has an absolute value of bound or more.
bool DilPolyExceeds(const DilPoly *a, int32_t bound);

// Matrix entry (i, j) from SHAKE128(rho || i + 16 j), 23-bit rejection.
void DilPolyUniform(DilPoly *a, const uint8_t rho[32], uint8_t index);
// Coefficients in -eta..eta from SHAKE256(seed || nonce).
void DilPolyUniformEta(DilPoly *a, const uint8_t seed[32], uint8_t nonce, unsigned eta);
// The samplers for four polynomials at once on the four-way sponges; two
// slots may name the same polynomial. The masking sampler gives
// coefficients in -(gamma1 - 1)..gamma1 - 1 from SHAKE256(seed || nonce),
// seed being the 80 bytes key || mu and the nonce little-endian.
// A rider, if given, takes whole blocks of another sponge along (fips202x4.h).
void DilPolyUniformX4(DilPoly *const a[4], const uint8_t rho[32], const uint8_t index[4], KeccakRider *rider = nullptr);
void DilPolyUniformEtaX4(DilPoly *const a[4], const uint8_t seed[32], const uint8_t nonce[4], unsigned eta);
void DilPolyUniformGamma1m1X4(DilPoly *const a[4], const uint8_t seed[80], const uint16_t nonce[4]);
// The challenge: 60 coefficients +-1 from SHAKE256(mu || packed w1).
void DilChallenge(DilPoly *c, const uint8_t mu[48], const uint8_t *w1_packed, size_t w1_len);

// Rounding of canonical coefficients.
int32_t DilPower2Round(int32_t a, int32_t *a0);
int32_t DilDecompose(int32_t a, int32_t *a0);
int32_t DilUseHint(int32_t a, int32_t hint);

// The same per polynomial. a is canonical except for DilPolyMakeHint's b,
// which may be any residue. a1 and a0 must not overlap a.
void DilPolyPower2Round(DilPoly *a1, DilPoly *a0, const DilPoly *a);
void DilPolyHighBits(DilPoly *a1, const DilPoly *a);
void DilPolyDecompose(DilPoly *a1, DilPoly *a0, const DilPoly *a);
// h = 1 where HighBits(a + b) differs from HighBits(a); returns how many.
unsigned DilPolyMakeHint(DilPoly *h, const DilPoly *a, const DilPoly *b);
void DilPolyUseHint(DilPoly *r, const DilPoly *a, const DilPoly *h);
// Each coefficient centred into -(q-1)/2 .. (q-1)/2.
void DilPolyCentre(DilPoly *a);

// Candidate steps of the samplers, which append to out (n values so far)
// and return the new count: the low 23 bits of three bytes, kept below q;
// the two 20-bit values of five bytes, of which those up to 2 gamma1 - 2
// are kept as gamma1 - 1 - t while fewer than wanted are held.
inline int DilAcceptUniform(int32_t *out, int n, const uint8_t *p) {
  const uint32_t t = (p[0] | (p[1] << 8) | (static_cast<uint32_t>(p[2]) << 16)) & 0x7FFFFF;
  if (t < static_cast<uint32_t>(kDilQ)) out[n++] = static_cast<int32_t>(t);
  return n;
}
inline int DilAcceptGamma1m1Pair(int32_t *out, int n, int wanted, const uint8_t *p) {
  const uint32_t t0 = (p[0] | (p[1] << 8) | (static_cast<uint32_t>(p[2]) << 16)) & 0xFFFFF;
  const uint32_t t1 = (p[2] >> 4) | (p[3] << 4) | (static_cast<uint32_t>(p[4]) << 12);
  constexpr uint32_t kMax = 2 * kDilGamma1 - 2;
  if (t0 <= kMax) out[n++] = kDilGamma1 - 1 - static_cast<int32_t>(t0);
  if (t1 <= kMax && n < wanted) out[n++] = kDilGamma1 - 1 - static_cast<int32_t>(t1);
  return n;
}

// Encodings; each takes or gives centred values where the format stores them.
void DilPackT1(uint8_t out[288], const DilPoly *a);
void DilUnpackT1(DilPoly *a, const uint8_t in[288]);
void DilPackT0(uint8_t out[448], const DilPoly *a);
void DilUnpackT0(DilPoly *a, const uint8_t in[448]);
// eta - s in 3 bits (eta <= 3) or 4 bits.
void DilPackEta(uint8_t *out, const DilPoly *a, unsigned eta);
void DilUnpackEta(DilPoly *a, const uint8_t *in, unsigned eta);
size_t DilEtaPackedBytes(unsigned eta);
// gamma1 - 1 - z in 20 bits; the input must be centred.
void DilPackZ(uint8_t out[640], const DilPoly *a);
void DilUnpackZ(DilPoly *a, const uint8_t in[640]);
void DilPackW1(uint8_t out[128], const DilPoly *a);

}  // namespace zyn::pq
