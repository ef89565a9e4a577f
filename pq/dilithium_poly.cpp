#include "dilithium_poly.h"

#include <cstring>

#include "dilithium_avx2.h"
#include "dilithium_avx512.h"
#include "dilithium_tables.h"
#include "fips202.h"
#include "fips202x4.h"
#include "pq_cpu.h"
#include "pq_util.h"

namespace zyn::pq {
namespace {

constexpr int64_t kQ = kDilQ;
constexpr int32_t kQinv = kDilQinv;
constexpr NttTables<int32_t> kTables = kDilNtt;
constexpr int32_t kInvNttScale = kDilInvNttScale;

}  // namespace

int32_t DilMontgomeryReduce(int64_t a) {
  const int32_t t =
      static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(a)) * static_cast<uint32_t>(kQinv));
  return static_cast<int32_t>((a - static_cast<int64_t>(t) * kQ) >> 32);
}

int32_t DilReduce32(int32_t a) {
  const int32_t t = (a + (1 << 22)) >> 23;
  return a - t * static_cast<int32_t>(kQ);
}

int32_t DilFreeze(int32_t a) {
  int32_t r = DilReduce32(a);
  r += (r >> 31) & static_cast<int32_t>(kQ);
  return r;
}

namespace {

// The portable transforms work on unsigned residues with lazy reductions,
// four coefficients to a vector (the compiler's generic vectors, plain words
// where the processor has no such registers): Montgomery reduction
// (a + t q) / 2^32 with t = -a q^-1 mod 2^32 gives a value below 2q for
// a < 2^32 q.
constexpr uint32_t kQinvNeg = 0u - static_cast<uint32_t>(kQinv);
constexpr uint32_t kUq = static_cast<uint32_t>(kQ);

constexpr uint32_t Canonical(int32_t v) { return static_cast<uint32_t>(v < 0 ? v + kQ : v); }

// The Montgomery reduction of a z in each lane, for a below 2^32 and z
// below q: the even lanes in the low halves of the 64-bit lanes, the odd
// ones in the high halves, where their results land.
inline U32x4 MontMul(U32x4 a, U32x4 z) {
  const U64x2 qinv = {kQinvNeg, kQinvNeg};
  const U64x2 q = {kUq, kUq};
  const U64x2 high = {0xFFFFFFFF00000000u, 0xFFFFFFFF00000000u};
  const U64x2 a64 = reinterpret_cast<U64x2>(a);
  const U64x2 z64 = reinterpret_cast<U64x2>(z);
  const U64x2 even = MulLow32(a64, z64);
  const U64x2 odd = MulLow32(a64 >> 32, z64 >> 32);
  const U64x2 even_sum = even + MulLow32(MulLow32(even, qinv), q);
  const U64x2 odd_sum = odd + MulLow32(MulLow32(odd, qinv), q);
  return reinterpret_cast<U32x4>((even_sum >> 32) | (odd_sum & high));
}

inline U32x4 Splat(uint32_t v) { return U32x4{v, v, v, v}; }

// All ones in the lanes that are negative as signed values.
inline U32x4 SignMask(U32x4 v) { return reinterpret_cast<U32x4>(reinterpret_cast<I32x4>(v) >> 31); }

// a - round(a / 2^23) q in each lane, with q = 2^23 - 2^13 + 1 in shifts
// (the processor may lack a 32-bit vector multiply).
inline I32x4 Reduce32(I32x4 a) {
  const I32x4 t = (a + (1 << 22)) >> 23;
  return a - (t << 23) + (t << 13) - t;
}

// Gentleman-Sande and Cooley-Tukey butterflies on whole vectors.
inline void Forward(U32x4 &lo, U32x4 &hi, U32x4 zeta) {
  const U32x4 t = MontMul(hi, zeta);
  hi = lo + 2 * kUq - t;
  lo = lo + t;
}

inline void Inverse(U32x4 &lo, U32x4 &hi, U32x4 zeta) {
  const U32x4 u = lo;
  lo = u + hi;
  hi = MontMul(u + 256 * kUq - hi, zeta);
}

// The layers of butterflies between coefficients len >= 8 apart: len / 4
// vectors apart in v.
template <int len>
void ForwardLayer(U32x4 *v, unsigned &k) {
  constexpr int step = len / 4;
  for (int start = 0; start < kDilN / 4; start += 2 * step, k++) {
    const U32x4 zeta = Splat(Canonical(kTables.zetas[k]));
    for (int j = start; j < start + step; j++) Forward(v[j], v[j + step], zeta);
  }
}

template <int len>
void InverseLayer(U32x4 *v) {
  constexpr int step = len / 4;
  unsigned k = 128 / len;  // the forward pass used zetas[k], k + 1, ... at this layer
  for (int start = 0; start < kDilN / 4; start += 2 * step, k++) {
    const U32x4 zeta = Splat(Canonical(kTables.zetas_inv[k]));
    for (int j = start; j < start + step; j++) Inverse(v[j], v[j + step], zeta);
  }
}

// The canonical twiddle factors of each inner step for the eight groups
// 8b .. 8b + 7.
struct InnerTwiddles {
  uint32_t zeta[4][7][8], zeta_inv[4][7][8];
};

constexpr InnerTwiddles MakeInnerTwiddles() {
  InnerTwiddles t{};
  ForEachInnerTwiddle([&t](unsigned b, unsigned s, unsigned i, unsigned k) {
    t.zeta[b][s][i] = Canonical(kTables.zetas[k]);
    t.zeta_inv[b][s][i] = Canonical(kTables.zetas_inv[k]);
  });
  return t;
}
constexpr InnerTwiddles kInner = MakeInnerTwiddles();

// Rows r of the eight groups of block b: x[r][0] for groups 0 .. 3, x[r][1]
// for groups 4 .. 7.
using Rows = U32x4[8][2];

void Transpose(U32x4 &r0, U32x4 &r1, U32x4 &r2, U32x4 &r3) {
  const U64x2 t0 = reinterpret_cast<U64x2>(__builtin_shufflevector(r0, r1, 0, 4, 1, 5));
  const U64x2 t1 = reinterpret_cast<U64x2>(__builtin_shufflevector(r0, r1, 2, 6, 3, 7));
  const U64x2 t2 = reinterpret_cast<U64x2>(__builtin_shufflevector(r2, r3, 0, 4, 1, 5));
  const U64x2 t3 = reinterpret_cast<U64x2>(__builtin_shufflevector(r2, r3, 2, 6, 3, 7));
  r0 = reinterpret_cast<U32x4>(__builtin_shufflevector(t0, t2, 0, 2));
  r1 = reinterpret_cast<U32x4>(__builtin_shufflevector(t0, t2, 1, 3));
  r2 = reinterpret_cast<U32x4>(__builtin_shufflevector(t1, t3, 0, 2));
  r3 = reinterpret_cast<U32x4>(__builtin_shufflevector(t1, t3, 1, 3));
}

// Group i of block b holds coefficients 4h .. 4h + 3 in v[16 b + 2 i + h];
// each four groups by four coefficients turn into four rows by four lanes.
void LoadRows(Rows x, const U32x4 *v, unsigned b) {
  for (int g = 0; g < 2; g++) {
    for (int h = 0; h < 2; h++) {
      const U32x4 *in = v + 16 * b + 8 * g + h;
      x[4 * h][g] = in[0];
      x[4 * h + 1][g] = in[2];
      x[4 * h + 2][g] = in[4];
      x[4 * h + 3][g] = in[6];
      Transpose(x[4 * h][g], x[4 * h + 1][g], x[4 * h + 2][g], x[4 * h + 3][g]);
    }
  }
}

void StoreRows(U32x4 *v, Rows x, unsigned b) {
  for (int g = 0; g < 2; g++) {
    for (int h = 0; h < 2; h++) {
      Transpose(x[4 * h][g], x[4 * h + 1][g], x[4 * h + 2][g], x[4 * h + 3][g]);
      U32x4 *out = v + 16 * b + 8 * g + h;
      out[0] = x[4 * h][g];
      out[2] = x[4 * h + 1][g];
      out[4] = x[4 * h + 2][g];
      out[6] = x[4 * h + 3][g];
    }
  }
}

// The butterflies of the layers 4, 2 and 1 on the rows of block b.
void ForwardInner(Rows x, unsigned b) {
#pragma GCC unroll 12
  for (const InnerButterfly &bf : kInnerButterflies) {
    for (int g = 0; g < 2; g++) Forward(x[bf.lo][g], x[bf.hi][g], LoadVector<U32x4>(kInner.zeta[b][bf.step] + 4 * g));
  }
}

void InverseInner(Rows x, unsigned b) {
#pragma GCC unroll 12
  for (int f = 11; f >= 0; f--) {
    const InnerButterfly &bf = kInnerButterflies[f];
    for (int g = 0; g < 2; g++)
      Inverse(x[bf.lo][g], x[bf.hi][g], LoadVector<U32x4>(kInner.zeta_inv[b][bf.step] + 4 * g));
  }
}

}  // namespace

