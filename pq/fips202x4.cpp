#include "fips202x4.h"

#include <immintrin.h>

#include <cstring>

#include "fips202.h"
#include "secure.h"

// Everything below is compiled for AVX2; it runs only after a CPUID check.
#pragma GCC push_options
#pragma GCC target("avx2")

namespace zyn::pq {
namespace {

inline __m256i Xor(__m256i a, __m256i b) { return _mm256_xor_si256(a, b); }
// ~a & b
inline __m256i AndNot(__m256i a, __m256i b) { return _mm256_andnot_si256(a, b); }

template <int n>
inline __m256i Rol(__m256i x) {
  if constexpr (n == 0) {
    return x;
  } else {
    return _mm256_or_si256(_mm256_slli_epi64(x, n), _mm256_srli_epi64(x, 64 - n));
  }
}

// The permutation of the scalar code with each lane a vector of four.
void PermuteX4(__m256i *state) {
  __m256i a00 = state[0];
  __m256i a10 = state[1];
  __m256i a20 = state[2];
  __m256i a30 = state[3];
  __m256i a40 = state[4];
  __m256i a01 = state[5];
  __m256i a11 = state[6];
  __m256i a21 = state[7];
  __m256i a31 = state[8];
  __m256i a41 = state[9];
  __m256i a02 = state[10];
  __m256i a12 = state[11];
  __m256i a22 = state[12];
  __m256i a32 = state[13];
  __m256i a42 = state[14];
  __m256i a03 = state[15];
  __m256i a13 = state[16];
  __m256i a23 = state[17];
  __m256i a33 = state[18];
  __m256i a43 = state[19];
  __m256i a04 = state[20];
  __m256i a14 = state[21];
  __m256i a24 = state[22];
  __m256i a34 = state[23];
  __m256i a44 = state[24];
  __m256i e00, e10, e20, e30, e40,
      e01, e11, e21, e31, e41,
      e02, e12, e22, e32, e42,
      e03, e13, e23, e33, e43,
      e04, e14, e24, e34, e44;
  __m256i c0, c1, c2, c3, c4, d0, d1, d2, d3, d4, b0, b1, b2, b3, b4;
  for (int round = 0; round < 24; round += 2) {
    c0 = Xor(Xor(Xor(a00, a01), Xor(a02, a03)), a04);
    c1 = Xor(Xor(Xor(a10, a11), Xor(a12, a13)), a14);
    c2 = Xor(Xor(Xor(a20, a21), Xor(a22, a23)), a24);
    c3 = Xor(Xor(Xor(a30, a31), Xor(a32, a33)), a34);
    c4 = Xor(Xor(Xor(a40, a41), Xor(a42, a43)), a44);
    d0 = Xor(c4, Rol<1>(c1));
    d1 = Xor(c0, Rol<1>(c2));
    d2 = Xor(c1, Rol<1>(c3));
    d3 = Xor(c2, Rol<1>(c4));
    d4 = Xor(c3, Rol<1>(c0));
    b0 = Rol<0>(Xor(a00, d0));
    b1 = Rol<44>(Xor(a11, d1));
    b2 = Rol<43>(Xor(a22, d2));
    b3 = Rol<21>(Xor(a33, d3));
    b4 = Rol<14>(Xor(a44, d4));
    e00 = Xor(Xor(b0, AndNot(b1, b2)), _mm256_set1_epi64x(static_cast<long long>(kRoundConstants[round])));
    e10 = Xor(b1, AndNot(b2, b3));
    e20 = Xor(b2, AndNot(b3, b4));
    e30 = Xor(b3, AndNot(b4, b0));
    e40 = Xor(b4, AndNot(b0, b1));
    b0 = Rol<28>(Xor(a30, d3));
    b1 = Rol<20>(Xor(a41, d4));
    b2 = Rol<3>(Xor(a02, d0));
    b3 = Rol<45>(Xor(a13, d1));
    b4 = Rol<61>(Xor(a24, d2));
    e01 = Xor(b0, AndNot(b1, b2));
    e11 = Xor(b1, AndNot(b2, b3));
    e21 = Xor(b2, AndNot(b3, b4));
    e31 = Xor(b3, AndNot(b4, b0));
    e41 = Xor(b4, AndNot(b0, b1));
    b0 = Rol<1>(Xor(a10, d1));
    b1 = Rol<6>(Xor(a21, d2));
    b2 = Rol<25>(Xor(a32, d3));
    b3 = Rol<8>(Xor(a43, d4));
    b4 = Rol<18>(Xor(a04, d0));
    e02 = Xor(b0, AndNot(b1, b2));
    e12 = Xor(b1, AndNot(b2, b3));
    e22 = Xor(b2, AndNot(b3, b4));
    e32 = Xor(b3, AndNot(b4, b0));
    e42 = Xor(b4, AndNot(b0, b1));
    b0 = Rol<27>(Xor(a40, d4));
    b1 = Rol<36>(Xor(a01, d0));
    b2 = Rol<10>(Xor(a12, d1));
    b3 = Rol<15>(Xor(a23, d2));
    b4 = Rol<56>(Xor(a34, d3));
    e03 = Xor(b0, AndNot(b1, b2));
    e13 = Xor(b1, AndNot(b2, b3));
    e23 = Xor(b2, AndNot(b3, b4));
    e33 = Xor(b3, AndNot(b4, b0));
    e43 = Xor(b4, AndNot(b0, b1));
    b0 = Rol<62>(Xor(a20, d2));
    b1 = Rol<55>(Xor(a31, d3));
    b2 = Rol<39>(Xor(a42, d4));
    b3 = Rol<41>(Xor(a03, d0));
    b4 = Rol<2>(Xor(a14, d1));
    e04 = Xor(b0, AndNot(b1, b2));
    e14 = Xor(b1, AndNot(b2, b3));
    e24 = Xor(b2, AndNot(b3, b4));
    e34 = Xor(b3, AndNot(b4, b0));
    e44 = Xor(b4, AndNot(b0, b1));
    c0 = Xor(Xor(Xor(e00, e01), Xor(e02, e03)), e04);
    c1 = Xor(Xor(Xor(e10, e11), Xor(e12, e13)), e14);
    c2 = Xor(Xor(Xor(e20, e21), Xor(e22, e23)), e24);
    c3 = Xor(Xor(Xor(e30, e31), Xor(e32, e33)), e34);
    c4 = Xor(Xor(Xor(e40, e41), Xor(e42, e43)), e44);
    d0 = Xor(c4, Rol<1>(c1));
    d1 = Xor(c0, Rol<1>(c2));
    d2 = Xor(c1, Rol<1>(c3));
    d3 = Xor(c2, Rol<1>(c4));
    d4 = Xor(c3, Rol<1>(c0));
    b0 = Rol<0>(Xor(e00, d0));
    b1 = Rol<44>(Xor(e11, d1));
    b2 = Rol<43>(Xor(e22, d2));
    b3 = Rol<21>(Xor(e33, d3));
    b4 = Rol<14>(Xor(e44, d4));
    a00 = Xor(Xor(b0, AndNot(b1, b2)), _mm256_set1_epi64x(static_cast<long long>(kRoundConstants[round + 1])));
    a10 = Xor(b1, AndNot(b2, b3));
    a20 = Xor(b2, AndNot(b3, b4));
    a30 = Xor(b3, AndNot(b4, b0));
    a40 = Xor(b4, AndNot(b0, b1));
    b0 = Rol<28>(Xor(e30, d3));
    b1 = Rol<20>(Xor(e41, d4));
    b2 = Rol<3>(Xor(e02, d0));
    b3 = Rol<45>(Xor(e13, d1));
    b4 = Rol<61>(Xor(e24, d2));
    a01 = Xor(b0, AndNot(b1, b2));
    a11 = Xor(b1, AndNot(b2, b3));
    a21 = Xor(b2, AndNot(b3, b4));
    a31 = Xor(b3, AndNot(b4, b0));
    a41 = Xor(b4, AndNot(b0, b1));
    b0 = Rol<1>(Xor(e10, d1));
    b1 = Rol<6>(Xor(e21, d2));
    b2 = Rol<25>(Xor(e32, d3));
    b3 = Rol<8>(Xor(e43, d4));
    b4 = Rol<18>(Xor(e04, d0));
    a02 = Xor(b0, AndNot(b1, b2));
    a12 = Xor(b1, AndNot(b2, b3));
    a22 = Xor(b2, AndNot(b3, b4));
    a32 = Xor(b3, AndNot(b4, b0));
    a42 = Xor(b4, AndNot(b0, b1));
    b0 = Rol<27>(Xor(e40, d4));
    b1 = Rol<36>(Xor(e01, d0));
    b2 = Rol<10>(Xor(e12, d1));
    b3 = Rol<15>(Xor(e23, d2));
    b4 = Rol<56>(Xor(e34, d3));
    a03 = Xor(b0, AndNot(b1, b2));
    a13 = Xor(b1, AndNot(b2, b3));
    a23 = Xor(b2, AndNot(b3, b4));
    a33 = Xor(b3, AndNot(b4, b0));
    a43 = Xor(b4, AndNot(b0, b1));
    b0 = Rol<62>(Xor(e20, d2));
    b1 = Rol<55>(Xor(e31, d3));
    b2 = Rol<39>(Xor(e42, d4));
    b3 = Rol<41>(Xor(e03, d0));
    b4 = Rol<2>(Xor(e14, d1));
    a04 = Xor(b0, AndNot(b1, b2));
    a14 = Xor(b1, AndNot(b2, b3));
    a24 = Xor(b2, AndNot(b3, b4));
    a34 = Xor(b3, AndNot(b4, b0));
    a44 = Xor(b4, AndNot(b0, b1));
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

inline uint64_t Load64(const uint8_t *p) {
  uint64_t v;
  std::memcpy(&v, p, 8);  // x86 is little-endian
  return v;
}

}  // namespace

void KeccakX4AbsorbOnce(KeccakX4State *st, size_t rate, uint8_t suffix, const uint8_t *const in[4], size_t in_len) {
  auto *state = reinterpret_cast<__m256i *>(st->lanes);
  for (int i = 0; i < 25; i++) state[i] = _mm256_setzero_si256();
  size_t pos = 0;
  while (in_len - pos >= rate) {
    for (size_t i = 0; i < rate / 8; i++) {
      const size_t off = pos + 8 * i;
      const __m256i v = _mm256_set_epi64x(static_cast<long long>(Load64(in[3] + off)),
                                          static_cast<long long>(Load64(in[2] + off)),
                                          static_cast<long long>(Load64(in[1] + off)),
                                          static_cast<long long>(Load64(in[0] + off)));
      state[i] = _mm256_xor_si256(state[i], v);
    }
    PermuteX4(state);
    pos += rate;
  }
  // The last partial block, its padding and the final bit, one sponge at a time.
  const size_t tail = in_len - pos;
  for (int j = 0; j < 4; j++) {
    uint8_t block[200] = {};
    if (tail != 0) std::memcpy(block, in[j] + pos, tail);
    block[tail] ^= suffix;
    block[rate - 1] ^= 0x80;
    for (size_t i = 0; i < rate / 8; i++) st->lanes[4 * i + j] ^= Load64(block + 8 * i);
    SecureZero(block, sizeof(block));  // the inputs may be secret seeds
  }
}

void KeccakX4SqueezeBlocks(uint8_t *const out[4], size_t nblocks, KeccakX4State *st, size_t rate) {
  auto *state = reinterpret_cast<__m256i *>(st->lanes);
  for (size_t b = 0; b < nblocks; b++) {
    PermuteX4(state);
    for (size_t i = 0; i < rate / 8; i++) {
      for (int j = 0; j < 4; j++) std::memcpy(out[j] + b * rate + 8 * i, &st->lanes[4 * i + j], 8);
    }
  }
}

}  // namespace zyn::pq

#pragma GCC pop_options
