// AVX-512 versions of the Dilithium transforms and products: the whole
// polynomial in sixteen registers of sixteen coefficients. They compute
// exactly what the AVX2 versions compute.
#include "dilithium_avx512.h"

#include <immintrin.h>

#include "dilithium_tables.h"

// Everything below is compiled for AVX-512; it runs only after a CPUID check.
#pragma GCC push_options
#pragma GCC target("avx2,avx512f,avx512vl")
// GCC 12's 512-bit intrinsics start some results from an undefined vector,
// which its flow analysis reports once they are inlined here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace zyn::pq {
namespace {

using V = __m512i;

inline V Load(const int32_t *p) { return _mm512_loadu_si512(p); }
inline void Store(int32_t *p, V v) { _mm512_storeu_si512(p, v); }
inline V Set(int32_t v) { return _mm512_set1_epi32(v); }
inline V OddLanes(V a) { return _mm512_shuffle_epi32(a, static_cast<_MM_PERM_ENUM>(0xF5)); }

// As in the AVX2 code: Montgomery reduction of 64-bit sums held as even and
// odd lanes, and products by factors given with their products by q^-1.
inline V MontReduce64(V even, V odd) {
  const V q = Set(kDilQ);
  const V t_even = _mm512_mul_epi32(even, Set(kDilQinv));
  const V t_odd = _mm512_mul_epi32(odd, Set(kDilQinv));
  const V r_even = _mm512_sub_epi64(even, _mm512_mul_epi32(t_even, q));
  const V r_odd = _mm512_sub_epi64(odd, _mm512_mul_epi32(t_odd, q));
  return _mm512_mask_blend_epi32(0xAAAA, OddLanes(r_even), r_odd);
}

struct Twiddle {
  V b_even, bq_even, b_odd, bq_odd;
};

inline Twiddle Broadcast(int32_t zeta, int32_t zeta_qinv) {
  const V b = Set(zeta), bq = Set(zeta_qinv);
  return {b, bq, b, bq};
}
inline Twiddle ForwardZeta(unsigned k) { return Broadcast(kDilNtt.zetas[k], kDilNtt.zetas_qinv[k]); }
inline Twiddle InverseZeta(unsigned k) { return Broadcast(kDilNtt.zetas_inv[k], kDilNtt.zetas_inv_qinv[k]); }

inline Twiddle PerLane(const int32_t *zeta, const int32_t *zeta_qinv) {
  const V b = Load(zeta), bq = Load(zeta_qinv);
  return {b, bq, OddLanes(b), OddLanes(bq)};
}

inline V MontMul(V a, const Twiddle &z) {
  const V q = Set(kDilQ);
  const V a_odd = OddLanes(a);
  const V t_even = _mm512_mul_epi32(a, z.bq_even);
  const V t_odd = _mm512_mul_epi32(a_odd, z.bq_odd);
  const V r_even = _mm512_sub_epi64(_mm512_mul_epi32(a, z.b_even), _mm512_mul_epi32(t_even, q));
  const V r_odd = _mm512_sub_epi64(_mm512_mul_epi32(a_odd, z.b_odd), _mm512_mul_epi32(t_odd, q));
  return _mm512_mask_blend_epi32(0xAAAA, OddLanes(r_even), r_odd);
}

inline void Forward(V &u, V &v, const Twiddle &z) {
  const V t = MontMul(v, z);
  v = _mm512_sub_epi32(u, t);
  u = _mm512_add_epi32(u, t);
}

inline void Inverse(V &u, V &v, const Twiddle &z) {
  const V sum = _mm512_add_epi32(u, v);
  v = MontMul(_mm512_sub_epi32(u, v), z);
  u = sum;
}

// The layers of distance 8, 4, 2 and 1 work on two registers holding 32
// consecutive coefficients, arranged so that register x holds the first
// coefficient u of each butterfly and register y its partner u + len: the
// u with bit len clear, in increasing order. Distance 16 is the natural
// arrangement (x the first sixteen, y the next).
struct Arrangement {
  int32_t x[16], y[16];
};

constexpr Arrangement Arrange(unsigned len) {
  Arrangement a{};
  unsigned t = 0;
  for (unsigned i = 0; i < 32; i++) {
    if ((i & len) == 0) {
      a.x[t] = static_cast<int32_t>(i);
      a.y[t] = static_cast<int32_t>(i + len);
      t++;
    }
  }
  return a;
}

// Lane sources for permutex2var from one arrangement to the next: lane s of
// x is source s, lane s of y source 16 + s.
struct Move {
  int32_t x[16], y[16];
};

constexpr int32_t SourceOf(const Arrangement &from, int32_t element) {
  for (int32_t s = 0; s < 16; s++) {
    if (from.x[s] == element) return s;
    if (from.y[s] == element) return 16 + s;
  }
  return -1;
}

constexpr Move MakeMove(unsigned from_len, unsigned to_len) {
  const Arrangement from = Arrange(from_len), to = Arrange(to_len);
  Move m{};
  for (int t = 0; t < 16; t++) {
    m.x[t] = SourceOf(from, to.x[t]);
    m.y[t] = SourceOf(from, to.y[t]);
  }
  return m;
}

// Twiddle factors per lane of the u register, for each of the eight pairs
// of blocks: layer len at coefficient u uses index 128 / len + u / (2 len).
struct PairZetas {
  int32_t z[8][16], zq[8][16];
};

constexpr PairZetas MakePairZetas(unsigned len, const int32_t *zetas) {
  const Arrangement a = Arrange(len);
  PairZetas p{};
  for (unsigned pair = 0; pair < 8; pair++) {
    for (int t = 0; t < 16; t++) {
      const unsigned u = 32 * pair + static_cast<unsigned>(a.x[t]);
      p.z[pair][t] = zetas[128 / len + u / (2 * len)];
      p.zq[pair][t] = DilTimesQinv(p.z[pair][t]);
    }
  }
  return p;
}

struct InnerTables {
  Move forward_moves[5];  // 16 -> 8 -> 4 -> 2 -> 1 -> 16
  Move inverse_moves[5];  // 16 -> 1 -> 2 -> 4 -> 8 -> 16
  PairZetas forward[4];   // len 8, 4, 2, 1
  PairZetas inverse[4];
};

constexpr InnerTables MakeInnerTables() {
  InnerTables t{};
  const unsigned lens[4] = {8, 4, 2, 1};
  unsigned from = 16;
  for (int i = 0; i < 4; i++) {
    t.forward_moves[i] = MakeMove(from, lens[i]);
    t.inverse_moves[i] = MakeMove(i == 0 ? 16 : lens[4 - i], lens[3 - i]);
    t.forward[i] = MakePairZetas(lens[i], kDilNtt.zetas);
    t.inverse[i] = MakePairZetas(lens[i], kDilNtt.zetas_inv);
    from = lens[i];
  }
  t.forward_moves[4] = MakeMove(1, 16);
  t.inverse_moves[4] = MakeMove(8, 16);
  return t;
}
constexpr InnerTables kInner = MakeInnerTables();

inline void Rearrange(V &x, V &y, const Move &m) {
  const V nx = _mm512_permutex2var_epi32(x, Load(m.x), y);
  const V ny = _mm512_permutex2var_epi32(x, Load(m.y), y);
  x = nx;
  y = ny;
}

}  // namespace

