#include "kyber_avx2.h"

#include <immintrin.h>

#include "kyber_tables.h"

// Everything below is compiled for AVX2; it runs only after a CPUID check.
#pragma GCC push_options
#pragma GCC target("avx2,popcnt")

namespace zyn::pq {
namespace {

// Montgomery product per 16-bit lane: (a b - t q) / 2^16 with
// t = a b q^-1 mod 2^16, as the scalar reduction computes it.
inline __m256i MontMul(__m256i a, __m256i b) {
  const __m256i t = _mm256_mullo_epi16(_mm256_mullo_epi16(a, b), _mm256_set1_epi16(kKyberQinv));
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

// A twiddle factor with its product by q^-1: the Montgomery product by it
// needs one multiplication less.
struct Twiddle {
  __m256i z, zq;
};

inline Twiddle Broadcast(int16_t zeta, int16_t zeta_qinv) {
  return {_mm256_set1_epi16(zeta), _mm256_set1_epi16(zeta_qinv)};
}
inline Twiddle ForwardZeta(unsigned k) { return Broadcast(kKyberNtt.zetas[k], kKyberNtt.zetas_qinv[k]); }
inline Twiddle InverseZeta(unsigned k) { return Broadcast(kKyberNtt.zetas_inv[k], kKyberNtt.zetas_inv_qinv[k]); }
inline Twiddle PerLane(const int16_t *z, const int16_t *zq) { return {Load(z), Load(zq)}; }

inline __m256i MontMul(__m256i a, const Twiddle &w) {
  const __m256i t = _mm256_mullo_epi16(a, w.zq);
  return _mm256_sub_epi16(_mm256_mulhi_epi16(a, w.z), _mm256_mulhi_epi16(t, _mm256_set1_epi16(kKyberQ)));
}

inline void ForwardButterfly(__m256i &u, __m256i &v, const Twiddle &w) {
  const __m256i t = MontMul(v, w);
  v = _mm256_sub_epi16(u, t);
  u = _mm256_add_epi16(u, t);
}

inline void InverseButterfly(__m256i &u, __m256i &v, const Twiddle &w) {
  const __m256i sum = Barrett(_mm256_add_epi16(u, v));
  v = MontMul(_mm256_sub_epi16(u, v), w);
  u = sum;
}

// The layers of distance 8, 4, 2 and 1 work on two vectors x, y holding 32
// consecutive coefficients, arranged so that x holds the first coefficient
// of each butterfly and y its partner at the same lane. Starting from the
// natural order (distance 16), each step below rearranges the pair for the
// next smaller distance, and undoes itself when applied again.
inline void Step8(__m256i &x, __m256i &y) {
  const __m256i a = _mm256_permute2x128_si256(x, y, 0x20), b = _mm256_permute2x128_si256(x, y, 0x31);
  x = a, y = b;
}
inline void Step4(__m256i &x, __m256i &y) {
  const __m256i a = _mm256_unpacklo_epi64(x, y), b = _mm256_unpackhi_epi64(x, y);
  x = a, y = b;
}
inline void Step2(__m256i &x, __m256i &y) {
  const __m256i a = _mm256_blend_epi32(x, _mm256_slli_epi64(y, 32), 0xAA);
  const __m256i b = _mm256_blend_epi32(_mm256_srli_epi64(x, 32), y, 0xAA);
  x = a, y = b;
}
inline void Step1(__m256i &x, __m256i &y) {
  const __m256i a = _mm256_blend_epi16(x, _mm256_slli_epi32(y, 16), 0xAA);
  const __m256i b = _mm256_blend_epi16(_mm256_srli_epi32(x, 16), y, 0xAA);
  x = a, y = b;
}

// The same steps on coefficient numbers, to lay out the twiddle factors.
struct Arrangement {
  int x[16], y[16];
};

constexpr Arrangement StepIndices(const Arrangement &in, unsigned len) {
  Arrangement out{};
  for (int t = 0; t < 16; t++) {
    switch (len) {
      case 8:  // halves: x = x.lo, y.lo; y = x.hi, y.hi
        out.x[t] = t < 8 ? in.x[t] : in.y[t - 8];
        out.y[t] = t < 8 ? in.x[t + 8] : in.y[t];
        break;
      case 4: {  // 64-bit words within each 128-bit half
        const int half = t / 8, word = (t % 8) / 4, e = t % 4;
        out.x[t] = word == 0 ? in.x[8 * half + e] : in.y[8 * half + e];
        out.y[t] = word == 0 ? in.x[8 * half + 4 + e] : in.y[8 * half + 4 + e];
        break;
      }
      case 2: {  // 32-bit words within each 64-bit word
        const int q = t / 4, w = (t % 4) / 2, e = t % 2;
        out.x[t] = w == 0 ? in.x[4 * q + e] : in.y[4 * q + e];
        out.y[t] = w == 0 ? in.x[4 * q + 2 + e] : in.y[4 * q + 2 + e];
        break;
      }
      default: {  // 16-bit elements within each 32-bit word
        const int d = t / 2, w = t % 2;
        out.x[t] = w == 0 ? in.x[2 * d] : in.y[2 * d];
        out.y[t] = w == 0 ? in.x[2 * d + 1] : in.y[2 * d + 1];
      }
    }
  }
  return out;
}

// Twiddle factors per lane of x for each of the eight pairs and each of the
// distances 8, 4, 2, 1: index 128 / len + u / (2 len) for coefficient u.
struct PairZetas {
  int16_t z[4][8][16], zq[4][8][16];
};

constexpr PairZetas MakePairZetas(const int16_t *zetas) {
  PairZetas p{};
  Arrangement a{};
  for (int t = 0; t < 16; t++) a.x[t] = t, a.y[t] = 16 + t;
  const unsigned lens[4] = {8, 4, 2, 1};
  for (int layer = 0; layer < 4; layer++) {
    const unsigned len = lens[layer];
    a = StepIndices(a, len);
    for (int t = 0; t < 16; t++) {
      if (a.y[t] != a.x[t] + static_cast<int>(len)) throw "partners out of place";
    }
    for (unsigned pair = 0; pair < 8; pair++) {
      for (int t = 0; t < 16; t++) {
        const unsigned u = 32 * pair + static_cast<unsigned>(a.x[t]);
        p.z[layer][pair][t] = zetas[128 / len + u / (2 * len)];
        p.zq[layer][pair][t] = KyberTimesQinv(p.z[layer][pair][t]);
      }
    }
  }
  return p;
}
constexpr PairZetas kForwardPairs = MakePairZetas(kKyberNtt.zetas);
constexpr PairZetas kInversePairs = MakePairZetas(kKyberNtt.zetas_inv);

inline Twiddle PairZeta(const PairZetas &p, int layer, int pair) {
  return PerLane(p.z[layer][pair], p.zq[layer][pair]);
}

}  // namespace

void KyberPolyNttAvx2(KyberPoly *a) {
  // The reductions of the scalar code: Barrett after layers 3 and 6 and at
  // the end. Layers 128, 64 and 32 on the eight vectors of each parity.
  int16_t *c = a->coeffs;
  for (int m0 = 0; m0 < 2; m0++) {
    __m256i r[8];  // vector m0 + 2i
    for (int i = 0; i < 8; i++) r[i] = Load(c + 16 * (m0 + 2 * i));
    for (int i = 0; i < 4; i++) ForwardButterfly(r[i], r[i + 4], ForwardZeta(1));
    for (int i = 0; i < 8; i++) {
      if (i % 4 < 2) ForwardButterfly(r[i], r[i + 2], ForwardZeta(2 + i / 4));
    }
    for (int i = 0; i < 8; i += 2) ForwardButterfly(r[i], r[i + 1], ForwardZeta(4 + i / 2));
    for (int i = 0; i < 8; i++) Store(c + 16 * (m0 + 2 * i), Barrett(r[i]));
  }
  for (int p = 0; p < 8; p++) {
    __m256i x = Load(c + 32 * p), y = Load(c + 32 * p + 16);
    ForwardButterfly(x, y, ForwardZeta(8 + p));
    Step8(x, y);
    ForwardButterfly(x, y, PairZeta(kForwardPairs, 0, p));
    Step4(x, y);
    ForwardButterfly(x, y, PairZeta(kForwardPairs, 1, p));
    x = Barrett(x), y = Barrett(y);
    Step2(x, y);
    ForwardButterfly(x, y, PairZeta(kForwardPairs, 2, p));
    Step1(x, y);
    ForwardButterfly(x, y, PairZeta(kForwardPairs, 3, p));
    x = Barrett(x), y = Barrett(y);
    Step1(x, y);
    Step2(x, y);
    Step4(x, y);
    Step8(x, y);
    Store(c + 32 * p, x);
    Store(c + 32 * p + 16, y);
  }
}

void KyberPolyInvNttAvx2(KyberPoly *a) {
  int16_t *c = a->coeffs;
  for (int p = 0; p < 8; p++) {
    __m256i x = Load(c + 32 * p), y = Load(c + 32 * p + 16);
    Step8(x, y);
    Step4(x, y);
    Step2(x, y);
    Step1(x, y);
    InverseButterfly(x, y, PairZeta(kInversePairs, 3, p));
    Step1(x, y);
    InverseButterfly(x, y, PairZeta(kInversePairs, 2, p));
    Step2(x, y);
    InverseButterfly(x, y, PairZeta(kInversePairs, 1, p));
    Step4(x, y);
    InverseButterfly(x, y, PairZeta(kInversePairs, 0, p));
    Step8(x, y);
    InverseButterfly(x, y, InverseZeta(8 + p));
    Store(c + 32 * p, x);
    Store(c + 32 * p + 16, y);
  }
  // Layers 32, 64 and 128 on the eight vectors of each parity, then the scale.
  const Twiddle scale = Broadcast(kKyberInvNttScale, KyberTimesQinv(kKyberInvNttScale));
  for (int m0 = 0; m0 < 2; m0++) {
    __m256i r[8];
    for (int i = 0; i < 8; i++) r[i] = Load(c + 16 * (m0 + 2 * i));
    for (int i = 0; i < 8; i += 2) InverseButterfly(r[i], r[i + 1], InverseZeta(4 + i / 2));
    for (int i = 0; i < 8; i++) {
      if (i % 4 < 2) InverseButterfly(r[i], r[i + 2], InverseZeta(2 + i / 4));
    }
    for (int i = 0; i < 4; i++) InverseButterfly(r[i], r[i + 4], InverseZeta(1));
    for (int i = 0; i < 8; i++) Store(c + 16 * (m0 + 2 * i), MontMul(r[i], scale));
  }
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

namespace {

inline __m256i Set16(int16_t v) { return _mm256_set1_epi16(v); }

// The canonical residue 0..q-1 of any lane, as KyberFreeze.
inline __m256i Freeze(__m256i a) {
  const __m256i r = Barrett(a);
  return _mm256_add_epi16(r, _mm256_and_si256(_mm256_srai_epi16(r, 15), Set16(kKyberQ)));
}

// Byte order and shifts that bring the 2 eta bits of coefficient c of a
// group of eight into 32-bit lane c, from the 2 eta bytes of the group
// copied into both halves of a vector.
struct CbdLayout {
  int8_t order[32];
  int32_t shifts[8];
};

constexpr CbdLayout MakeCbdLayout(unsigned eta) {
  CbdLayout l{};
  for (unsigned c = 0; c < 8; c++) {
    const unsigned bit = 2 * eta * c;
    for (unsigned b = 0; b < 4; b++) {
      const unsigned byte = bit / 8 + b;
      l.order[4 * (c % 4) + b + 16 * (c / 4)] = static_cast<int8_t>(b < 3 ? byte : 0x80);
    }
    l.shifts[c] = static_cast<int32_t>(bit % 8);
  }
  return l;
}

// Eight coefficients: the set bits among the first eta of each field minus
// those among the next eta, summed bit by bit in parallel.
template <unsigned eta>
inline __m256i CbdEight(const uint8_t *group) {
  static constexpr CbdLayout kLayout = MakeCbdLayout(eta);
  const __m256i bytes = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(group)));
  const __m256i order = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(kLayout.order));
  const __m256i shifts = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(kLayout.shifts));
  const __m256i field = _mm256_srlv_epi32(_mm256_shuffle_epi8(bytes, order), shifts);
  const __m256i ones = _mm256_set1_epi32(1 | (1 << eta));
  __m256i d = _mm256_and_si256(field, ones);
#pragma GCC unroll 8
  for (unsigned j = 1; j < eta; j++) d = _mm256_add_epi32(d, _mm256_and_si256(_mm256_srli_epi32(field, j), ones));
  const __m256i plus = _mm256_and_si256(d, _mm256_set1_epi32((1 << eta) - 1));
  return _mm256_sub_epi32(plus, _mm256_srli_epi32(d, eta));
}

