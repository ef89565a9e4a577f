// The four-way Keccak permutation in AVX2 registers.
#include <immintrin.h>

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

void KeccakX4PermuteAvx2(uint64_t lanes[100]) { KeccakRounds<Avx2Lanes>(reinterpret_cast<__m256i *>(lanes)); }

void KeccakX4PermuteAvx2WithOne(uint64_t lanes[100], uint64_t one[25]) { KeccakRoundsWithOne<Avx2Lanes>(lanes, one); }

// The same with and-not and three-operand rotations for the fifth state.
__attribute__((target("bmi,bmi2"))) void KeccakX4PermuteAvx2WithOneBmi(uint64_t lanes[100], uint64_t one[25]) {
  KeccakRoundsWithOne<Avx2Lanes>(lanes, one);
}

}  // namespace zyn::pq

#pragma GCC pop_options
