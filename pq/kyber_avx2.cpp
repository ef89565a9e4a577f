#include "kyber_avx2.h"

#include <immintrin.h>

#include "avx2_target.h"

// Everything below is compiled for AVX2; it runs only after a CPUID check.
ZYN_TARGET_BEGIN("avx2")

namespace zyn::pq {
namespace {

// Montgomery product per 16-bit lane: (a b - t q) / 2^16 with
// t = a b q^-1 mod 2^16, as the scalar reduction computes it.
inline __m256i MontMul(__m256i a, __m256i b) {
  const __m256i t = _mm256_mullo_epi16(_mm256_mullo_epi16(a, b), _mm256_set1_epi16(KyberQinv()));
  return _mm256_sub_epi16(_mm256_mulhi_epi16(a, b), _mm256_mulhi_epi16(t, _mm256_set1_epi16(kKyberQ)));
}

// The scalar Barrett reduction: t = (v a + 2^25) >> 26, a - t q.
inline __m256i Barrett(__m256i a) {
  constexpr int16_t v = ((1 << 26) + kKyberQ / 2) / kKyberQ;
  __m256i t = _mm256_mulhi_epi16(a, _mm256_set1_epi16(v));
  t = _mm256_srai_epi16(_mm256_add_epi16(t, _mm256_set1_epi16(1 << 9)), 10);
  return _mm256_sub_epi16(a, _mm256_mullo_epi16(t, _mm256_set1_epi16(kKyberQ)));
}

inline __m256i Load(const int16_t *p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)); }
inline void Store(int16_t *p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), v); }

// Rows become columns: afterwards r[c] holds element c of each former row.
inline void Transpose16x16(__m256i r[16]) {
  __m256i a[16], b[16], c[16];
  for (int i = 0; i < 16; i += 2) {
    a[i] = _mm256_unpacklo_epi16(r[i], r[i + 1]);
    a[i + 1] = _mm256_unpackhi_epi16(r[i], r[i + 1]);
  }
  for (int j = 0; j < 16; j += 4) {
    b[j] = _mm256_unpacklo_epi32(a[j], a[j + 2]);
    b[j + 1] = _mm256_unpackhi_epi32(a[j], a[j + 2]);
    b[j + 2] = _mm256_unpacklo_epi32(a[j + 1], a[j + 3]);
    b[j + 3] = _mm256_unpackhi_epi32(a[j + 1], a[j + 3]);
  }
  for (int m = 0; m < 16; m += 8) {
    for (int n = 0; n < 4; n++) {
      c[m + 2 * n] = _mm256_unpacklo_epi64(b[m + n], b[m + 4 + n]);
      c[m + 2 * n + 1] = _mm256_unpackhi_epi64(b[m + n], b[m + 4 + n]);
    }
  }
  for (int e = 0; e < 8; e++) {
    r[e] = _mm256_permute2x128_si256(c[e], c[8 + e], 0x20);
    r[e + 8] = _mm256_permute2x128_si256(c[e], c[8 + e], 0x31);
  }
}

// Zetas of the four innermost layers by group of sixteen coefficients, so
// that the sixteen groups load as one vector: layer len 8 uses
// zetas[16 + g], len 4 zetas[32 + 2g + h], len 2 zetas[64 + 4g + m],
// len 1 zetas[128 + 8g + m].
struct InnerZetas {
  int16_t len8[16];
  int16_t len4[2][16];
  int16_t len2[4][16];
  int16_t len1[8][16];
};

InnerZetas MakeInner(const int16_t *zetas) {
  InnerZetas z{};
  for (int g = 0; g < 16; g++) {
    z.len8[g] = zetas[16 + g];
    for (int h = 0; h < 2; h++) z.len4[h][g] = zetas[32 + 2 * g + h];
    for (int m = 0; m < 4; m++) z.len2[m][g] = zetas[64 + 4 * g + m];
    for (int m = 0; m < 8; m++) z.len1[m][g] = zetas[128 + 8 * g + m];
  }
  return z;
}

const InnerZetas &Inner() {
  static const InnerZetas z = MakeInner(KyberZetas());
  return z;
}
const InnerZetas &InnerInv() {
  static const InnerZetas z = MakeInner(KyberZetasInv());
  return z;
}

inline void ForwardButterfly(__m256i &u, __m256i &v, __m256i zeta) {
  const __m256i t = MontMul(v, zeta);
  v = _mm256_sub_epi16(u, t);
  u = _mm256_add_epi16(u, t);
}

