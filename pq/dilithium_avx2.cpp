#include "dilithium_avx2.h"

#include <immintrin.h>

#include <cstring>

#include "dilithium_tables.h"
#include "pq_util.h"

// Everything below is compiled for AVX2; it runs only after a CPUID check.
#pragma GCC push_options
#pragma GCC target("avx2,popcnt")

namespace zyn::pq {
namespace {

inline __m256i Load(const int32_t *p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)); }
inline void Store(int32_t *p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), v); }
inline __m256i Set(int32_t v) { return _mm256_set1_epi32(v); }

// The odd 32-bit lanes moved down to the even ones, where the 32 x 32 -> 64
// bit multiplications read them.
inline __m256i OddLanes(__m256i a) { return _mm256_shuffle_epi32(a, 0xF5); }

// Montgomery reduction of 64-bit sums held as even lanes (sums of lanes
// 0, 2, 4, 6) and odd lanes (1, 3, 5, 7): (s - t q) / 2^32 with
// t = s q^-1 mod 2^32, exactly as the scalar reduction computes it.
inline __m256i MontReduce64(__m256i even, __m256i odd) {
  const __m256i q = Set(kDilQ);
  const __m256i qinv = Set(kDilQinv);
  const __m256i t_even = _mm256_mul_epi32(even, qinv);
  const __m256i t_odd = _mm256_mul_epi32(odd, qinv);
  const __m256i r_even = _mm256_sub_epi64(even, _mm256_mul_epi32(t_even, q));
  const __m256i r_odd = _mm256_sub_epi64(odd, _mm256_mul_epi32(t_odd, q));
  return _mm256_blend_epi32(OddLanes(r_even), r_odd, 0xAA);
}

// a b 2^-32 per lane for a factor b given with b q^-1 mod 2^32. Both are
// read from their even lanes only, so b must hold each value twice
// (a broadcast does) or come through OddLanes by the caller.
inline __m256i MontMulPrepared(__m256i a, __m256i b_even, __m256i bq_even, __m256i b_odd, __m256i bq_odd) {
  const __m256i q = Set(kDilQ);
  const __m256i a_odd = OddLanes(a);
  const __m256i t_even = _mm256_mul_epi32(a, bq_even);
  const __m256i t_odd = _mm256_mul_epi32(a_odd, bq_odd);
  const __m256i r_even = _mm256_sub_epi64(_mm256_mul_epi32(a, b_even), _mm256_mul_epi32(t_even, q));
  const __m256i r_odd = _mm256_sub_epi64(_mm256_mul_epi32(a_odd, b_odd), _mm256_mul_epi32(t_odd, q));
  return _mm256_blend_epi32(OddLanes(r_even), r_odd, 0xAA);
}

// A twiddle factor with its product by q^-1, as the butterflies use it.
struct Twiddle {
  __m256i b_even, bq_even, b_odd, bq_odd;
};

inline Twiddle Broadcast(int32_t zeta, int32_t zeta_qinv) {
  const __m256i b = Set(zeta), bq = Set(zeta_qinv);
  return {b, bq, b, bq};
}
inline Twiddle ForwardZeta(unsigned k) { return Broadcast(kDilNtt.zetas[k], kDilNtt.zetas_qinv[k]); }
inline Twiddle InverseZeta(unsigned k) { return Broadcast(kDilNtt.zetas_inv[k], kDilNtt.zetas_inv_qinv[k]); }

inline Twiddle PerLane(const int32_t *zeta, const int32_t *zeta_qinv) {
  const __m256i b = Load(zeta), bq = Load(zeta_qinv);
  return {b, bq, OddLanes(b), OddLanes(bq)};
}

inline __m256i MontMul(__m256i a, const Twiddle &z) {
  return MontMulPrepared(a, z.b_even, z.bq_even, z.b_odd, z.bq_odd);
}

// Cooley-Tukey butterfly of the forward transform: (u + z v, u - z v).
inline void Forward(__m256i &u, __m256i &v, const Twiddle &z) {
  const __m256i t = MontMul(v, z);
  v = _mm256_sub_epi32(u, t);
  u = _mm256_add_epi32(u, t);
}

