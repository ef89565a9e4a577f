#include "fips202x4.h"

#include <immintrin.h>

#include <cstring>

#include "fips202.h"
#include "pq_cpu.h"
#include "secure.h"

// Everything below is compiled for AVX2; it runs only after a CPUID check.
#pragma GCC push_options
#pragma GCC target("avx2")
#include "keccak_rounds.h"

namespace zyn::pq {
namespace {

// Lane operations of the AVX2 permutation.
struct Avx2Lanes {
  using V = __m256i;
  static V RoundConstant(int i) { return _mm256_set1_epi64x(static_cast<long long>(kRoundConstants[i])); }
  static __m256i Xor(__m256i a, __m256i b) { return _mm256_xor_si256(a, b); }
  static __m256i Xor5(__m256i a, __m256i b, __m256i c, __m256i d, __m256i e) {
    return Xor(Xor(Xor(a, b), Xor(c, d)), e);
  }
  static __m256i Chi(__m256i a, __m256i b, __m256i c) { return Xor(a, _mm256_andnot_si256(b, c)); }
  template <int n>
  static __m256i Rol(__m256i x) {
    if constexpr (n == 0) {
      return x;
    } else {
      return _mm256_or_si256(_mm256_slli_epi64(x, n), _mm256_srli_epi64(x, 64 - n));
    }
  }
};

void PermuteX4(__m256i *state) {
  if (PqUseAvx512()) return KeccakX4PermuteAvx512(reinterpret_cast<uint64_t *>(state));
  KeccakRounds<Avx2Lanes>(state);
}

inline uint64_t Load64(const uint8_t *p) {
  uint64_t v;
  std::memcpy(&v, p, 8);  // x86 is little-endian
  return v;
}

}  // namespace

void KeccakX4AbsorbOnceAvx2(KeccakX4State *st, size_t rate, uint8_t suffix, const uint8_t *const in[4], size_t in_len) {
  auto *state = reinterpret_cast<__m256i *>(st->lanes);
  for (int i = 0; i < 25; i++) state[i] = _mm256_setzero_si256();
  size_t pos = 0;
  while (in_len - pos >= rate) {
    for (size_t i = 0; i < rate / 8; i++) {
      const size_t off = pos + 8 * i;
      const __m256i v =
          _mm256_set_epi64x(static_cast<long long>(Load64(in[3] + off)), static_cast<long long>(Load64(in[2] + off)),
                            static_cast<long long>(Load64(in[1] + off)), static_cast<long long>(Load64(in[0] + off)));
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

void KeccakX4SqueezeBlocksAvx2(uint8_t *const out[4], size_t nblocks, KeccakX4State *st, size_t rate) {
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