void DilPolyNtt(DilPoly *a) {
  if (PqUseAvx512()) return DilPolyNttAvx512(a);
  if (PqUseAvx2()) return DilPolyNttAvx2(a);
  // From |a| < q: shift to 0..2q, each layer adds less than 2q (18q in the
  // end, still a positive 32-bit value), then reduce to |a| < q.
  U32x4 v[kDilN / 4];
  std::memcpy(v, a->coeffs, sizeof(v));
  for (auto &x : v) x += kUq;
  unsigned k = 1;
  ForwardLayer<128>(v, k);
  ForwardLayer<64>(v, k);
  ForwardLayer<32>(v, k);
  ForwardLayer<16>(v, k);
  ForwardLayer<8>(v, k);
  Rows x;
  for (unsigned b = 0; b < 4; b++) {
    LoadRows(x, v, b);
    ForwardInner(x, b);
    StoreRows(v, x, b);
  }
  for (auto &c : v) c = reinterpret_cast<U32x4>(Reduce32(reinterpret_cast<I32x4>(c)));
  std::memcpy(a->coeffs, v, sizeof(v));
  SecureZero(v, sizeof(v));
  SecureZero(x, sizeof(x));
}

void DilPolyInvNtt(DilPoly *a) {
  if (PqUseAvx512()) return DilPolyInvNttAvx512(a);
  if (PqUseAvx2()) return DilPolyInvNttAvx2(a);
  // From canonical inputs the sums stay below 256 q < 2^31 and the
  // differences, offset by 256 q, below 384 q.
  U32x4 v[kDilN / 4];
  std::memcpy(v, a->coeffs, sizeof(v));
  for (auto &c : v) {
    I32x4 r = Reduce32(reinterpret_cast<I32x4>(c));
    r += (r >> 31) & static_cast<int32_t>(kQ);
    c = reinterpret_cast<U32x4>(r);
  }
  Rows x;
  for (unsigned b = 0; b < 4; b++) {
    LoadRows(x, v, b);
    InverseInner(x, b);
    StoreRows(v, x, b);
  }
  InverseLayer<8>(v);
  InverseLayer<16>(v);
  InverseLayer<32>(v);
  InverseLayer<64>(v);
  InverseLayer<128>(v);
  const U32x4 scale = Splat(Canonical(kInvNttScale));
  for (auto &c : v) c = MontMul(c, scale);
  std::memcpy(a->coeffs, v, sizeof(v));
  SecureZero(v, sizeof(v));
  SecureZero(x, sizeof(x));
}

