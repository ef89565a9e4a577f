#include "dilithium_avx2.h"

#include <immintrin.h>

#include "avx2_target.h"

// Everything below is compiled for AVX2; it runs only after a CPUID check.
ZYN_AVX2_BEGIN

namespace zyn::pq {
namespace {

// Montgomery product per 32-bit lane: (a b - t q) / 2^32 with
// t = a b q^-1 mod 2^32, exactly as the scalar reduction computes it.
inline __m256i MontMul(__m256i a, __m256i b) {
  const __m256i q = _mm256_set1_epi32(kDilQ);
  const __m256i qinv = _mm256_set1_epi32(DilQinv());
  const __m256i t = _mm256_mullo_epi32(_mm256_mullo_epi32(a, b), qinv);
  const __m256i ab_even = _mm256_mul_epi32(a, b);
  const __m256i ab_odd = _mm256_mul_epi32(_mm256_srli_epi64(a, 32), _mm256_srli_epi64(b, 32));
  const __m256i tq_even = _mm256_mul_epi32(t, q);
  const __m256i tq_odd = _mm256_mul_epi32(_mm256_srli_epi64(t, 32), q);
  const __m256i r_even = _mm256_srli_epi64(_mm256_sub_epi64(ab_even, tq_even), 32);
  const __m256i r_odd = _mm256_sub_epi64(ab_odd, tq_odd);
  return _mm256_blend_epi32(r_even, r_odd, 0xAA);
}

inline __m256i Reduce32(__m256i a) {
  const __m256i t = _mm256_srai_epi32(_mm256_add_epi32(a, _mm256_set1_epi32(1 << 22)), 23);
  return _mm256_sub_epi32(a, _mm256_mullo_epi32(t, _mm256_set1_epi32(kDilQ)));
}

inline __m256i Load(const int32_t *p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)); }
inline void Store(int32_t *p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), v); }

// Rows become columns: afterwards r[c] holds element c of each former row.
inline void Transpose8x8(__m256i r[8]) {
  __m256i t[8], u[8];
  for (int i = 0; i < 8; i += 2) {
    t[i] = _mm256_unpacklo_epi32(r[i], r[i + 1]);
    t[i + 1] = _mm256_unpackhi_epi32(r[i], r[i + 1]);
  }
  for (int i = 0; i < 8; i += 4) {
    u[i] = _mm256_unpacklo_epi64(t[i], t[i + 2]);
    u[i + 1] = _mm256_unpackhi_epi64(t[i], t[i + 2]);
    u[i + 2] = _mm256_unpacklo_epi64(t[i + 1], t[i + 3]);
    u[i + 3] = _mm256_unpackhi_epi64(t[i + 1], t[i + 3]);
  }
  for (int c = 0; c < 4; c++) {
    r[c] = _mm256_permute2x128_si256(u[c], u[c + 4], 0x20);
    r[c + 4] = _mm256_permute2x128_si256(u[c], u[c + 4], 0x31);
  }
}

// Zetas of the three innermost layers, laid out by group of eight
// coefficients so that eight groups load as one vector: layer len 4 uses
// zetas[32 + g], len 2 zetas[64 + 2g + h], len 1 zetas[128 + 4g + m].
struct InnerZetas {
  int32_t len4[32];
  int32_t len2[2][32];
  int32_t len1[4][32];
};

InnerZetas MakeInner(const int32_t *zetas) {
  InnerZetas z{};
  for (int g = 0; g < 32; g++) {
    z.len4[g] = zetas[32 + g];
    for (int h = 0; h < 2; h++) z.len2[h][g] = zetas[64 + 2 * g + h];
    for (int m = 0; m < 4; m++) z.len1[m][g] = zetas[128 + 4 * g + m];
  }
  return z;
}

const InnerZetas &Inner() {
  static const InnerZetas z = MakeInner(DilZetas());
  return z;
}
const InnerZetas &InnerInv() {
  static const InnerZetas z = MakeInner(DilZetasInv());
  return z;
}

inline void ForwardButterfly(__m256i &u, __m256i &v, __m256i zeta) {
  const __m256i t = MontMul(v, zeta);
  v = _mm256_sub_epi32(u, t);
  u = _mm256_add_epi32(u, t);
}

