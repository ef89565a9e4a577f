// The four-way Keccak permutation in AVX2 registers.
#include <immintrin.h>

#include <cstring>

#include "fips202x4.h"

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
  // Rotations by whole bytes are one byte shuffle.
  template <int n>
  static __m256i Rol(__m256i x) {
    if constexpr (n == 0) {
      return x;
    } else if constexpr (n == 8) {
      return _mm256_shuffle_epi8(x, _mm256_setr_epi8(7, 0, 1, 2, 3, 4, 5, 6, 15, 8, 9, 10, 11, 12, 13, 14, 7, 0, 1, 2,
                                                     3, 4, 5, 6, 15, 8, 9, 10, 11, 12, 13, 14));
    } else if constexpr (n == 56) {
      return _mm256_shuffle_epi8(x, _mm256_setr_epi8(1, 2, 3, 4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8, 1, 2, 3, 4,
                                                     5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8));
    } else {
      return _mm256_or_si256(_mm256_slli_epi64(x, n), _mm256_srli_epi64(x, 64 - n));
    }
  }
};

}  // namespace

void KeccakX4StoreLanesAvx2(uint8_t *const out[4], size_t offset, const uint64_t lanes[100], size_t nlanes) {
  size_t i = 0;
  // Lanes i .. i + 3 of the four states, transposed into 32 bytes of each output.
  for (; i + 4 <= nlanes; i += 4) {
    const __m256i *v = reinterpret_cast<const __m256i *>(lanes) + i;
    const __m256i a = _mm256_load_si256(v), b = _mm256_load_si256(v + 1);
    const __m256i c = _mm256_load_si256(v + 2), d = _mm256_load_si256(v + 3);
    const __m256i ab_lo = _mm256_unpacklo_epi64(a, b), ab_hi = _mm256_unpackhi_epi64(a, b);
    const __m256i cd_lo = _mm256_unpacklo_epi64(c, d), cd_hi = _mm256_unpackhi_epi64(c, d);
    const size_t at = offset + 8 * i;
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out[0] + at), _mm256_permute2x128_si256(ab_lo, cd_lo, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out[1] + at), _mm256_permute2x128_si256(ab_hi, cd_hi, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out[2] + at), _mm256_permute2x128_si256(ab_lo, cd_lo, 0x31));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out[3] + at), _mm256_permute2x128_si256(ab_hi, cd_hi, 0x31));
  }
  for (; i < nlanes; i++) {
    for (int j = 0; j < 4; j++) std::memcpy(out[j] + offset + 8 * i, &lanes[4 * i + j], 8);
  }
}

void KeccakX4PermuteAvx2(uint64_t lanes[100]) { KeccakRounds<Avx2Lanes>(reinterpret_cast<__m256i *>(lanes)); }

void KeccakX4PermuteAvx2WithOne(uint64_t lanes[100], uint64_t one[25]) { KeccakRoundsWithOne<Avx2Lanes>(lanes, one); }

// The same with and-not and three-operand rotations for the fifth state.
__attribute__((target("bmi,bmi2"))) void KeccakX4PermuteAvx2WithOneBmi(uint64_t lanes[100], uint64_t one[25]) {
  KeccakRoundsWithOne<Avx2Lanes>(lanes, one);
}

}  // namespace zyn::pq

#pragma GCC pop_options