void DilPolyPointwiseAcc(DilPoly *r, const DilPoly *a, const DilPoly *b, unsigned count) {
  if (PqUseAvx512()) return DilPolyPointwiseAccAvx512(r, a, b, count);
  if (PqUseAvx2()) return DilPolyPointwiseAccAvx2(r, a, b, count);
  // Four coefficients at a time: the signed products from the unsigned ones
  // (a b = au bu - 2^32 (b if a < 0, plus a if b < 0), modulo 2^64), then
  // DilMontgomeryReduce of each sum, t q taken as unsigned the same way.
  const U64x2 high = {0xFFFFFFFF00000000u, 0xFFFFFFFF00000000u};
  const U64x2 low = ~high;
  const U64x2 qinv = {static_cast<uint32_t>(kQinv), static_cast<uint32_t>(kQinv)};
  const U64x2 q = {kUq, kUq};
  for (int i = 0; i < kDilN; i += 4) {
    U64x2 even = {0, 0}, odd = {0, 0};
    U32x4 fix = {0, 0, 0, 0};
    for (unsigned j = 0; j < count; j++) {
      const U32x4 x = LoadVector<U32x4>(a[j].coeffs + i);
      const U32x4 y = LoadVector<U32x4>(b[j].coeffs + i);
      even += MulLow32(reinterpret_cast<U64x2>(x), reinterpret_cast<U64x2>(y));
      odd += MulLow32(reinterpret_cast<U64x2>(x) >> 32, reinterpret_cast<U64x2>(y) >> 32);
      fix += (SignMask(x) & y) + (SignMask(y) & x);
    }
    even -= reinterpret_cast<U64x2>(fix) << 32;
    odd -= reinterpret_cast<U64x2>(fix) & high;
    // t = acc q^-1 mod 2^32; the result is the high half of acc - t q.
    const U64x2 t_even = MulLow32(even, qinv);
    const U64x2 t_odd = MulLow32(odd, qinv);
    const U64x2 hi_even = (even - MulLow32(t_even, q)) >> 32;
    const U64x2 hi_odd = (odd - MulLow32(t_odd, q)) & high;
    const U32x4 t = reinterpret_cast<U32x4>((t_even & low) | (t_odd << 32));
    const U32x4 res = reinterpret_cast<U32x4>(hi_even | hi_odd) + (SignMask(t) & kUq);
    StoreVector(r->coeffs + i, res);
  }
}