inline void InverseButterfly(__m256i &u, __m256i &v, __m256i zeta) {
  const __m256i sum = _mm256_add_epi32(u, v);
  v = MontMul(_mm256_sub_epi32(u, v), zeta);
  u = sum;
}

}  // namespace

void DilPolyNttAvx2(DilPoly *a) {
  const int32_t *zetas = DilZetas();
  int32_t *c = a->coeffs;
  unsigned k = 1;
  for (int len = 128; len >= 8; len >>= 1) {
    for (int start = 0; start < kDilN; start += 2 * len) {
      const __m256i zeta = _mm256_set1_epi32(zetas[k++]);
      for (int j = start; j < start + len; j += 8) {
        __m256i u = Load(c + j), v = Load(c + j + len);
        ForwardButterfly(u, v, zeta);
        Store(c + j, u);
        Store(c + j + len, v);
      }
    }
  }
  // Layers 4, 2 and 1 stay inside groups of eight: transpose eight groups
  // so that each vector holds one position of every group.
  const InnerZetas &z = Inner();
  for (int g0 = 0; g0 < 32; g0 += 8) {
    __m256i r[8];
    for (int i = 0; i < 8; i++) r[i] = Load(c + 8 * (g0 + i));
    Transpose8x8(r);
    const __m256i z4 = Load(z.len4 + g0);
    for (int i = 0; i < 4; i++) ForwardButterfly(r[i], r[i + 4], z4);
    for (int h = 0; h < 2; h++) {
      const __m256i z2 = Load(z.len2[h] + g0);
      ForwardButterfly(r[4 * h], r[4 * h + 2], z2);
      ForwardButterfly(r[4 * h + 1], r[4 * h + 3], z2);
    }
    for (int m = 0; m < 4; m++) ForwardButterfly(r[2 * m], r[2 * m + 1], Load(z.len1[m] + g0));
    Transpose8x8(r);
    for (int i = 0; i < 8; i++) Store(c + 8 * (g0 + i), r[i]);
  }
}

void DilPolyInvNttAvx2(DilPoly *a) {
  const int32_t *zetas_inv = DilZetasInv();
  int32_t *c = a->coeffs;
  const InnerZetas &z = InnerInv();
  for (int g0 = 0; g0 < 32; g0 += 8) {
    __m256i r[8];
    for (int i = 0; i < 8; i++) r[i] = Load(c + 8 * (g0 + i));
    Transpose8x8(r);
    for (int m = 0; m < 4; m++) InverseButterfly(r[2 * m], r[2 * m + 1], Load(z.len1[m] + g0));
    for (int h = 0; h < 2; h++) {
      const __m256i z2 = Load(z.len2[h] + g0);
      InverseButterfly(r[4 * h], r[4 * h + 2], z2);
      InverseButterfly(r[4 * h + 1], r[4 * h + 3], z2);
    }
    const __m256i z4 = Load(z.len4 + g0);
    for (int i = 0; i < 4; i++) InverseButterfly(r[i], r[i + 4], z4);
    Transpose8x8(r);
    for (int i = 0; i < 8; i++) Store(c + 8 * (g0 + i), r[i]);
  }
  for (int len = 8; len <= 128; len <<= 1) {
    unsigned k = 128 / len;
    for (int start = 0; start < kDilN; start += 2 * len) {
      const __m256i zeta = _mm256_set1_epi32(zetas_inv[k++]);
      for (int j = start; j < start + len; j += 8) {
        __m256i u = Load(c + j), v = Load(c + j + len);
        InverseButterfly(u, v, zeta);
        Store(c + j, u);
        Store(c + j + len, v);
      }
    }
  }
  const __m256i scale = _mm256_set1_epi32(DilInvNttScale());
  for (int j = 0; j < kDilN; j += 8) Store(c + j, MontMul(Load(c + j), scale));
}

void DilPolyPointwiseAccAvx2(DilPoly *r, const DilPoly *a, const DilPoly *b, unsigned count) {
  for (int i = 0; i < kDilN; i += 8) {
    __m256i acc = MontMul(Load(a[0].coeffs + i), Load(b[0].coeffs + i));
    for (unsigned j = 1; j < count; j++) {
      acc = _mm256_add_epi32(acc, MontMul(Load(a[j].coeffs + i), Load(b[j].coeffs + i)));
    }
    Store(r->coeffs + i, count > 1 ? Reduce32(acc) : acc);
  }
}

}  // namespace zyn::pq

ZYN_AVX2_END