template <unsigned eta>
void Cbd(KyberPoly *a, const uint8_t *buf) {
  for (int i = 0; i < kKyberN; i += 16) {
    const __m256i lo = CbdEight<eta>(buf + 2 * eta * (i / 8));
    const __m256i hi = CbdEight<eta>(buf + 2 * eta * (i / 8 + 1));
    Store(a->coeffs + i, _mm256_permute4x64_epi64(_mm256_packs_epi32(lo, hi), 0xD8));
  }
}

// For each 8-bit mask, the byte order that moves the 16-bit lanes whose
// bit is set to the front, in order.
struct CompressTable {
  int8_t order[256][16];
};

constexpr CompressTable MakeCompressTable() {
  CompressTable t{};
  for (unsigned m = 0; m < 256; m++) {
    unsigned n = 0;
    for (unsigned j = 0; j < 8; j++) {
      if ((m >> j) & 1) {
        t.order[m][2 * n] = static_cast<int8_t>(2 * j);
        t.order[m][2 * n + 1] = static_cast<int8_t>(2 * j + 1);
        n++;
      }
    }
    for (; n < 8; n++) t.order[m][2 * n] = t.order[m][2 * n + 1] = static_cast<int8_t>(0x80);
  }
  return t;
}
constexpr CompressTable kCompress = MakeCompressTable();