// Gentleman-Sande butterfly of the inverse transform: (u + v, z (u - v)).
inline void Inverse(__m256i &u, __m256i &v, const Twiddle &z) {
  const __m256i sum = _mm256_add_epi32(u, v);
  v = MontMul(_mm256_sub_epi32(u, v), z);
  u = sum;
}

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

// Twiddle factors of the three innermost layers, laid out by group of eight
// coefficients so that eight groups load as one vector: layer len 4 uses
// zetas[32 + g], len 2 zetas[64 + 2g + h], len 1 zetas[128 + 4g + m].
struct InnerZetas {
  int32_t len4[32], len4_qinv[32];
  int32_t len2[2][32], len2_qinv[2][32];
  int32_t len1[4][32], len1_qinv[4][32];
};

constexpr InnerZetas MakeInner(const int32_t *zetas) {
  InnerZetas z{};
  for (int g = 0; g < 32; g++) {
    z.len4[g] = zetas[32 + g];
    z.len4_qinv[g] = DilTimesQinv(z.len4[g]);
    for (int h = 0; h < 2; h++) {
      z.len2[h][g] = zetas[64 + 2 * g + h];
      z.len2_qinv[h][g] = DilTimesQinv(z.len2[h][g]);
    }
    for (int m = 0; m < 4; m++) {
      z.len1[m][g] = zetas[128 + 4 * g + m];
      z.len1_qinv[m][g] = DilTimesQinv(z.len1[m][g]);
    }
  }
  return z;
}
constexpr InnerZetas kInner = MakeInner(kDilNtt.zetas);
constexpr InnerZetas kInnerInv = MakeInner(kDilNtt.zetas_inv);

// Layers 4, 2 and 1 of eight groups g0 .. g0 + 7, transposed so that
// vector i holds position i of every group.
inline void ForwardInner(__m256i r[8], int g0) {
  const Twiddle z4 = PerLane(kInner.len4 + g0, kInner.len4_qinv + g0);
  for (int i = 0; i < 4; i++) Forward(r[i], r[i + 4], z4);
  for (int h = 0; h < 2; h++) {
    const Twiddle z2 = PerLane(kInner.len2[h] + g0, kInner.len2_qinv[h] + g0);
    Forward(r[4 * h], r[4 * h + 2], z2);
    Forward(r[4 * h + 1], r[4 * h + 3], z2);
  }
  for (int m = 0; m < 4; m++) Forward(r[2 * m], r[2 * m + 1], PerLane(kInner.len1[m] + g0, kInner.len1_qinv[m] + g0));
}

inline void InverseInner(__m256i r[8], int g0) {
  for (int m = 0; m < 4; m++) {
    Inverse(r[2 * m], r[2 * m + 1], PerLane(kInnerInv.len1[m] + g0, kInnerInv.len1_qinv[m] + g0));
  }
  for (int h = 0; h < 2; h++) {
    const Twiddle z2 = PerLane(kInnerInv.len2[h] + g0, kInnerInv.len2_qinv[h] + g0);
    Inverse(r[4 * h], r[4 * h + 2], z2);
    Inverse(r[4 * h + 1], r[4 * h + 3], z2);
  }
  const Twiddle z4 = PerLane(kInnerInv.len4 + g0, kInnerInv.len4_qinv + g0);
  for (int i = 0; i < 4; i++) Inverse(r[i], r[i + 4], z4);
}

inline __m256i Reduce32(__m256i a) {
  const __m256i t = _mm256_srai_epi32(_mm256_add_epi32(a, Set(1 << 22)), 23);
  return _mm256_sub_epi32(a, _mm256_mullo_epi32(t, Set(kDilQ)));
}

// The canonical residue 0..q-1 of any lane, as DilFreeze.
inline __m256i Freeze(__m256i a) {
  const __m256i r = Reduce32(a);
  return _mm256_add_epi32(r, _mm256_and_si256(_mm256_srai_epi32(r, 31), Set(kDilQ)));
}

// Canonical lanes centred into -(q-1)/2 .. (q-1)/2.
inline __m256i CentreCanonical(__m256i a) {
  const __m256i above = _mm256_cmpgt_epi32(a, Set((kDilQ - 1) / 2));
  return _mm256_sub_epi32(a, _mm256_and_si256(above, Set(kDilQ)));
}