void DilPolyAdd(DilPoly *r, const DilPoly *a, const DilPoly *b) {
  for (int i = 0; i < kDilN; i++) r->coeffs[i] = a->coeffs[i] + b->coeffs[i];
}

void DilPolySub(DilPoly *r, const DilPoly *a, const DilPoly *b) {
  for (int i = 0; i < kDilN; i++) r->coeffs[i] = a->coeffs[i] - b->coeffs[i];
}

void DilPolyReduce(DilPoly *a) {
  for (auto &c : a->coeffs) c = DilReduce32(c);
}

void DilPolyFreeze(DilPoly *a) {
  if (PqUseAvx2()) return DilPolyFreezeAvx2(a);
  for (auto &c : a->coeffs) c = DilFreeze(c);
}

void DilPolyCentre(DilPoly *a) {
  if (PqUseAvx2()) return DilPolyCentreAvx2(a);
  for (auto &c : a->coeffs) {
    c = DilFreeze(c);
    c -= (((kDilQ - 1) / 2 - c) >> 31) & kDilQ;
  }
}

bool DilPolyExceeds(const DilPoly *a, int32_t bound) {
  if (PqUseAvx2()) return DilPolyExceedsAvx2(a, bound);
  // Which coefficient fails may leak; its sign must not.
  int32_t worst = 0;
  for (int i = 0; i < kDilN; i++) {
    int32_t t = DilFreeze(a->coeffs[i]);
    t -= ((static_cast<int32_t>((kQ - 1) / 2) - t) >> 31) & static_cast<int32_t>(kQ);  // centre
    t -= (t >> 31) & (2 * t);                                                          // absolute value
    worst |= (bound - 1 - t);
  }
  return worst < 0;
}

