#include "kyber_avx2.h"

#include <immintrin.h>

// Everything below is compiled for AVX2; it runs only after a CPUID check.
#pragma GCC push_options
#pragma GCC target("avx2,popcnt")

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
    case 3:
      return Cbd<3>(a, buf);
    case 4:
      return Cbd<4>(a, buf);
    default:
      return Cbd<5>(a, buf);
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
