// Polynomial arithmetic of first-version Kyber: q = 7681, n = 256, the
// negacyclic number-theoretic transform with psi = 62, sampling and encodings.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fips202x4.h"

namespace zyn::pq {

constexpr int kKyberN = 256;
constexpr int16_t kKyberQ = 7681;

// Coefficients are signed 16-bit residues modulo q; they are brought to the
// canonical range 0..q-1 before every encoding.
struct KyberPoly {
  int16_t coeffs[kKyberN];
};

// Montgomery reduction with R = 2^16: a * R^-1 mod q in (-q, q) for
// |a| < q * 2^15.
int16_t KyberMontgomeryReduce(int32_t a);
// Barrett reduction of any 16-bit value into about -q/2..q/2.
int16_t KyberBarrettReduce(int16_t a);
// Canonical representative 0..q-1 of any 16-bit value.
int16_t KyberFreeze(int16_t a);

// Forward transform: coefficient i becomes a(psi^(2 brv8(i) + 1)), reduced
// to about -q/2..q/2. Input coefficients must satisfy |a| <= q.
void KyberPolyNtt(KyberPoly *a);
// Exact inverse of KyberPolyNtt for inputs that carry one Montgomery factor
// R^-1 (the output of KyberPolyBasemulAcc); output in (-q, q).
void KyberPolyInvNtt(KyberPoly *a);
// r = sum of a[j] * b[j] coefficient-wise for j < count, times R^-1.
void KyberPolyBasemulAcc(KyberPoly *r, const KyberPoly *a, const KyberPoly *b, unsigned count);

void KyberPolyAdd(KyberPoly *r, const KyberPoly *a, const KyberPoly *b);
void KyberPolySub(KyberPoly *r, const KyberPoly *a, const KyberPoly *b);

// Matrix entry from SHAKE128(rho || x || y) by rejection of 13-bit values.
void KyberPolyUniform(KyberPoly *a, const uint8_t rho[32], uint8_t x, uint8_t y);
// Centred binomial noise with parameter eta from SHAKE256(seed || nonce).
void KyberPolyNoise(KyberPoly *a, const uint8_t seed[32], uint8_t nonce, unsigned eta);
// The same for four polynomials at once on the AVX2 sponges (only when
// PqUseAvx2()); two slots may name the same polynomial.
// A rider, if given, takes whole blocks of another sponge along (fips202x4.h).
void KyberPolyUniformX4(KyberPoly *const a[4], const uint8_t rho[32], const uint8_t x[4], const uint8_t y[4],
                        KeccakRider *rider = nullptr);
void KyberPolyNoiseX4(KyberPoly *const a[4], const uint8_t seed[32], const uint8_t nonce[4], unsigned eta);

// d-bit compression of each canonical coefficient, packed as a bit stream.
void KyberPolyCompress(uint8_t *out, const KyberPoly *a, unsigned d);
void KyberPolyDecompress(KyberPoly *a, const uint8_t *in, unsigned d);
// 13 bits per canonical coefficient (416 bytes).
void KyberPolyToBytes(uint8_t out[416], const KyberPoly *a);
void KyberPolyFromBytes(KyberPoly *a, const uint8_t in[416]);
void KyberPolyFromMsg(KyberPoly *a, const uint8_t msg[32]);
void KyberPolyToMsg(uint8_t msg[32], const KyberPoly *a);

}  // namespace zyn::pq