// Appends the lanes of v selected by mask at out + n; returns the new n.
inline int AppendSelected(int16_t *out, int n, __m128i v, unsigned mask) {
  const __m128i order = _mm_loadu_si128(reinterpret_cast<const __m128i *>(kCompress.order[mask]));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(out + n), _mm_shuffle_epi8(v, order));
  return n + __builtin_popcount(mask);
}

}  // namespace

void KyberCbdAvx2(KyberPoly *a, const uint8_t *buf, unsigned eta) {
  switch (eta) {
    case 3: return Cbd<3>(a, buf);
    case 4: return Cbd<4>(a, buf);
    default: return Cbd<5>(a, buf);
  }
}

size_t KyberRejectUniformAvx2(int16_t *out, int *n, const uint8_t *buf, size_t buf_len) {
  size_t pos = 0;
  int count = *n;
  for (; pos + 32 <= buf_len && count + 16 <= kKyberN; pos += 32) {
    const __m256i v = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(buf + pos)), Set16(0x1FFF));
    const __m256i good = _mm256_cmpgt_epi16(Set16(kKyberQ), v);
    const unsigned mask = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_packs_epi16(good, _mm256_setzero_si256())));
    count = AppendSelected(out, count, _mm256_castsi256_si128(v), mask & 0xFF);
    count = AppendSelected(out, count, _mm256_extracti128_si256(v, 1), (mask >> 16) & 0xFF);
  }
  *n = count;
  return pos;
}