namespace {

// Appends accepted 23-bit values from buf (a multiple of 3 bytes) to a.
int RejectUniform(DilPoly *a, int n, const uint8_t *buf, size_t buf_len) {
  size_t pos = 0;
  if (PqUseAvx2()) pos = DilRejectUniformAvx2(a->coeffs, &n, buf, buf_len);
  for (; pos + 3 <= buf_len && n < kDilN; pos += 3) n = DilAcceptUniform(a->coeffs, n, buf + pos);
  return n;
}

constexpr size_t kUniformBlocks = 5;

}  // namespace

void DilPolyUniform(DilPoly *a, const uint8_t rho[32], uint8_t index) {
  // Five blocks almost always suffice; further blocks continue the stream.
  KeccakState st;
  Shake128Init(&st);
  KeccakAbsorb(&st, rho, 32);
  KeccakAbsorb(&st, &index, 1);
  uint8_t buf[kUniformBlocks * kShake128Rate];
  KeccakSqueeze(&st, buf, sizeof(buf));
  int n = RejectUniform(a, 0, buf, sizeof(buf));
  while (n < kDilN) {
    KeccakSqueeze(&st, buf, kShake128Rate);
    n = RejectUniform(a, n, buf, kShake128Rate);
  }
}

void DilPolyUniformX4(DilPoly *const a[4], const uint8_t rho[32], const uint8_t index[4], KeccakRider *rider) {
  uint8_t in[4][33];
  const uint8_t *in_ptr[4];
  for (int j = 0; j < 4; j++) {
    std::memcpy(in[j], rho, 32);
    in[j][32] = index[j];
    in_ptr[j] = in[j];
  }
  KeccakX4State st;
  KeccakX4AbsorbOnce(&st, kShake128Rate, 0x1F, in_ptr, 33, SlotsInUse(a));
  alignas(32) uint8_t buf[4][kUniformBlocks * kShake128Rate];
  uint8_t *out[4] = {buf[0], buf[1], buf[2], buf[3]};
  KeccakX4SqueezeBlocks(out, kUniformBlocks, &st, kShake128Rate, rider);
  int n[4];
  for (int j = 0; j < 4; j++) n[j] = SlotRepeats(a, j) ? kDilN : RejectUniform(a[j], 0, buf[j], sizeof(buf[j]));
  while (n[0] < kDilN || n[1] < kDilN || n[2] < kDilN || n[3] < kDilN) {
    KeccakX4SqueezeBlocks(out, 1, &st, kShake128Rate, rider);
    for (int j = 0; j < 4; j++) n[j] = RejectUniform(a[j], n[j], buf[j], kShake128Rate);
  }
}

namespace {

int RejectEta(int32_t *out, int wanted, const uint8_t *buf, size_t buf_len, unsigned eta) {
  int n = 0;
  size_t pos = 0;
  if (PqUseAvx2()) pos = DilRejectEtaAvx2(out, &n, wanted, buf, buf_len, eta);
  const unsigned lo_mask = eta <= 3 ? 0x07 : 0x0F;
  const unsigned hi_shift = eta <= 3 ? 5 : 4;
  // While two more values fit, both candidates of a byte are written and the
  // count grows by those accepted, with no branch on the secret candidates.
  for (; pos < buf_len && n + 2 <= wanted; pos++) {
    const unsigned t0 = buf[pos] & lo_mask;
    const unsigned t1 = buf[pos] >> hi_shift;
    out[n] = static_cast<int32_t>(eta) - static_cast<int32_t>(t0);
    n += static_cast<int>(t0 <= 2 * eta);
    out[n] = static_cast<int32_t>(eta) - static_cast<int32_t>(t1);
    n += static_cast<int>(t1 <= 2 * eta);
  }
  for (; pos < buf_len && n < wanted; pos++) {
    const unsigned t0 = buf[pos] & lo_mask;
    const unsigned t1 = buf[pos] >> hi_shift;
    if (t0 <= 2 * eta) out[n++] = static_cast<int32_t>(eta) - static_cast<int32_t>(t0);
    if (t1 <= 2 * eta && n < wanted) out[n++] = static_cast<int32_t>(eta) - static_cast<int32_t>(t1);
  }
  return n;
}

int RejectGamma1m1(int32_t *out, int wanted, const uint8_t *buf, size_t buf_len) {
  int n = 0;
  size_t pos = 0;
  if (PqUseAvx2()) pos = DilRejectGamma1m1Avx2(out, &n, wanted, buf, buf_len);
  for (; pos + 5 <= buf_len && n < wanted; pos += 5) n = DilAcceptGamma1m1Pair(out, n, wanted, buf + pos);
  return n;
}

}  // namespace