inline void InverseButterfly(__m256i &u, __m256i &v, __m256i zeta) {
  const __m256i sum = Barrett(_mm256_add_epi16(u, v));
  v = MontMul(_mm256_sub_epi16(u, v), zeta);
  u = sum;
}

inline void BarrettRows(__m256i r[16]) {
  for (int i = 0; i < 16; i++) r[i] = Barrett(r[i]);
}

}  // namespace

void KyberPolyNttAvx2(KyberPoly *a) {
  // The layer schedule of the scalar code: Barrett after layers 3 and 6 and
  // at the end.
  const int16_t *zetas = KyberZetas();
  int16_t *c = a->coeffs;
  unsigned k = 1;
  for (int len = 128; len >= 16; len >>= 1) {
    for (int start = 0; start < kKyberN; start += 2 * len) {
      const __m256i zeta = _mm256_set1_epi16(zetas[k++]);
      for (int j = start; j < start + len; j += 16) {
        __m256i u = Load(c + j), v = Load(c + j + len);
        ForwardButterfly(u, v, zeta);
        if (len == 32) u = Barrett(u), v = Barrett(v);
        Store(c + j, u);
        Store(c + j + len, v);
      }
    }
  }
  const InnerZetas &z = Inner();
  __m256i r[16];
  for (int i = 0; i < 16; i++) r[i] = Load(c + 16 * i);
  Transpose16x16(r);
  for (int i = 0; i < 8; i++) ForwardButterfly(r[i], r[i + 8], Load(z.len8));
  for (int h = 0; h < 2; h++) {
    for (int i = 0; i < 4; i++) ForwardButterfly(r[8 * h + i], r[8 * h + i + 4], Load(z.len4[h]));
  }
  BarrettRows(r);
  for (int m = 0; m < 4; m++) {
    for (int i = 0; i < 2; i++) ForwardButterfly(r[4 * m + i], r[4 * m + i + 2], Load(z.len2[m]));
  }
  for (int m = 0; m < 8; m++) ForwardButterfly(r[2 * m], r[2 * m + 1], Load(z.len1[m]));
  BarrettRows(r);
  Transpose16x16(r);
  for (int i = 0; i < 16; i++) Store(c + 16 * i, r[i]);
}

void KyberPolyInvNttAvx2(KyberPoly *a) {
  const int16_t *zetas_inv = KyberZetasInv();
  int16_t *c = a->coeffs;
  const InnerZetas &z = InnerInv();
  __m256i r[16];
  for (int i = 0; i < 16; i++) r[i] = Load(c + 16 * i);
  Transpose16x16(r);
  for (int m = 0; m < 8; m++) InverseButterfly(r[2 * m], r[2 * m + 1], Load(z.len1[m]));
  for (int m = 0; m < 4; m++) {
    for (int i = 0; i < 2; i++) InverseButterfly(r[4 * m + i], r[4 * m + i + 2], Load(z.len2[m]));
  }
  for (int h = 0; h < 2; h++) {
    for (int i = 0; i < 4; i++) InverseButterfly(r[8 * h + i], r[8 * h + i + 4], Load(z.len4[h]));
  }
  for (int i = 0; i < 8; i++) InverseButterfly(r[i], r[i + 8], Load(z.len8));
  Transpose16x16(r);
  for (int i = 0; i < 16; i++) Store(c + 16 * i, r[i]);
  for (int len = 16; len <= 128; len <<= 1) {
    unsigned k = 128 / len;
    for (int start = 0; start < kKyberN; start += 2 * len) {
      const __m256i zeta = _mm256_set1_epi16(zetas_inv[k++]);
      for (int j = start; j < start + len; j += 16) {
        __m256i u = Load(c + j), v = Load(c + j + len);
        InverseButterfly(u, v, zeta);
        Store(c + j, u);
        Store(c + j + len, v);
      }
    }
  }
  const __m256i scale = _mm256_set1_epi16(KyberInvNttScale());
  for (int j = 0; j < kKyberN; j += 16) Store(c + j, MontMul(Load(c + j), scale));
}

void KyberPolyBasemulAccAvx2(KyberPoly *r, const KyberPoly *a, const KyberPoly *b, unsigned count) {
  for (int i = 0; i < kKyberN; i += 16) {
    __m256i acc = MontMul(Load(a[0].coeffs + i), Load(b[0].coeffs + i));
    for (unsigned j = 1; j < count; j++) {
      acc = _mm256_add_epi16(acc, MontMul(Load(a[j].coeffs + i), Load(b[j].coeffs + i)));
    }
    Store(r->coeffs + i, Barrett(acc));
  }
}

}  // namespace zyn::pq

ZYN_TARGET_END
