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

void BarrettAll(KyberPoly *a) {
  for (auto &c : a->coeffs) c = KyberBarrettReduce(c);
}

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

// 16-bit lane helpers in a form the compiler turns into vector multiplies
// (pmullw, pmulhw) where a loop allows it.
inline int16_t MulLo(int16_t a, int16_t b) {
  return static_cast<int16_t>(static_cast<uint16_t>(static_cast<int32_t>(a) * b));
}
inline int16_t MulHi(int16_t a, int16_t b) { return static_cast<int16_t>((static_cast<int32_t>(a) * b) >> 16); }

// Montgomery product a b R^-1 with b_qinv = b q^-1 mod 2^16: the high half of
// a b minus the high half of t q, t = a b q^-1 mod 2^16 (the low halves cancel).
inline int16_t MontMul(int16_t a, int16_t b, int16_t b_qinv) {
  return static_cast<int16_t>(MulHi(a, b) - MulHi(MulLo(a, b_qinv), kQ));
}

template <int len>
void ForwardLayer(int16_t *c, unsigned &k) {
  for (int start = 0; start < kKyberN; start += 2 * len, k++) {
    const int16_t zeta = kTables.zetas[k];
    const int16_t zeta_qinv = kTables.zetas_qinv[k];
    for (int j = start; j < start + len; j++) {
      const int16_t t = MontMul(c[j + len], zeta, zeta_qinv);
      c[j + len] = static_cast<int16_t>(c[j] - t);
      c[j] = static_cast<int16_t>(c[j] + t);
    }
  }
}

// Gentleman-Sande butterflies; with reduce, the sums are brought back to
// about -q/2..q/2.
template <int len, bool reduce>
void InverseLayer(int16_t *c) {
  unsigned k = 128 / len;  // the forward pass used zetas[k], k + 1, ... at this layer
  for (int start = 0; start < kKyberN; start += 2 * len, k++) {
    const int16_t zeta = kTables.zetas_inv[k];
    const int16_t zeta_qinv = kTables.zetas_inv_qinv[k];
    for (int j = start; j < start + len; j++) {
      const int16_t u = c[j];
      const int16_t v = c[j + len];
      const int16_t sum = static_cast<int16_t>(u + v);
      c[j] = reduce ? KyberBarrettReduce(sum) : sum;
      c[j + len] = MontMul(static_cast<int16_t>(u - v), zeta, zeta_qinv);
    }
  }
}

// Twiddle factors of each step for the eight groups 8b .. 8b + 7.
struct InnerTwiddles {
  int16_t zeta[4][7][8], zeta_qinv[4][7][8], zeta_inv[4][7][8], zeta_inv_qinv[4][7][8];
};

constexpr InnerTwiddles MakeInnerTwiddles() {
  InnerTwiddles t{};
  for (unsigned b = 0; b < 4; b++) {
    for (unsigned i = 0; i < 8; i++) {
      for (unsigned s = 0; s < 7; s++) {
        const unsigned k = InnerZetaIndex(8 * b + i, s);
        t.zeta[b][s][i] = kTables.zetas[k];
        t.zeta_qinv[b][s][i] = kTables.zetas_qinv[k];
        t.zeta_inv[b][s][i] = kTables.zetas_inv[k];
        t.zeta_inv_qinv[b][s][i] = kTables.zetas_inv_qinv[k];
      }
    }
  }
  return t;
}
constexpr InnerTwiddles kInner = MakeInnerTwiddles();

using Rows = int16_t[8][8];

void BarrettRows(Rows x) {
  for (int r = 0; r < 8; r++) {
    for (int i = 0; i < 8; i++) x[r][i] = KyberBarrettReduce(x[r][i]);
  }
}

// Butterflies first .. last - 1 of kInnerButterflies on the rows of block b.
void ForwardInner(Rows x, unsigned b, int first, int last) {
#pragma GCC unroll 12
  for (int f = first; f < last; f++) {
    const InnerButterfly &bf = kInnerButterflies[f];
    const int16_t *zeta = kInner.zeta[b][bf.step];
    const int16_t *zeta_qinv = kInner.zeta_qinv[b][bf.step];
    for (int i = 0; i < 8; i++) {
      const int16_t t = MontMul(x[bf.hi][i], zeta[i], zeta_qinv[i]);
      x[bf.hi][i] = static_cast<int16_t>(x[bf.lo][i] - t);
      x[bf.lo][i] = static_cast<int16_t>(x[bf.lo][i] + t);
    }
  }
}