void DilPolyUniformEta(DilPoly *a, const uint8_t seed[32], uint8_t nonce, unsigned eta) {
  KeccakState st;
  Shake256Init(&st);
  KeccakAbsorb(&st, seed, 32);
  KeccakAbsorb(&st, &nonce, 1);
  StackWipe<uint8_t[2 * kShake256Rate]> buf;
  KeccakSqueeze(&st, buf.value, sizeof(buf.value));
  int n = RejectEta(a->coeffs, kDilN, buf.value, sizeof(buf.value), eta);
  while (n < kDilN) {
    KeccakSqueeze(&st, buf.value, kShake256Rate);
    n += RejectEta(a->coeffs + n, kDilN - n, buf.value, kShake256Rate, eta);
  }
  KeccakWipe(&st);
}

void DilPolyUniformEtaX4(DilPoly *const a[4], const uint8_t seed[32], const uint8_t nonce[4], unsigned eta) {
  StackWipe<uint8_t[4][33]> in;
  const uint8_t *in_ptr[4];
  for (int j = 0; j < 4; j++) {
    std::memcpy(in.value[j], seed, 32);
    in.value[j][32] = nonce[j];
    in_ptr[j] = in.value[j];
  }
  StackWipe<KeccakX4State> st;
  KeccakX4AbsorbOnce(&st.value, kShake256Rate, 0x1F, in_ptr, 33, SlotsInUse(a));
  StackWipe<uint8_t[4][2 * kShake256Rate]> buf;
  uint8_t *out[4] = {buf.value[0], buf.value[1], buf.value[2], buf.value[3]};
  KeccakX4SqueezeBlocks(out, 2, &st.value, kShake256Rate);
  int n[4];
  for (int j = 0; j < 4; j++) {
    n[j] = SlotRepeats(a, j) ? kDilN : RejectEta(a[j]->coeffs, kDilN, buf.value[j], sizeof(buf.value[j]), eta);
  }
  while (n[0] < kDilN || n[1] < kDilN || n[2] < kDilN || n[3] < kDilN) {
    KeccakX4SqueezeBlocks(out, 1, &st.value, kShake256Rate);
    for (int j = 0; j < 4; j++) n[j] += RejectEta(a[j]->coeffs + n[j], kDilN - n[j], buf.value[j], kShake256Rate, eta);
  }
}