// HighBits of canonical lanes, as DilDecompose computes it.
inline __m256i HighBits(__m256i a) {
  __m256i a1 = _mm256_srai_epi32(_mm256_add_epi32(a, Set(127)), 7);
  a1 = _mm256_add_epi32(_mm256_add_epi32(_mm256_slli_epi32(a1, 10), a1), Set(1 << 21));
  return _mm256_and_si256(_mm256_srai_epi32(a1, 22), Set(15));
}

// The centred low part a - a1 alpha, with the top border's a1 = 0 giving a - q.
inline __m256i LowBits(__m256i a, __m256i a1) {
  const __m256i r0 = _mm256_sub_epi32(a, _mm256_mullo_epi32(a1, Set(kDilAlpha)));
  return CentreCanonical(r0);
}

}  // namespace

void DilPolyNttAvx2(DilPoly *a) {
  int32_t *c = a->coeffs;
  // Layers 128, 64 and 32 on eight vectors 32 coefficients apart.
  for (int j0 = 0; j0 < 32; j0 += 8) {
    __m256i r[8];
    for (int m = 0; m < 8; m++) r[m] = Load(c + j0 + 32 * m);
    const Twiddle z1 = ForwardZeta(1);
    for (int m = 0; m < 4; m++) Forward(r[m], r[m + 4], z1);
    for (int h = 0; h < 2; h++) {
      const Twiddle z2 = ForwardZeta(2 + h);
      Forward(r[4 * h], r[4 * h + 2], z2);
      Forward(r[4 * h + 1], r[4 * h + 3], z2);
    }
    for (int m = 0; m < 4; m++) Forward(r[2 * m], r[2 * m + 1], ForwardZeta(4 + m));
    for (int m = 0; m < 8; m++) Store(c + j0 + 32 * m, r[m]);
  }
  // Layers 16 and 8 on each block of 64 coefficients, then the three
  // innermost layers across the transposed block.
  for (int b = 0; b < 4; b++) {
    __m256i r[8];
    for (int m = 0; m < 8; m++) r[m] = Load(c + 64 * b + 8 * m);
    for (int h = 0; h < 2; h++) {
      const Twiddle z16 = ForwardZeta(8 + 2 * b + h);
      Forward(r[4 * h], r[4 * h + 2], z16);
      Forward(r[4 * h + 1], r[4 * h + 3], z16);
    }
    for (int m = 0; m < 4; m++) Forward(r[2 * m], r[2 * m + 1], ForwardZeta(16 + 4 * b + m));
    Transpose8x8(r);
    ForwardInner(r, 8 * b);
    Transpose8x8(r);
    for (int m = 0; m < 8; m++) Store(c + 64 * b + 8 * m, r[m]);
  }
}

void DilPolyInvNttAvx2(DilPoly *a) {
  int32_t *c = a->coeffs;
  for (int b = 0; b < 4; b++) {
    __m256i r[8];
    for (int m = 0; m < 8; m++) r[m] = Load(c + 64 * b + 8 * m);
    Transpose8x8(r);
    InverseInner(r, 8 * b);
    Transpose8x8(r);
    for (int m = 0; m < 4; m++) Inverse(r[2 * m], r[2 * m + 1], InverseZeta(16 + 4 * b + m));
    for (int h = 0; h < 2; h++) {
      const Twiddle z16 = InverseZeta(8 + 2 * b + h);
      Inverse(r[4 * h], r[4 * h + 2], z16);
      Inverse(r[4 * h + 1], r[4 * h + 3], z16);
    }
    for (int m = 0; m < 8; m++) Store(c + 64 * b + 8 * m, r[m]);
  }
  // Layers 32, 64 and 128; the last one also applies the final scale.
  const Twiddle scale = Broadcast(kDilInvNttScale, DilTimesQinv(kDilInvNttScale));
  const Twiddle folded = Broadcast(kDilInvNttFoldedScale, DilTimesQinv(kDilInvNttFoldedScale));
  for (int j0 = 0; j0 < 32; j0 += 8) {
    __m256i r[8];
    for (int m = 0; m < 8; m++) r[m] = Load(c + j0 + 32 * m);
    for (int m = 0; m < 4; m++) Inverse(r[2 * m], r[2 * m + 1], InverseZeta(4 + m));
    for (int h = 0; h < 2; h++) {
      const Twiddle z2 = InverseZeta(2 + h);
      Inverse(r[4 * h], r[4 * h + 2], z2);
      Inverse(r[4 * h + 1], r[4 * h + 3], z2);
    }
    for (int m = 0; m < 4; m++) {
      const __m256i sum = _mm256_add_epi32(r[m], r[m + 4]);
      r[m + 4] = MontMul(_mm256_sub_epi32(r[m], r[m + 4]), folded);
      r[m] = MontMul(sum, scale);
    }
    for (int m = 0; m < 8; m++) Store(c + j0 + 32 * m, r[m]);
  }
}

