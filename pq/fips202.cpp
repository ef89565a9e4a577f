#include "fips202.h"

#include <algorithm>
#include <cstring>

#include "pq_cpu.h"
#include "secure.h"

namespace zyn::pq {
namespace {

template <int n>
inline uint64_t Rol(uint64_t x) {
  if constexpr (n == 0) {
    return x;
  } else {
    return (x << n) | (x >> (64 - n));
  }
}

inline uint64_t Load64(const uint8_t *p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = (v << 8) | p[i];
  return v;
}

inline void Store64(uint8_t *p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Copies n whole lanes out in little-endian byte order.
inline void StoreLanes(uint8_t *out, const uint64_t *lanes, size_t n) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  std::memcpy(out, lanes, 8 * n);
#else
  for (size_t i = 0; i < n; i++) Store64(out + 8 * i, lanes[i]);
#endif
}

// Fully unrolled, two rounds per iteration so that the lanes stay in
// registers (variable xy is lane x + 5y). Always inlined, so that each
// caller below compiles it for its own instruction set.
__attribute__((always_inline)) inline void Permute(uint64_t state[25]) {
  uint64_t a00 = state[0], a10 = state[1], a20 = state[2], a30 = state[3], a40 = state[4], a01 = state[5],
           a11 = state[6], a21 = state[7], a31 = state[8], a41 = state[9], a02 = state[10], a12 = state[11],
           a22 = state[12], a32 = state[13], a42 = state[14], a03 = state[15], a13 = state[16], a23 = state[17],
           a33 = state[18], a43 = state[19], a04 = state[20], a14 = state[21], a24 = state[22], a34 = state[23],
           a44 = state[24];
  uint64_t e00, e10, e20, e30, e40, e01, e11, e21, e31, e41, e02, e12, e22, e32, e42, e03, e13, e23, e33, e43, e04, e14,
      e24, e34, e44;
  uint64_t c0, c1, c2, c3, c4, d0, d1, d2, d3, d4, b0, b1, b2, b3, b4;
  for (int round = 0; round < 24; round += 2) {
    c0 = a00 ^ a01 ^ a02 ^ a03 ^ a04;
    c1 = a10 ^ a11 ^ a12 ^ a13 ^ a14;
    c2 = a20 ^ a21 ^ a22 ^ a23 ^ a24;
    c3 = a30 ^ a31 ^ a32 ^ a33 ^ a34;
    c4 = a40 ^ a41 ^ a42 ^ a43 ^ a44;
    d0 = c4 ^ Rol<1>(c1);
    d1 = c0 ^ Rol<1>(c2);
    d2 = c1 ^ Rol<1>(c3);
    d3 = c2 ^ Rol<1>(c4);
    d4 = c3 ^ Rol<1>(c0);
    b0 = Rol<0>(a00 ^ d0);
    b1 = Rol<44>(a11 ^ d1);
    b2 = Rol<43>(a22 ^ d2);
    b3 = Rol<21>(a33 ^ d3);
    b4 = Rol<14>(a44 ^ d4);
    e00 = b0 ^ (~b1 & b2) ^ kRoundConstants[round];
    e10 = b1 ^ (~b2 & b3);
    e20 = b2 ^ (~b3 & b4);
    e30 = b3 ^ (~b4 & b0);
    e40 = b4 ^ (~b0 & b1);
    b0 = Rol<28>(a30 ^ d3);
    b1 = Rol<20>(a41 ^ d4);
    b2 = Rol<3>(a02 ^ d0);
    b3 = Rol<45>(a13 ^ d1);
    b4 = Rol<61>(a24 ^ d2);
    e01 = b0 ^ (~b1 & b2);
    e11 = b1 ^ (~b2 & b3);
    e21 = b2 ^ (~b3 & b4);
    e31 = b3 ^ (~b4 & b0);
    e41 = b4 ^ (~b0 & b1);
    b0 = Rol<1>(a10 ^ d1);
    b1 = Rol<6>(a21 ^ d2);
    b2 = Rol<25>(a32 ^ d3);
    b3 = Rol<8>(a43 ^ d4);
    b4 = Rol<18>(a04 ^ d0);
    e02 = b0 ^ (~b1 & b2);
    e12 = b1 ^ (~b2 & b3);
    e22 = b2 ^ (~b3 & b4);
    e32 = b3 ^ (~b4 & b0);
    e42 = b4 ^ (~b0 & b1);
    b0 = Rol<27>(a40 ^ d4);
    b1 = Rol<36>(a01 ^ d0);
    b2 = Rol<10>(a12 ^ d1);
    b3 = Rol<15>(a23 ^ d2);
    b4 = Rol<56>(a34 ^ d3);
    e03 = b0 ^ (~b1 & b2);
    e13 = b1 ^ (~b2 & b3);
    e23 = b2 ^ (~b3 & b4);
    e33 = b3 ^ (~b4 & b0);
    e43 = b4 ^ (~b0 & b1);
    b0 = Rol<62>(a20 ^ d2);
    b1 = Rol<55>(a31 ^ d3);
    b2 = Rol<39>(a42 ^ d4);
    b3 = Rol<41>(a03 ^ d0);
    b4 = Rol<2>(a14 ^ d1);
    e04 = b0 ^ (~b1 & b2);
    e14 = b1 ^ (~b2 & b3);
    e24 = b2 ^ (~b3 & b4);
    e34 = b3 ^ (~b4 & b0);
    e44 = b4 ^ (~b0 & b1);
    c0 = e00 ^ e01 ^ e02 ^ e03 ^ e04;
    c1 = e10 ^ e11 ^ e12 ^ e13 ^ e14;
    c2 = e20 ^ e21 ^ e22 ^ e23 ^ e24;
    c3 = e30 ^ e31 ^ e32 ^ e33 ^ e34;
    c4 = e40 ^ e41 ^ e42 ^ e43 ^ e44;
    d0 = c4 ^ Rol<1>(c1);
    d1 = c0 ^ Rol<1>(c2);
    d2 = c1 ^ Rol<1>(c3);
    d3 = c2 ^ Rol<1>(c4);
    d4 = c3 ^ Rol<1>(c0);
    b0 = Rol<0>(e00 ^ d0);
    b1 = Rol<44>(e11 ^ d1);
    b2 = Rol<43>(e22 ^ d2);
    b3 = Rol<21>(e33 ^ d3);
    b4 = Rol<14>(e44 ^ d4);
    a00 = b0 ^ (~b1 & b2) ^ kRoundConstants[round + 1];
    a10 = b1 ^ (~b2 & b3);
    a20 = b2 ^ (~b3 & b4);
    a30 = b3 ^ (~b4 & b0);
    a40 = b4 ^ (~b0 & b1);
    b0 = Rol<28>(e30 ^ d3);
    b1 = Rol<20>(e41 ^ d4);
    b2 = Rol<3>(e02 ^ d0);
    b3 = Rol<45>(e13 ^ d1);
    b4 = Rol<61>(e24 ^ d2);
    a01 = b0 ^ (~b1 & b2);
    a11 = b1 ^ (~b2 & b3);
    a21 = b2 ^ (~b3 & b4);
    a31 = b3 ^ (~b4 & b0);
    a41 = b4 ^ (~b0 & b1);
    b0 = Rol<1>(e10 ^ d1);
    b1 = Rol<6>(e21 ^ d2);
    b2 = Rol<25>(e32 ^ d3);
    b3 = Rol<8>(e43 ^ d4);
    b4 = Rol<18>(e04 ^ d0);
    a02 = b0 ^ (~b1 & b2);
    a12 = b1 ^ (~b2 & b3);
    a22 = b2 ^ (~b3 & b4);
    a32 = b3 ^ (~b4 & b0);
    a42 = b4 ^ (~b0 & b1);
    b0 = Rol<27>(e40 ^ d4);
    b1 = Rol<36>(e01 ^ d0);
    b2 = Rol<10>(e12 ^ d1);
    b3 = Rol<15>(e23 ^ d2);
    b4 = Rol<56>(e34 ^ d3);
    a03 = b0 ^ (~b1 & b2);
    a13 = b1 ^ (~b2 & b3);
    a23 = b2 ^ (~b3 & b4);
    a33 = b3 ^ (~b4 & b0);
    a43 = b4 ^ (~b0 & b1);
    b0 = Rol<62>(e20 ^ d2);
    b1 = Rol<55>(e31 ^ d3);
    b2 = Rol<39>(e42 ^ d4);
    b3 = Rol<41>(e03 ^ d0);
    b4 = Rol<2>(e14 ^ d1);
    a04 = b0 ^ (~b1 & b2);
    a14 = b1 ^ (~b2 & b3);
    a24 = b2 ^ (~b3 & b4);
    a34 = b3 ^ (~b4 & b0);
    a44 = b4 ^ (~b0 & b1);
  }
  state[0] = a00;
  state[1] = a10;
  state[2] = a20;
  state[3] = a30;
  state[4] = a40;
  state[5] = a01;
  state[6] = a11;
  state[7] = a21;
  state[8] = a31;
  state[9] = a41;
  state[10] = a02;
  state[11] = a12;
  state[12] = a22;
  state[13] = a32;
  state[14] = a42;
  state[15] = a03;
  state[16] = a13;
  state[17] = a23;
  state[18] = a33;
  state[19] = a43;
  state[20] = a04;
  state[21] = a14;
  state[22] = a24;
  state[23] = a34;
  state[24] = a44;
}

void PermutePortable(uint64_t state[25]) { Permute(state); }

// The same with and-not and three-operand rotations, where the processor
// has them: about a fifth fewer instructions.
__attribute__((target("bmi,bmi2"))) void PermuteBmi(uint64_t state[25]) { Permute(state); }

}  // namespace

void KeccakF1600(uint64_t state[25]) {
  if (PqUseBmi()) return PermuteBmi(state);
  PermutePortable(state);
}

void KeccakInit(KeccakState *st, size_t rate, uint8_t suffix) {
  for (auto &lane : st->lanes) lane = 0;
  st->rate = rate;
  st->pos = 0;
  st->suffix = suffix;
  st->squeezing = false;
}

void KeccakAbsorb(KeccakState *st, const uint8_t *in, size_t in_len) {
  // Byte-wise until the block position is lane-aligned, then whole lanes.
  while (in_len > 0 && (st->pos % 8) != 0) {
    st->lanes[st->pos / 8] ^= static_cast<uint64_t>(*in++) << (8 * (st->pos % 8));
    in_len--;
    if (++st->pos == st->rate) {
      KeccakF1600(st->lanes);
      st->pos = 0;
    }
  }
  while (in_len >= 8) {
    st->lanes[st->pos / 8] ^= Load64(in);
    in += 8;
    in_len -= 8;
    st->pos += 8;
    if (st->pos == st->rate) {
      KeccakF1600(st->lanes);
      st->pos = 0;
    }
  }
  for (; in_len > 0; in_len--, st->pos++) {
    st->lanes[st->pos / 8] ^= static_cast<uint64_t>(*in++) << (8 * (st->pos % 8));
  }
}

void KeccakSqueeze(KeccakState *st, uint8_t *out, size_t out_len) {
  if (!st->squeezing) {
    st->lanes[st->pos / 8] ^= static_cast<uint64_t>(st->suffix) << (8 * (st->pos % 8));
    st->lanes[(st->rate - 1) / 8] ^= 1ULL << 63;
    st->squeezing = true;
    st->pos = st->rate;  // the first squeeze permutes
  }
  while (out_len > 0) {
    if (st->pos == st->rate) {
      KeccakF1600(st->lanes);
      st->pos = 0;
    }
    // Whole lanes where the position allows, single bytes otherwise.
    if (st->pos % 8 == 0 && out_len >= 8) {
      const size_t lanes = std::min(out_len, st->rate - st->pos) / 8;
      StoreLanes(out, st->lanes + st->pos / 8, lanes);
      out += 8 * lanes;
      out_len -= 8 * lanes;
      st->pos += 8 * lanes;
      continue;
    }
    *out++ = static_cast<uint8_t>(st->lanes[st->pos / 8] >> (8 * (st->pos % 8)));
    out_len--;
    st->pos++;
  }
}

void KeccakWipe(KeccakState *st) { SecureZero(st, sizeof(*st)); }

namespace {

void Sponge(size_t rate, uint8_t suffix, uint8_t *out, size_t out_len, const uint8_t *in, size_t in_len) {
  KeccakState st;
  KeccakInit(&st, rate, suffix);
  KeccakAbsorb(&st, in, in_len);
  KeccakSqueeze(&st, out, out_len);
  KeccakWipe(&st);
}

}  // namespace

void Shake128(uint8_t *out, size_t out_len, const uint8_t *in, size_t in_len) {
  Sponge(kShake128Rate, 0x1F, out, out_len, in, in_len);
}
void Shake256(uint8_t *out, size_t out_len, const uint8_t *in, size_t in_len) {
  Sponge(kShake256Rate, 0x1F, out, out_len, in, in_len);
}
void Sha3_256(uint8_t out[32], const uint8_t *in, size_t in_len) { Sponge(kSha3_256Rate, 0x06, out, 32, in, in_len); }
void Sha3_512(uint8_t out[64], const uint8_t *in, size_t in_len) { Sponge(kSha3_512Rate, 0x06, out, 64, in, in_len); }

}  // namespace zyn::pq