void DilPolyUniformGamma1m1X4(DilPoly *const a[4], const uint8_t seed[80], const uint16_t nonce[4]) {
  StackWipe<uint8_t[4][82]> in;
  const uint8_t *in_ptr[4];
  for (int j = 0; j < 4; j++) {
    std::memcpy(in.value[j], seed, 80);
    in.value[j][80] = static_cast<uint8_t>(nonce[j]);
    in.value[j][81] = static_cast<uint8_t>(nonce[j] >> 8);
    in_ptr[j] = in.value[j];
  }
  StackWipe<KeccakX4State> st;
  KeccakX4AbsorbOnce(&st.value, kShake256Rate, 0x1F, in_ptr, 82);
  StackWipe<uint8_t[4][5 * kShake256Rate]> buf;
  uint8_t *out[4] = {buf.value[0], buf.value[1], buf.value[2], buf.value[3]};
  KeccakX4SqueezeBlocks(out, 5, &st.value, kShake256Rate);
  int n[4];
  for (int j = 0; j < 4; j++) {
    n[j] = SlotRepeats(a, j) ? kDilN : RejectGamma1m1(a[j]->coeffs, kDilN, buf.value[j], sizeof(buf.value[j]));
  }
  while (n[0] < kDilN || n[1] < kDilN || n[2] < kDilN || n[3] < kDilN) {
    KeccakX4SqueezeBlocks(out, 1, &st.value, kShake256Rate);
    for (int j = 0; j < 4; j++) n[j] += RejectGamma1m1(a[j]->coeffs + n[j], kDilN - n[j], buf.value[j], kShake256Rate);
  }
}

void DilChallenge(DilPoly *c, const uint8_t mu[48], const uint8_t *w1_packed, size_t w1_len) {
  KeccakState st;
  Shake256Init(&st);
  KeccakAbsorb(&st, mu, 48);
  KeccakAbsorb(&st, w1_packed, w1_len);
  uint8_t buf[kShake256Rate];
  KeccakSqueeze(&st, buf, sizeof(buf));
  uint64_t signs = 0;
  for (int i = 0; i < 8; i++) signs |= static_cast<uint64_t>(buf[i]) << (8 * i);
  size_t pos = 8;
  for (auto &x : c->coeffs) x = 0;
  for (int i = 196; i < kDilN; i++) {
    int b;
    do {
      if (pos >= kShake256Rate) {
        KeccakSqueeze(&st, buf, sizeof(buf));
        pos = 0;
      }
      b = buf[pos++];
    } while (b > i);
    c->coeffs[i] = c->coeffs[b];
    c->coeffs[b] = 1 - 2 * static_cast<int32_t>(signs & 1);
    signs >>= 1;
  }
}

int32_t DilPower2Round(int32_t a, int32_t *a0) {
  const int32_t a1 = (a + (1 << (kDilD - 1)) - 1) >> kDilD;
  *a0 = a - (a1 << kDilD);
  return a1;
}

int32_t DilDecompose(int32_t a, int32_t *a0) {
  // a1 = round(a / alpha) with ties down, computed without division;
  // a1 = 16 (the top border) becomes 0 with a0 = a - q.
  int32_t a1 = (a + 127) >> 7;
  a1 = (a1 * 1025 + (1 << 21)) >> 22;
  a1 &= 15;
  int32_t r0 = a - a1 * kDilAlpha;
  r0 -= (((kDilQ - 1) / 2 - r0) >> 31) & kDilQ;
  *a0 = r0;
  return a1;
}

int32_t DilUseHint(int32_t a, int32_t hint) {
  int32_t a0;
  const int32_t a1 = DilDecompose(a, &a0);
  if (hint == 0) return a1;
  return a0 > 0 ? (a1 + 1) & 15 : (a1 - 1) & 15;
}

void DilPolyPower2Round(DilPoly *a1, DilPoly *a0, const DilPoly *a) {
  if (PqUseAvx2()) return DilPolyPower2RoundAvx2(a1, a0, a);
  for (int i = 0; i < kDilN; i++) a1->coeffs[i] = DilPower2Round(a->coeffs[i], &a0->coeffs[i]);
}

void DilPolyHighBits(DilPoly *a1, const DilPoly *a) {
  if (PqUseAvx2()) return DilPolyHighBitsAvx2(a1, a);
  int32_t a0;
  for (int i = 0; i < kDilN; i++) a1->coeffs[i] = DilDecompose(a->coeffs[i], &a0);
}

void DilPolyDecompose(DilPoly *a1, DilPoly *a0, const DilPoly *a) {
  if (PqUseAvx2()) return DilPolyDecomposeAvx2(a1, a0, a);
  for (int i = 0; i < kDilN; i++) a1->coeffs[i] = DilDecompose(a->coeffs[i], &a0->coeffs[i]);
}