void DilPolyPointwiseAccAvx2(DilPoly *r, const DilPoly *a, const DilPoly *b, unsigned count) {
  // 64-bit sums of the products, one Montgomery reduction at the end: the
  // same value as the scalar sum.
  for (int i = 0; i < kDilN; i += 8) {
    __m256i even = _mm256_setzero_si256(), odd = _mm256_setzero_si256();
    for (unsigned j = 0; j < count; j++) {
      const __m256i x = Load(a[j].coeffs + i), y = Load(b[j].coeffs + i);
      even = _mm256_add_epi64(even, _mm256_mul_epi32(x, y));
      odd = _mm256_add_epi64(odd, _mm256_mul_epi32(OddLanes(x), OddLanes(y)));
    }
    Store(r->coeffs + i, MontReduce64(even, odd));
  }
}

void DilPolyFreezeAvx2(DilPoly *a) {
  for (int i = 0; i < kDilN; i += 8) Store(a->coeffs + i, Freeze(Load(a->coeffs + i)));
}

void DilPolyCentreAvx2(DilPoly *a) {
  for (int i = 0; i < kDilN; i += 8) Store(a->coeffs + i, CentreCanonical(Freeze(Load(a->coeffs + i))));
}

bool DilPolyExceedsAvx2(const DilPoly *a, int32_t bound) {
  __m256i any = _mm256_setzero_si256();
  const __m256i limit = Set(bound - 1);
  for (int i = 0; i < kDilN; i += 8) {
    const __m256i t = _mm256_abs_epi32(CentreCanonical(Freeze(Load(a->coeffs + i))));
    any = _mm256_or_si256(any, _mm256_cmpgt_epi32(t, limit));
  }
  return _mm256_testz_si256(any, any) == 0;
}

void DilPolyHighBitsAvx2(DilPoly *a1, const DilPoly *a) {
  for (int i = 0; i < kDilN; i += 8) Store(a1->coeffs + i, HighBits(Load(a->coeffs + i)));
}

void DilPolyDecomposeAvx2(DilPoly *a1, DilPoly *a0, const DilPoly *a) {
  for (int i = 0; i < kDilN; i += 8) {
    const __m256i x = Load(a->coeffs + i);
    const __m256i hi = HighBits(x);
    Store(a1->coeffs + i, hi);
    Store(a0->coeffs + i, LowBits(x, hi));
  }
}

unsigned DilPolyMakeHintAvx2(DilPoly *h, const DilPoly *a, const DilPoly *b) {
  unsigned count = 0;
  for (int i = 0; i < kDilN; i += 8) {
    const __m256i x = Load(a->coeffs + i);
    const __m256i moved = Freeze(_mm256_add_epi32(x, Load(b->coeffs + i)));
    const __m256i same = _mm256_cmpeq_epi32(HighBits(x), HighBits(moved));
    Store(h->coeffs + i, _mm256_andnot_si256(same, Set(1)));
    count +=
        static_cast<unsigned>(__builtin_popcount(static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(same)))));
  }
  return kDilN - count;
}

