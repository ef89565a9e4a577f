#include "kyber_poly.h"

#include <cstring>

#include "fips202.h"
#include "fips202x4.h"
#include "kyber_avx2.h"
#include "kyber_tables.h"
#include "pq_cpu.h"
#include "pq_util.h"

namespace zyn::pq {
namespace {

constexpr int32_t kQ = kKyberQ;

constexpr int16_t kQinv = kKyberQinv;
constexpr NttTables<int16_t> kTables = kKyberNtt;
constexpr int16_t kInvNttScale = kKyberInvNttScale;

}  // namespace

int16_t KyberMontgomeryReduce(int32_t a) {
  const int16_t t = static_cast<int16_t>(static_cast<int16_t>(a) * kQinv);
  return static_cast<int16_t>((a - static_cast<int32_t>(t) * kQ) >> 16);
}

int16_t KyberBarrettReduce(int16_t a) {
  constexpr int32_t v = ((1 << 26) + kQ / 2) / kQ;
  const int32_t t = (v * a + (1 << 25)) >> 26;
  return static_cast<int16_t>(a - t * kQ);
}

int16_t KyberFreeze(int16_t a) {
  int16_t r = KyberBarrettReduce(a);
  r = static_cast<int16_t>(r + ((r >> 15) & kQ));
  return r;
}

namespace {

// The portable transforms run on eight coefficients to a vector.
inline I16x8 Splat(int16_t v) { return I16x8{v, v, v, v, v, v, v, v}; }

// Montgomery product a b R^-1 with b_qinv = b q^-1 mod 2^16: the high half of
// a b minus the high half of t q, t = a b q^-1 mod 2^16 (the low halves cancel).
inline I16x8 MontMul(I16x8 a, I16x8 b, I16x8 b_qinv) { return MulHi16(a, b) - MulHi16(MulLo16(a, b_qinv), Splat(kQ)); }

// KyberBarrettReduce in each lane: (v a + 2^25) >> 26 taken as the high
// half of v a, rounded down by 10 more bits.
inline I16x8 Barrett(I16x8 a) {
  constexpr int16_t v = ((1 << 26) + kQ / 2) / kQ;
  const I16x8 t = (MulHi16(a, Splat(v)) + (1 << 9)) >> 10;
  return a - t * kQ;
}

inline void Forward(I16x8 &lo, I16x8 &hi, I16x8 zeta, I16x8 zeta_qinv) {
  const I16x8 t = MontMul(hi, zeta, zeta_qinv);
  hi = lo - t;
  lo = lo + t;
}

// Gentleman-Sande butterflies; with reduce, the sums are brought back to
// about -q/2..q/2.
template <bool reduce>
inline void Inverse(I16x8 &lo, I16x8 &hi, I16x8 zeta, I16x8 zeta_qinv) {
  const I16x8 u = lo;
  lo = reduce ? Barrett(u + hi) : u + hi;
  hi = MontMul(u - hi, zeta, zeta_qinv);
}

// The layers of butterflies between coefficients len >= 8 apart: len / 8
// vectors apart in v.
template <int len>
void ForwardLayer(I16x8 *v, unsigned &k) {
  constexpr int step = len / 8;
  for (int start = 0; start < kKyberN / 8; start += 2 * step, k++) {
    const I16x8 zeta = Splat(kTables.zetas[k]);
    const I16x8 zeta_qinv = Splat(kTables.zetas_qinv[k]);
    for (int j = start; j < start + step; j++) Forward(v[j], v[j + step], zeta, zeta_qinv);
  }
}

template <int len, bool reduce>
void InverseLayer(I16x8 *v) {
  constexpr int step = len / 8;
  unsigned k = 128 / len;  // the forward pass used zetas[k], k + 1, ... at this layer
  for (int start = 0; start < kKyberN / 8; start += 2 * step, k++) {
    const I16x8 zeta = Splat(kTables.zetas_inv[k]);
    const I16x8 zeta_qinv = Splat(kTables.zetas_inv_qinv[k]);
    for (int j = start; j < start + step; j++) Inverse<reduce>(v[j], v[j + step], zeta, zeta_qinv);
  }
}

void BarrettAll(I16x8 *v, int n) {
  for (int i = 0; i < n; i++) v[i] = Barrett(v[i]);
}

// Twiddle factors of each step for the eight groups 8b .. 8b + 7.
struct InnerTwiddles {
  int16_t zeta[4][7][8], zeta_qinv[4][7][8], zeta_inv[4][7][8], zeta_inv_qinv[4][7][8];
};

constexpr InnerTwiddles MakeInnerTwiddles() {
  InnerTwiddles t{};
  ForEachInnerTwiddle([&t](unsigned b, unsigned s, unsigned i, unsigned k) {
    t.zeta[b][s][i] = kTables.zetas[k];
    t.zeta_qinv[b][s][i] = kTables.zetas_qinv[k];
    t.zeta_inv[b][s][i] = kTables.zetas_inv[k];
    t.zeta_inv_qinv[b][s][i] = kTables.zetas_inv_qinv[k];
  });
  return t;
}
constexpr InnerTwiddles kInner = MakeInnerTwiddles();

// Group i of block b is v[8 b + i]; the transpose of the eight makes row r,
// coefficient r of each group. The same transpose turns the rows back.
void Transpose(I16x8 *x) {
  using I32 = I32x4;
  I16x8 a[8];
  for (int i = 0; i < 8; i += 2) {
    a[i] = __builtin_shufflevector(x[i], x[i + 1], 0, 8, 1, 9, 2, 10, 3, 11);
    a[i + 1] = __builtin_shufflevector(x[i], x[i + 1], 4, 12, 5, 13, 6, 14, 7, 15);
  }
  I32 b[8];
  for (int i = 0; i < 8; i += 4) {
    for (int h = 0; h < 2; h++) {
      const I32 lo = reinterpret_cast<I32>(a[i + h]);
      const I32 hi = reinterpret_cast<I32>(a[i + 2 + h]);
      b[i + 2 * h] = __builtin_shufflevector(lo, hi, 0, 4, 1, 5);
      b[i + 2 * h + 1] = __builtin_shufflevector(lo, hi, 2, 6, 3, 7);
    }
  }
  for (int i = 0; i < 4; i++) {
    const U64x2 lo = reinterpret_cast<U64x2>(b[i]);
    const U64x2 hi = reinterpret_cast<U64x2>(b[i + 4]);
    x[2 * i] = reinterpret_cast<I16x8>(__builtin_shufflevector(lo, hi, 0, 2));
    x[2 * i + 1] = reinterpret_cast<I16x8>(__builtin_shufflevector(lo, hi, 1, 3));
  }
}

// Butterflies first .. last - 1 of kInnerButterflies on the rows of block b.
void ForwardInner(I16x8 *x, unsigned b, int first, int last) {
#pragma GCC unroll 12
  for (int f = first; f < last; f++) {
    const InnerButterfly &bf = kInnerButterflies[f];
    Forward(x[bf.lo], x[bf.hi], LoadVector<I16x8>(kInner.zeta[b][bf.step]),
            LoadVector<I16x8>(kInner.zeta_qinv[b][bf.step]));
  }
}

// The Gentleman-Sande butterflies last - 1 down to first.
template <bool reduce>
void InverseInner(I16x8 *x, unsigned b, int first, int last) {
#pragma GCC unroll 12
  for (int f = last - 1; f >= first; f--) {
    const InnerButterfly &bf = kInnerButterflies[f];
    Inverse<reduce>(x[bf.lo], x[bf.hi], LoadVector<I16x8>(kInner.zeta_inv[b][bf.step]),
                    LoadVector<I16x8>(kInner.zeta_inv_qinv[b][bf.step]));
  }
}

}  // namespace

void KyberPolyNtt(KyberPoly *a) {
  if (PqUseAvx2()) return KyberPolyNttAvx2(a);
  // Each layer adds at most q to the magnitude; reduce after layers 3 and 6
  // so that the 16-bit values never overflow.
  I16x8 v[kKyberN / 8];
  std::memcpy(v, a->coeffs, sizeof(v));
  unsigned k = 1;
  ForwardLayer<128>(v, k);
  ForwardLayer<64>(v, k);
  ForwardLayer<32>(v, k);
  BarrettAll(v, kKyberN / 8);
  ForwardLayer<16>(v, k);
  ForwardLayer<8>(v, k);
  for (unsigned b = 0; b < 4; b++) {
    I16x8 *x = v + 8 * b;
    Transpose(x);
    ForwardInner(x, b, 0, 4);  // layer 4
    BarrettAll(x, 8);
    ForwardInner(x, b, 4, 12);  // layers 2 and 1
    BarrettAll(x, 8);
    Transpose(x);
  }
  std::memcpy(a->coeffs, v, sizeof(v));
  SecureZero(v, sizeof(v));
}

void KyberPolyInvNtt(KyberPoly *a) {
  if (PqUseAvx2()) return KyberPolyInvNttAvx2(a);
  // Inputs in (-q, q): a sum left unreduced for one layer stays below 4q.
  I16x8 v[kKyberN / 8];
  std::memcpy(v, a->coeffs, sizeof(v));
  for (unsigned b = 0; b < 4; b++) {
    I16x8 *x = v + 8 * b;
    Transpose(x);
    InverseInner<false>(x, b, 8, 12);  // layer 1
    InverseInner<true>(x, b, 4, 8);    // layer 2
    InverseInner<false>(x, b, 0, 4);   // layer 4
    Transpose(x);
  }
  InverseLayer<8, true>(v);
  InverseLayer<16, false>(v);
  InverseLayer<32, true>(v);
  InverseLayer<64, false>(v);
  InverseLayer<128, true>(v);
  const I16x8 scale = Splat(kInvNttScale);
  const I16x8 scale_qinv = Splat(static_cast<int16_t>(static_cast<uint16_t>(kInvNttScale * kQinv)));
  for (auto &x : v) x = MontMul(x, scale, scale_qinv);
  std::memcpy(a->coeffs, v, sizeof(v));
  SecureZero(v, sizeof(v));
}

void KyberPolyBasemulAcc(KyberPoly *r, const KyberPoly *a, const KyberPoly *b, unsigned count) {
  if (PqUseAvx2()) return KyberPolyBasemulAccAvx2(r, a, b, count);
  // Eight coefficients at a time: the 32-bit products from their low and
  // high halves, summed; then KyberMontgomeryReduce of each sum, whose low
  // half cancels against that of t q.
  for (int i = 0; i < kKyberN; i += 8) {
    I32x4 acc_lo = {0, 0, 0, 0}, acc_hi = {0, 0, 0, 0};
    for (unsigned j = 0; j < count; j++) {
      const I16x8 x = LoadVector<I16x8>(a[j].coeffs + i);
      const I16x8 y = LoadVector<I16x8>(b[j].coeffs + i);
      const I16x8 lo = MulLo16(x, y);
      const I16x8 hi = MulHi16(x, y);
      acc_lo += reinterpret_cast<I32x4>(__builtin_shufflevector(lo, hi, 0, 8, 1, 9, 2, 10, 3, 11));
      acc_hi += reinterpret_cast<I32x4>(__builtin_shufflevector(lo, hi, 4, 12, 5, 13, 6, 14, 7, 15));
    }
    const I16x8 lo16 = __builtin_shufflevector(reinterpret_cast<I16x8>(acc_lo), reinterpret_cast<I16x8>(acc_hi), 0, 2,
                                               4, 6, 8, 10, 12, 14);
    const I16x8 hi16 = __builtin_shufflevector(reinterpret_cast<I16x8>(acc_lo), reinterpret_cast<I16x8>(acc_hi), 1, 3,
                                               5, 7, 9, 11, 13, 15);
    StoreVector(r->coeffs + i, hi16 - MulHi16(MulLo16(lo16, Splat(kQinv)), Splat(kQ)));
  }
}

void KyberPolyAdd(KyberPoly *r, const KyberPoly *a, const KyberPoly *b) {
  for (int i = 0; i < kKyberN; i++) r->coeffs[i] = static_cast<int16_t>(a->coeffs[i] + b->coeffs[i]);
}

void KyberPolySub(KyberPoly *r, const KyberPoly *a, const KyberPoly *b) {
  for (int i = 0; i < kKyberN; i++) r->coeffs[i] = static_cast<int16_t>(a->coeffs[i] - b->coeffs[i]);
}

namespace {

// Appends accepted 13-bit values from buf (an even length) to a; returns
// the new count.
int RejectUniform(KyberPoly *a, int n, const uint8_t *buf, size_t buf_len) {
  size_t pos = 0;
  if (PqUseAvx2()) pos = KyberRejectUniformAvx2(a->coeffs, &n, buf, buf_len);
  for (; pos + 2 <= buf_len && n < kKyberN; pos += 2) {
    const uint16_t v = (buf[pos] | (buf[pos + 1] << 8)) & 0x1FFF;
    if (v < kQ) a->coeffs[n++] = static_cast<int16_t>(v);
  }
  return n;
}

// Coefficient i from bits 2 eta i .. 2 eta i + 2 eta - 1: the set bits among
// the first eta minus those among the next eta. Four coefficients take eta bytes.
// buf must be readable for kCbdSlack bytes beyond its eta * 64.
template <unsigned eta>
void CbdOf(KyberPoly *a, const uint8_t *buf) {
  uint64_t every_eta = 0;
  for (unsigned m = 0; m < 8; m++) every_eta |= 1ULL << (eta * m);
  const uint64_t field = (1ULL << eta) - 1;
  for (int i = 0; i < kKyberN / 4; i++) {
    uint64_t t = 0;
    for (unsigned b = 0; b < eta; b++) t |= static_cast<uint64_t>(buf[eta * i + b]) << (8 * b);
    uint64_t d = 0;
    for (unsigned j = 0; j < eta; j++) d += (t >> j) & every_eta;
    for (int c = 0; c < 4; c++) {
      const int16_t plus = static_cast<int16_t>((d >> (2 * eta * c)) & field);
      const int16_t minus = static_cast<int16_t>((d >> (2 * eta * c + eta)) & field);
      a->coeffs[4 * i + c] = static_cast<int16_t>(plus - minus);
    }
  }
}

// eta is 3, 4 or 5; each has its own copy of the loops above, unrolled.
void Cbd(KyberPoly *a, const uint8_t *buf, unsigned eta) {
  if (PqUseAvx2()) return KyberCbdAvx2(a, buf, eta);
  if (eta == 3) return CbdOf<3>(a, buf);
  if (eta == 4) return CbdOf<4>(a, buf);
  CbdOf<5>(a, buf);
}

constexpr size_t kUniformBlocks = 4;
constexpr size_t kCbdSlack = 16;

}  // namespace

void KyberPolyUniform(KyberPoly *a, const uint8_t rho[32], uint8_t x, uint8_t y) {
  // Four blocks first; whenever they run out, one more block at a time.
  KeccakState st;
  Shake128Init(&st);
  KeccakAbsorb(&st, rho, 32);
  const uint8_t idx[2] = {x, y};
  KeccakAbsorb(&st, idx, 2);
  uint8_t buf[kUniformBlocks * kShake128Rate];
  KeccakSqueeze(&st, buf, sizeof(buf));
  int n = RejectUniform(a, 0, buf, sizeof(buf));
  while (n < kKyberN) {
    KeccakSqueeze(&st, buf, kShake128Rate);
    n = RejectUniform(a, n, buf, kShake128Rate);
  }
}

void KyberPolyUniformX4(KyberPoly *const a[4], const uint8_t rho[32], const uint8_t x[4], const uint8_t y[4],
                        KeccakRider *rider) {
  uint8_t in[4][34];
  const uint8_t *in_ptr[4];
  for (int j = 0; j < 4; j++) {
    std::memcpy(in[j], rho, 32);
    in[j][32] = x[j];
    in[j][33] = y[j];
    in_ptr[j] = in[j];
  }
  KeccakX4State st;
  KeccakX4AbsorbOnce(&st, kShake128Rate, 0x1F, in_ptr, 34, SlotsInUse(a));
  alignas(32) uint8_t buf[4][kUniformBlocks * kShake128Rate];
  uint8_t *out[4] = {buf[0], buf[1], buf[2], buf[3]};
  KeccakX4SqueezeBlocks(out, kUniformBlocks, &st, kShake128Rate, rider);
  int n[4];
  for (int j = 0; j < 4; j++) n[j] = SlotRepeats(a, j) ? kKyberN : RejectUniform(a[j], 0, buf[j], sizeof(buf[j]));
  while (n[0] < kKyberN || n[1] < kKyberN || n[2] < kKyberN || n[3] < kKyberN) {
    KeccakX4SqueezeBlocks(out, 1, &st, kShake128Rate, rider);
    for (int j = 0; j < 4; j++) n[j] = RejectUniform(a[j], n[j], buf[j], kShake128Rate);
  }
}

void KyberPolyNoise(KyberPoly *a, const uint8_t seed[32], uint8_t nonce, unsigned eta) {
  StackWipe<uint8_t[5 * 64 + kCbdSlack]> buf;
  uint8_t ext[33];
  std::memcpy(ext, seed, 32);
  ext[32] = nonce;
  Shake256(buf.value, eta * 64, ext, sizeof(ext));
  SecureZero(ext, sizeof(ext));
  Cbd(a, buf.value, eta);
}

void KyberPolyNoiseX4(KyberPoly *const a[4], const uint8_t seed[32], const uint8_t nonce[4], unsigned eta) {
  // eta * 64 bytes is at most 320: three blocks of SHAKE256, which leave
  // more than the slack the sampler may read beyond them.
  static_assert(3 * kShake256Rate >= 5 * 64 + kCbdSlack);
  StackWipe<uint8_t[4][3 * kShake256Rate]> buf;
  StackWipe<uint8_t[4][33]> ext;
  const uint8_t *in_ptr[4];
  uint8_t *out[4];
  for (int j = 0; j < 4; j++) {
    std::memcpy(ext.value[j], seed, 32);
    ext.value[j][32] = nonce[j];
    in_ptr[j] = ext.value[j];
    out[j] = buf.value[j];
  }
  StackWipe<KeccakX4State> st;
  KeccakX4AbsorbOnce(&st.value, kShake256Rate, 0x1F, in_ptr, 33, SlotsInUse(a));
  KeccakX4SqueezeBlocks(out, (eta * 64 + kShake256Rate - 1) / kShake256Rate, &st.value, kShake256Rate);
  for (int j = 0; j < 4; j++) {
    if (!SlotRepeats(a, j)) Cbd(a[j], buf.value[j], eta);
  }
}

namespace {

// (((x << d) + q / 2) / q) mod 2^d of the canonical x in each lane, the
// division as a product with 2^35 / q rounded up and a shift, exact for
// dividends below 2^24.
U16x8 Compress(I16x8 a, unsigned d) {
  constexpr uint64_t kInvQ = ((uint64_t{1} << 35) + kQ - 1) / kQ;
  const I16x8 r = Barrett(a);
  const U16x8 x = reinterpret_cast<U16x8>(r + ((r >> 15) & kQ));
  const U16x8 zero = {0, 0, 0, 0, 0, 0, 0, 0};
  const U32x4 half[2] = {reinterpret_cast<U32x4>(__builtin_shufflevector(x, zero, 0, 8, 1, 9, 2, 10, 3, 11)),
                         reinterpret_cast<U32x4>(__builtin_shufflevector(x, zero, 4, 12, 5, 13, 6, 14, 7, 15))};
  const U64x2 m = {kInvQ, kInvQ};
  U32x4 t[2];
  for (int h = 0; h < 2; h++) {
    const U64x2 n = reinterpret_cast<U64x2>((half[h] << d) + static_cast<uint32_t>(kQ / 2));
    const U64x2 even = MulLow32(n, m) >> 35;
    const U64x2 odd = MulLow32(n >> 32, m) >> 35;
    t[h] = reinterpret_cast<U32x4>(even | (odd << 32)) & ((1u << d) - 1);
  }
  return __builtin_shufflevector(reinterpret_cast<U16x8>(t[0]), reinterpret_cast<U16x8>(t[1]), 0, 2, 4, 6, 8, 10, 12,
                                 14);
}

}  // namespace

void KyberPolyCompress(uint8_t *out, const KyberPoly *a, unsigned d) {
  uint16_t t[kKyberN];
  if (PqUseAvx2()) {
    KyberPolyCompressAvx2(t, a, d);
  } else {
    for (int i = 0; i < kKyberN; i += 8) StoreVector(t + i, Compress(LoadVector<I16x8>(a->coeffs + i), d));
  }
  if (d == 11) {
    PackBits<11>(out, t, kKyberN);
  } else {
    PackBits<3>(out, t, kKyberN);
  }
}

void KyberPolyDecompress(KyberPoly *a, const uint8_t *in, unsigned d) {
  uint16_t t[kKyberN];
  if (d == 11) {
    UnpackBits<11>(t, in, kKyberN);
  } else {
    UnpackBits<3>(t, in, kKyberN);
  }
  if (PqUseAvx2()) return KyberPolyDecompressAvx2(a, t, d);
  for (int i = 0; i < kKyberN; i++) {
    a->coeffs[i] = static_cast<int16_t>((static_cast<uint32_t>(t[i]) * kQ + (1u << (d - 1))) >> d);
  }
}

void KyberPolyToBytes(uint8_t out[416], const KyberPoly *a) {
  uint16_t t[kKyberN];
  if (PqUseAvx2()) {
    KyberPolyFreezeAvx2(t, a);
  } else {
    for (int i = 0; i < kKyberN; i++) t[i] = static_cast<uint16_t>(KyberFreeze(a->coeffs[i]));
  }
  PackBits<13>(out, t, kKyberN);
  SecureZero(t, sizeof(t));
}

void KyberPolyFromBytes(KyberPoly *a, const uint8_t in[416]) { UnpackBits<13>(a->coeffs, in, kKyberN); }

void KyberPolyFromMsg(KyberPoly *a, const uint8_t msg[32]) {
  for (int i = 0; i < 32; i++) {
    for (int j = 0; j < 8; j++) {
      const int16_t mask = static_cast<int16_t>(-((msg[i] >> j) & 1));
      a->coeffs[8 * i + j] = static_cast<int16_t>(mask & ((kQ + 1) / 2));
    }
  }
}

void KyberPolyToMsg(uint8_t msg[32], const KyberPoly *a) {
  for (int i = 0; i < 32; i++) {
    uint8_t byte = 0;
    for (int j = 0; j < 8; j++) {
      const uint32_t x = static_cast<uint32_t>(KyberFreeze(a->coeffs[8 * i + j]));
      byte |= static_cast<uint8_t>((((x << 1) + kQ / 2) / kQ) & 1) << j;
    }
    msg[i] = byte;
  }
}

}  // namespace zyn::pq