unsigned DilPolyMakeHint(DilPoly *h, const DilPoly *a, const DilPoly *b) {
  if (PqUseAvx2()) return DilPolyMakeHintAvx2(h, a, b);
  unsigned count = 0;
  int32_t low;
  for (int i = 0; i < kDilN; i++) {
    const int32_t moved = DilFreeze(a->coeffs[i] + b->coeffs[i]);
    const int32_t hint = DilDecompose(moved, &low) != DilDecompose(a->coeffs[i], &low);
    h->coeffs[i] = hint;
    count += static_cast<unsigned>(hint);
  }
  return count;
}

void DilPolyUseHint(DilPoly *r, const DilPoly *a, const DilPoly *h) {
  if (PqUseAvx2()) return DilPolyUseHintAvx2(r, a, h);
  for (int i = 0; i < kDilN; i++) r->coeffs[i] = DilUseHint(a->coeffs[i], h->coeffs[i]);
}

namespace {

// The d-bit values of one polynomial to their bit stream and back.
template <unsigned d>
void PackPoly(uint8_t *out, const int32_t *in) {
  if (PqUseAvx2()) return DilPackBitsAvx2(out, in, d);
  PackBits<d>(out, in, kDilN);
}

template <unsigned d>
void UnpackPoly(int32_t *out, const uint8_t *in) {
  if (PqUseAvx2()) return DilUnpackBitsAvx2(out, in, d);
  UnpackBits<d>(out, in, kDilN);
}

}  // namespace

void DilPackT1(uint8_t out[288], const DilPoly *a) { PackPoly<9>(out, a->coeffs); }
void DilUnpackT1(DilPoly *a, const uint8_t in[288]) { UnpackPoly<9>(a->coeffs, in); }

void DilPackT0(uint8_t out[448], const DilPoly *a) {
  int32_t t[kDilN];
  for (int i = 0; i < kDilN; i++) t[i] = (1 << (kDilD - 1)) - a->coeffs[i];
  PackPoly<14>(out, t);
  SecureZero(t, sizeof(t));
}

void DilUnpackT0(DilPoly *a, const uint8_t in[448]) {
  UnpackPoly<14>(a->coeffs, in);
  for (auto &c : a->coeffs) c = (1 << (kDilD - 1)) - c;
}

size_t DilEtaPackedBytes(unsigned eta) { return eta <= 3 ? 96 : 128; }

void DilPackEta(uint8_t *out, const DilPoly *a, unsigned eta) {
  int32_t t[kDilN];
  for (int i = 0; i < kDilN; i++) t[i] = static_cast<int32_t>(eta) - a->coeffs[i];
  if (eta <= 3) {
    PackPoly<3>(out, t);
  } else {
    PackPoly<4>(out, t);
  }
  SecureZero(t, sizeof(t));
}

void DilUnpackEta(DilPoly *a, const uint8_t *in, unsigned eta) {
  if (eta <= 3) {
    UnpackPoly<3>(a->coeffs, in);
  } else {
    UnpackPoly<4>(a->coeffs, in);
  }
  for (auto &c : a->coeffs) c = static_cast<int32_t>(eta) - c;
}

void DilPackZ(uint8_t out[640], const DilPoly *a) {
  int32_t t[kDilN];
  for (int i = 0; i < kDilN; i++) t[i] = kDilGamma1 - 1 - a->coeffs[i];
  PackPoly<20>(out, t);
}

void DilUnpackZ(DilPoly *a, const uint8_t in[640]) {
  UnpackPoly<20>(a->coeffs, in);
  for (auto &c : a->coeffs) c = kDilGamma1 - 1 - c;
}

void DilPackW1(uint8_t out[128], const DilPoly *a) {
  if (PqUseAvx2()) return DilPackW1Avx2(out, a);
  PackBits<4>(out, a->coeffs, kDilN);
}

}  // namespace zyn::pq