void DilPolyUseHintAvx2(DilPoly *r, const DilPoly *a, const DilPoly *h) {
  for (int i = 0; i < kDilN; i += 8) {
    const __m256i x = Load(a->coeffs + i);
    const __m256i hi = HighBits(x);
    // +1 where the low part is positive, -1 elsewhere, only where the hint is set.
    const __m256i not_positive = _mm256_cmpgt_epi32(Set(1), LowBits(x, hi));
    const __m256i step = _mm256_or_si256(not_positive, Set(1));
    const __m256i hint = _mm256_cmpgt_epi32(Load(h->coeffs + i), _mm256_setzero_si256());
    const __m256i moved = _mm256_add_epi32(hi, _mm256_and_si256(step, hint));
    Store(r->coeffs + i, _mm256_and_si256(moved, Set(15)));
  }
}

void DilPolyPower2RoundAvx2(DilPoly *a1, DilPoly *a0, const DilPoly *a) {
  for (int i = 0; i < kDilN; i += 8) {
    const __m256i x = Load(a->coeffs + i);
    const __m256i hi = _mm256_srai_epi32(_mm256_add_epi32(x, Set((1 << (kDilD - 1)) - 1)), kDilD);
    Store(a1->coeffs + i, hi);
    Store(a0->coeffs + i, _mm256_sub_epi32(x, _mm256_slli_epi32(hi, kDilD)));
  }
}

namespace {

// Byte positions of eight candidates after the 32 loaded bytes were spread
// as [bytes 0-15 | bytes 8-23]: three bytes each, the fourth lane byte zero.
inline __m256i SpreadBytes(const uint8_t *p) {
  const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
  return _mm256_permute4x64_epi64(x, 0x94);
}

}  // namespace

size_t DilRejectUniformAvx2(int32_t *out, int *n, const uint8_t *buf, size_t buf_len) {
  // Candidate c takes bytes 3c .. 3c + 2.
  const __m256i order = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1,  //
                                         4, 5, 6, -1, 7, 8, 9, -1, 10, 11, 12, -1, 13, 14, 15, -1);
  int count = *n;
  size_t pos = 0;
  for (; pos + 32 <= buf_len && count + 8 <= kDilN; pos += 24) {
    const __m256i t = _mm256_and_si256(_mm256_shuffle_epi8(SpreadBytes(buf + pos), order), Set(0x7FFFFF));
    const __m256i bad = _mm256_cmpgt_epi32(t, Set(kDilQ - 1));
    if (_mm256_testz_si256(bad, bad)) {
      Store(out + count, t);
      count += 8;
      continue;
    }
    for (size_t c = pos; c < pos + 24 && count < kDilN; c += 3) count = DilAcceptUniform(out, count, buf + c);
  }
  *n = count;
  return pos;
}

size_t DilRejectGamma1m1Avx2(int32_t *out, int *n, int wanted, const uint8_t *buf, size_t buf_len) {
  // Candidates 2g and 2g + 1 take bytes 5g .. 5g + 2 and 5g + 2 .. 5g + 4,
  // the odd one shifted down by four bits.
  const __m256i order = _mm256_setr_epi8(0, 1, 2, -1, 2, 3, 4, -1, 5, 6, 7, -1, 7, 8, 9, -1,  //
                                         2, 3, 4, -1, 4, 5, 6, -1, 7, 8, 9, -1, 9, 10, 11, -1);
  const __m256i shifts = _mm256_setr_epi32(0, 4, 0, 4, 0, 4, 0, 4);
  constexpr int32_t kMax = 2 * kDilGamma1 - 2;
  int count = *n;
  size_t pos = 0;
  for (; pos + 32 <= buf_len && count + 8 <= wanted; pos += 20) {
    __m256i t = _mm256_srlv_epi32(_mm256_shuffle_epi8(SpreadBytes(buf + pos), order), shifts);
    t = _mm256_and_si256(t, Set(0xFFFFF));
    const __m256i bad = _mm256_cmpgt_epi32(t, Set(kMax));
    if (_mm256_testz_si256(bad, bad)) {
      Store(out + count, _mm256_sub_epi32(Set(kDilGamma1 - 1), t));
      count += 8;
      continue;
    }
    for (size_t g = pos; g < pos + 20 && count < wanted; g += 5)
      count = DilAcceptGamma1m1Pair(out, count, wanted, buf + g);
  }
  *n = count;
  return pos;
}