// The Gentleman-Sande butterflies last - 1 down to first; with reduce, the
// sums are brought back to about -q/2..q/2.
template <bool reduce>
void InverseInner(Rows x, unsigned b, int first, int last) {
#pragma GCC unroll 12
  for (int f = last - 1; f >= first; f--) {
    const InnerButterfly &bf = kInnerButterflies[f];
    const int16_t *zeta = kInner.zeta_inv[b][bf.step];
    const int16_t *zeta_qinv = kInner.zeta_inv_qinv[b][bf.step];
    for (int i = 0; i < 8; i++) {
      const int16_t u = x[bf.lo][i];
      const int16_t v = x[bf.hi][i];
      const int16_t sum = static_cast<int16_t>(u + v);
      x[bf.lo][i] = reduce ? KyberBarrettReduce(sum) : sum;
      x[bf.hi][i] = MontMul(static_cast<int16_t>(u - v), zeta[i], zeta_qinv[i]);
    }
  }
}

}  // namespace

void KyberPolyNtt(KyberPoly *a) {
  if (PqUseAvx2()) return KyberPolyNttAvx2(a);
  // Each layer adds at most q to the magnitude; reduce after layers 3 and 6
  // so that the 16-bit values never overflow.
  int16_t *c = a->coeffs;
  unsigned k = 1;
  ForwardLayer<128>(c, k);
  ForwardLayer<64>(c, k);
  ForwardLayer<32>(c, k);
  BarrettAll(a);
  ForwardLayer<16>(c, k);
  ForwardLayer<8>(c, k);
  for (unsigned b = 0; b < 4; b++) {
    Rows x;
    LoadRows(x, c, b);
    ForwardInner(x, b, 0, 4);  // layer 4
    BarrettRows(x);
    ForwardInner(x, b, 4, 12);  // layers 2 and 1
    BarrettRows(x);
    StoreRows(c, x, b);
  }
}

void KyberPolyInvNtt(KyberPoly *a) {
  if (PqUseAvx2()) return KyberPolyInvNttAvx2(a);
  // Inputs in (-q, q): a sum left unreduced for one layer stays below 4q.
  int16_t *c = a->coeffs;
  for (unsigned b = 0; b < 4; b++) {
    Rows x;
    LoadRows(x, c, b);
    InverseInner<false>(x, b, 8, 12);  // layer 1
    InverseInner<true>(x, b, 4, 8);    // layer 2
    InverseInner<false>(x, b, 0, 4);   // layer 4
    StoreRows(c, x, b);
  }
  InverseLayer<8, true>(c);
  InverseLayer<16, false>(c);
  InverseLayer<32, true>(c);
  InverseLayer<64, false>(c);
  InverseLayer<128, true>(c);
  const int16_t scale_qinv = static_cast<int16_t>(static_cast<uint16_t>(kInvNttScale * kQinv));
  for (auto &x : a->coeffs) x = MontMul(x, kInvNttScale, scale_qinv);
}

void KyberPolyBasemulAcc(KyberPoly *r, const KyberPoly *a, const KyberPoly *b, unsigned count) {
  if (PqUseAvx2()) return KyberPolyBasemulAccAvx2(r, a, b, count);
  // Polynomial by polynomial, so that each pass runs across the coefficients.
  int32_t acc[kKyberN] = {};
  for (unsigned j = 0; j < count; j++) {
    for (int i = 0; i < kKyberN; i++) acc[i] += static_cast<int32_t>(a[j].coeffs[i]) * b[j].coeffs[i];
  }
  for (int i = 0; i < kKyberN; i++) r->coeffs[i] = KyberMontgomeryReduce(acc[i]);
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
  KeccakX4AbsorbOnce(&st, kShake128Rate, 0x1F, in_ptr, 34);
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
  KeccakX4AbsorbOnce(&st.value, kShake256Rate, 0x1F, in_ptr, 33);
  KeccakX4SqueezeBlocks(out, (eta * 64 + kShake256Rate - 1) / kShake256Rate, &st.value, kShake256Rate);
  for (int j = 0; j < 4; j++) {
    if (!SlotRepeats(a, j)) Cbd(a[j], buf.value[j], eta);
  }
}

void KyberPolyCompress(uint8_t *out, const KyberPoly *a, unsigned d) {
  uint16_t t[kKyberN];
  if (PqUseAvx2()) {
    KyberPolyCompressAvx2(t, a, d);
  } else {
    for (int i = 0; i < kKyberN; i++) {
      const uint32_t x = static_cast<uint32_t>(KyberFreeze(a->coeffs[i]));
      t[i] = static_cast<uint16_t>((((x << d) + kQ / 2) / kQ) & ((1u << d) - 1));
    }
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