void KyberPolyCompressAvx2(uint16_t *t, const KyberPoly *a, unsigned d) {
  // floor((x 2^d + 3840) / q) for canonical x: u = (x 2^d + 3840) / 2^s is
  // an integer below 2^16, mulhi(u, floor(2^(16+s) / q)) is the quotient or
  // one less, and the remainder, exact modulo 2^16, tells which.
  const unsigned s = d == 11 ? 8 : 0;
  const __m256i m = Set16(static_cast<int16_t>((1u << (16 + s)) / kKyberQ));
  const __m256i mask = Set16(static_cast<int16_t>((1 << d) - 1));
  for (int i = 0; i < kKyberN; i += 16) {
    const __m256i x = Freeze(Load(a->coeffs + i));
    const __m256i y = _mm256_add_epi16(_mm256_sll_epi16(x, _mm_cvtsi32_si128(static_cast<int>(d))), Set16(3840));
    const __m256i u = d == 11 ? _mm256_add_epi16(_mm256_slli_epi16(x, 3), Set16(15)) : y;
    __m256i quot = _mm256_mulhi_epu16(u, m);
    const __m256i rem = _mm256_sub_epi16(y, _mm256_mullo_epi16(quot, Set16(kKyberQ)));
    quot = _mm256_sub_epi16(quot, _mm256_cmpgt_epi16(rem, Set16(kKyberQ - 1)));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(t + i), _mm256_and_si256(quot, mask));
  }
}

void KyberPolyDecompressAvx2(KyberPoly *a, const uint16_t *t, unsigned d) {
  // (y q + 2^(d-1)) >> d as the rounding high product of y 2^(15-d) and q.
  const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(15 - d));
  for (int i = 0; i < kKyberN; i += 16) {
    const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(t + i));
    Store(a->coeffs + i, _mm256_mulhrs_epi16(_mm256_sll_epi16(y, shift), Set16(kKyberQ)));
  }
}

void KyberPolyFreezeAvx2(uint16_t *t, const KyberPoly *a) {
  for (int i = 0; i < kKyberN; i += 16) {
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(t + i), Freeze(Load(a->coeffs + i)));
  }
}

}  // namespace zyn::pq

#pragma GCC pop_options