namespace {

// Where the eight d-bit values of a group of d bytes sit: lanes 0-3 read
// the 16 bytes from the group's start, lanes 4-7 those from its byte
// second_half (0 when one load reaches every value); each lane takes three
// bytes and shifts them down.
struct UnpackLayout {
  unsigned second_half;
  int8_t order[32];
  int32_t shifts[8];
};

constexpr UnpackLayout MakeUnpackLayout(unsigned d) {
  UnpackLayout l{};
  l.second_half = (7 * d) / 8 + 2 <= 15 ? 0 : d / 2;
  for (unsigned c = 0; c < 8; c++) {
    const unsigned half = c / 4;
    const unsigned bit = d * c - (half != 0 ? 8 * l.second_half : 0);
    for (unsigned b = 0; b < 4; b++) {
      l.order[16 * half + 4 * (c % 4) + b] = static_cast<int8_t>(b < 3 ? bit / 8 + b : 0x80);
    }
    l.shifts[c] = static_cast<int32_t>(bit % 8);
  }
  return l;
}

template <unsigned d>
void UnpackBitsAvx2(int32_t *out, const uint8_t *in) {
  static constexpr UnpackLayout kLayout = MakeUnpackLayout(d);
  static_assert(d <= 20 && (kLayout.second_half == 0 || d % 2 == 0));
  const __m256i order = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(kLayout.order));
  const __m256i shifts = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(kLayout.shifts));
  const __m256i mask = Set((1 << d) - 1);
  // Whole groups while the loads stay inside the polynomial's bytes.
  constexpr unsigned kReach = kLayout.second_half + 16;
  unsigned g = 0;
  for (; g * d + kReach <= 32 * d; g++) {
    const uint8_t *p = in + g * d;
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + kLayout.second_half));
    const __m256i bytes = _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
    Store(out + 8 * g, _mm256_and_si256(_mm256_srlv_epi32(_mm256_shuffle_epi8(bytes, order), shifts), mask));
  }
  UnpackBits<d>(out + 8 * g, in + g * d, kDilN - 8 * g);
}

}  // namespace

void DilUnpackBitsAvx2(int32_t *out, const uint8_t *in, unsigned d) {
  switch (d) {
    case 3: return UnpackBitsAvx2<3>(out, in);
    case 4: return UnpackBitsAvx2<4>(out, in);
    case 9: return UnpackBitsAvx2<9>(out, in);
    case 14: return UnpackBitsAvx2<14>(out, in);
    default: return UnpackBitsAvx2<20>(out, in);
  }
}

void DilPackW1Avx2(uint8_t out[128], const DilPoly *a) {
  // Values 0..15: to bytes in order, then two to a byte, low nibble first.
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  for (int i = 0; i < kDilN; i += 32) {
    const __m256i ab = _mm256_packs_epi32(Load(a->coeffs + i), Load(a->coeffs + i + 8));
    const __m256i cd = _mm256_packs_epi32(Load(a->coeffs + i + 16), Load(a->coeffs + i + 24));
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(ab, cd), order);
    const __m256i pairs = _mm256_maddubs_epi16(bytes, _mm256_set1_epi16(0x1001));
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(pairs, pairs), 0x08);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i / 2), _mm256_castsi256_si128(packed));
  }
}

namespace {

// For each 8-bit mask, the byte order that moves the bytes whose bit is set
// to the front, in order.
struct ByteCompressTable {
  int8_t order[256][8];
};

constexpr ByteCompressTable MakeByteCompressTable() {
  ByteCompressTable t{};
  for (unsigned m = 0; m < 256; m++) {
    unsigned n = 0;
    for (unsigned j = 0; j < 8; j++) {
      if ((m >> j) & 1) t.order[m][n++] = static_cast<int8_t>(j);
    }
    for (; n < 8; n++) t.order[m][n] = static_cast<int8_t>(0x80);
  }
  return t;
}
constexpr ByteCompressTable kByteCompress = MakeByteCompressTable();

}  // namespace

