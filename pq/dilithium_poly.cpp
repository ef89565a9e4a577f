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

// The portable transforms work on unsigned residues with lazy reductions, in
// a form the compiler can turn into vector code: Montgomery reduction
// (a + t q) / 2^32 with t = -a q^-1 mod 2^32 gives a value below 2q for
// a < 2^32 q.
constexpr uint32_t kQinvNeg = 0u - static_cast<uint32_t>(kQinv);
constexpr uint32_t kUq = static_cast<uint32_t>(kQ);

inline uint32_t MontReduceU(uint64_t a) {
  const uint32_t t = static_cast<uint32_t>(a) * kQinvNeg;
  return static_cast<uint32_t>((a + static_cast<uint64_t>(t) * kUq) >> 32);
}

inline uint32_t Canonical(int32_t v) { return static_cast<uint32_t>(v < 0 ? v + kQ : v); }

template <int len>
void ForwardLayerU(uint32_t *c, unsigned &k) {
  for (int start = 0; start < kDilN; start += 2 * len, k++) {
    const uint64_t zeta = Canonical(kTables.zetas[k]);
    for (int j = start; j < start + len; j++) {
      const uint32_t t = MontReduceU(zeta * c[j + len]);
      c[j + len] = c[j] + 2 * kUq - t;
      c[j] = c[j] + t;
    }
  }
}

template <int len>
void InverseLayerU(uint32_t *c) {
  unsigned k = 128 / len;  // the forward pass used zetas[k], k + 1, ... at this layer
  for (int start = 0; start < kDilN; start += 2 * len, k++) {
    const uint64_t zeta = Canonical(kTables.zetas_inv[k]);
    for (int j = start; j < start + len; j++) {
      const uint32_t u = c[j];
      const uint32_t v = c[j + len];
      c[j] = u + v;
      c[j + len] = MontReduceU(zeta * (u + 256 * kUq - v));
    }
  }
}

}  // namespace

void DilPolyNtt(DilPoly *a) {
  if (PqUseAvx512()) return DilPolyNttAvx512(a);
  if (PqUseAvx2()) return DilPolyNttAvx2(a);
  // From |a| < q: shift to 0..2q, each layer adds less than 2q (18q in the
  // end, still a positive 32-bit value), then reduce to |a| < q.
  uint32_t c[kDilN];
  for (int i = 0; i < kDilN; i++) c[i] = static_cast<uint32_t>(a->coeffs[i] + kQ);
  unsigned k = 1;
  ForwardLayerU<128>(c, k);
  ForwardLayerU<64>(c, k);
  ForwardLayerU<32>(c, k);
  ForwardLayerU<16>(c, k);
  ForwardLayerU<8>(c, k);
  ForwardLayerU<4>(c, k);
  ForwardLayerU<2>(c, k);
  ForwardLayerU<1>(c, k);
  for (int i = 0; i < kDilN; i++) a->coeffs[i] = DilReduce32(static_cast<int32_t>(c[i]));
  SecureZero(c, sizeof(c));
}

void DilPolyInvNtt(DilPoly *a) {
  if (PqUseAvx512()) return DilPolyInvNttAvx512(a);
  if (PqUseAvx2()) return DilPolyInvNttAvx2(a);
  // From canonical inputs the sums stay below 256 q < 2^31 and the
  // differences, offset by 256 q, below 384 q.
  uint32_t c[kDilN];
  for (int i = 0; i < kDilN; i++) c[i] = static_cast<uint32_t>(DilFreeze(a->coeffs[i]));
  InverseLayerU<1>(c);
  InverseLayerU<2>(c);
  InverseLayerU<4>(c);
  InverseLayerU<8>(c);
  InverseLayerU<16>(c);
  InverseLayerU<32>(c);
  InverseLayerU<64>(c);
  InverseLayerU<128>(c);
  const uint64_t scale = Canonical(kInvNttScale);
  for (int i = 0; i < kDilN; i++) a->coeffs[i] = static_cast<int32_t>(MontReduceU(scale * c[i]));
  SecureZero(c, sizeof(c));
}

void DilPolyPointwiseAcc(DilPoly *r, const DilPoly *a, const DilPoly *b, unsigned count) {
  if (PqUseAvx512()) return DilPolyPointwiseAccAvx512(r, a, b, count);
  if (PqUseAvx2()) return DilPolyPointwiseAccAvx2(r, a, b, count);
  for (int i = 0; i < kDilN; i++) {
    int64_t acc = 0;
    for (unsigned j = 0; j < count; j++) acc += static_cast<int64_t>(a[j].coeffs[i]) * b[j].coeffs[i];
    r->coeffs[i] = DilMontgomeryReduce(acc);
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
  KeccakX4AbsorbOnce(&st, kShake128Rate, 0x1F, in_ptr, 33);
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
  KeccakX4AbsorbOnce(&st.value, kShake256Rate, 0x1F, in_ptr, 33);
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
  PackBits<20>(out, t, kDilN);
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