void DilPolyNttAvx512(DilPoly *a) {
  V r[16];
  for (int m = 0; m < 16; m++) r[m] = Load(a->coeffs + 16 * m);
  for (int m = 0; m < 8; m++) Forward(r[m], r[m + 8], ForwardZeta(1));
  for (int m = 0; m < 16; m++) {
    if (m % 8 < 4) Forward(r[m], r[m + 4], ForwardZeta(2 + m / 8));
  }
  for (int m = 0; m < 16; m++) {
    if (m % 4 < 2) Forward(r[m], r[m + 2], ForwardZeta(4 + m / 4));
  }
  for (int p = 0; p < 8; p++) {
    V &x = r[2 * p], &y = r[2 * p + 1];
    Forward(x, y, ForwardZeta(8 + p));
    for (int layer = 0; layer < 4; layer++) {
      Rearrange(x, y, kInner.forward_moves[layer]);
      Forward(x, y, PerLane(kInner.forward[layer].z[p], kInner.forward[layer].zq[p]));
    }
    Rearrange(x, y, kInner.forward_moves[4]);
  }
  for (int m = 0; m < 16; m++) Store(a->coeffs + 16 * m, r[m]);
}

void DilPolyInvNttAvx512(DilPoly *a) {
  V r[16];
  for (int m = 0; m < 16; m++) r[m] = Load(a->coeffs + 16 * m);
  for (int p = 0; p < 8; p++) {
    V &x = r[2 * p], &y = r[2 * p + 1];
    for (int layer = 0; layer < 4; layer++) {
      Rearrange(x, y, kInner.inverse_moves[layer]);
      const PairZetas &z = kInner.inverse[3 - layer];
      Inverse(x, y, PerLane(z.z[p], z.zq[p]));
    }
    Rearrange(x, y, kInner.inverse_moves[4]);
    Inverse(x, y, InverseZeta(8 + p));
  }
  for (int m = 0; m < 16; m++) {
    if (m % 4 < 2) Inverse(r[m], r[m + 2], InverseZeta(4 + m / 4));
  }
  for (int m = 0; m < 16; m++) {
    if (m % 8 < 4) Inverse(r[m], r[m + 4], InverseZeta(2 + m / 8));
  }
  // The last layer also applies the final scale.
  const Twiddle scale = Broadcast(kDilInvNttScale, DilTimesQinv(kDilInvNttScale));
  const Twiddle folded = Broadcast(kDilInvNttFoldedScale, DilTimesQinv(kDilInvNttFoldedScale));
  for (int m = 0; m < 8; m++) {
    const V sum = _mm512_add_epi32(r[m], r[m + 8]);
    r[m + 8] = MontMul(_mm512_sub_epi32(r[m], r[m + 8]), folded);
    r[m] = MontMul(sum, scale);
  }
  for (int m = 0; m < 16; m++) Store(a->coeffs + 16 * m, r[m]);
}

void DilPolyPointwiseAccAvx512(DilPoly *r, const DilPoly *a, const DilPoly *b, unsigned count) {
  for (int i = 0; i < kDilN; i += 16) {
    V even = _mm512_setzero_si512(), odd = _mm512_setzero_si512();
    for (unsigned j = 0; j < count; j++) {
      const V x = Load(a[j].coeffs + i), y = Load(b[j].coeffs + i);
      even = _mm512_add_epi64(even, _mm512_mul_epi32(x, y));
      odd = _mm512_add_epi64(odd, _mm512_mul_epi32(OddLanes(x), OddLanes(y)));
    }
    Store(r->coeffs + i, MontReduce64(even, odd));
  }
}

}  // namespace zyn::pq

#pragma GCC diagnostic pop
#pragma GCC pop_options