size_t DilRejectEtaAvx2(int32_t *out, int *n, int wanted, const uint8_t *buf, size_t buf_len, unsigned eta) {
  // Sixteen candidates from eight bytes, low part of each byte first. Which
  // candidates pass steers the table lookup, as it steers the branches of
  // the portable loop; the values themselves steer nothing.
  const __m128i lo_mask = _mm_set1_epi8(static_cast<char>(eta <= 3 ? 0x07 : 0x0F));
  const __m128i hi_mask = _mm_set1_epi8(static_cast<char>(eta <= 3 ? 0x07 : 0x0F));
  const int hi_shift = eta <= 3 ? 5 : 4;
  const __m128i limit = _mm_set1_epi8(static_cast<char>(2 * eta + 1));
  const __m128i eta_bytes = _mm_set1_epi8(static_cast<char>(eta));
  int count = *n;
  size_t pos = 0;
  for (; pos + 8 <= buf_len && count + 16 <= wanted; pos += 8) {
    const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(buf + pos));
    const __m128i lo = _mm_and_si128(b, lo_mask);
    const __m128i hi = _mm_and_si128(_mm_srli_epi16(b, hi_shift), hi_mask);
    const __m128i t = _mm_unpacklo_epi8(lo, hi);
    const unsigned good = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpgt_epi8(limit, t)));
    const __m128i values = _mm_sub_epi8(eta_bytes, t);
    for (int half = 0; half < 2; half++) {
      const unsigned m = (good >> (8 * half)) & 0xFF;
      const __m128i part = half == 0 ? values : _mm_srli_si128(values, 8);
      const __m128i order = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(kByteCompress.order[m]));
      Store(out + count, _mm256_cvtepi8_epi32(_mm_shuffle_epi8(part, order)));
      count += __builtin_popcount(m);
    }
  }
  *n = count;
  return pos;
}

namespace {

// Eight d-bit values to d bytes: pairs joined in 64-bit lanes, then
// quadruples in the low lane of each half, then the two halves joined in
// two words, the second of which holds the bytes beyond the eighth.
template <unsigned d>
void PackBitsAvx2(uint8_t *out, const int32_t *in) {
  static_assert(d <= 20);
  const __m256i value_mask = Set((1 << d) - 1);
  const __m256i low_word = _mm256_set1_epi64x(0xFFFFFFFF);
  for (int g = 0; g < kDilN / 8; g++) {
    const __m256i v = _mm256_and_si256(Load(in + 8 * g), value_mask);
    const __m256i pairs =
        _mm256_or_si256(_mm256_and_si256(v, low_word), _mm256_slli_epi64(_mm256_srli_epi64(v, 32), d));
    uint8_t *p = out + d * g;
    if constexpr (4 * d > 64) {
      // Four pairs of 2d bits each, a whole number of bytes.
      static_assert(d % 4 == 0);
      alignas(32) uint64_t pair[4];
      _mm256_store_si256(reinterpret_cast<__m256i *>(pair), pairs);
      for (int i = 0; i < 4; i++) std::memcpy(p + d / 4 * i, &pair[i], d / 4);
    } else {
      const __m256i quads = _mm256_or_si256(pairs, _mm256_slli_epi64(_mm256_srli_si256(pairs, 8), 2 * d));
      const uint64_t q0 = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm256_castsi256_si128(quads)));
      const uint64_t q1 = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm256_extracti128_si256(quads, 1)));
      const uint64_t lo = q0 | (q1 << (4 * d));
      if constexpr (d <= 8) {
        std::memcpy(p, &lo, d);
      } else {
        const uint64_t hi = q1 >> (64 - 4 * d);
        std::memcpy(p, &lo, 8);
        std::memcpy(p + 8, &hi, d - 8);
      }
    }
  }
}

}  // namespace

void DilPackBitsAvx2(uint8_t *out, const int32_t *in, unsigned d) {
  switch (d) {
    case 3: return PackBitsAvx2<3>(out, in);
    case 4: return PackBitsAvx2<4>(out, in);
    case 9: return PackBitsAvx2<9>(out, in);
    case 14: return PackBitsAvx2<14>(out, in);
    default: return PackBitsAvx2<20>(out, in);
  }
}

}  // namespace zyn::pq

#pragma GCC pop_options
