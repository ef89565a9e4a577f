// The four-way Keccak permutation with AVX-512VL: three-input logic for the
// column sums and chi, one-instruction rotations.
#include <immintrin.h>

// Everything below is compiled for AVX-512; it runs only after a CPUID check.
#pragma GCC push_options
#pragma GCC target("avx2,avx512f,avx512vl,bmi,bmi2")
#include "fips202x4.h"
#include "keccak_rounds.h"

namespace zyn::pq {
namespace {

struct Avx512Lanes {
  using V = __m256i;
  static V RoundConstant(int i) { return _mm256_set1_epi64x(static_cast<long long>(kRoundConstants[i])); }
  static __m256i Xor(__m256i a, __m256i b) { return _mm256_xor_si256(a, b); }
  // Truth tables over (a, b, c) = (0xF0, 0xCC, 0xAA): a ^ b ^ c and a ^ (~b & c).
  static __m256i Xor5(__m256i a, __m256i b, __m256i c, __m256i d, __m256i e) {
    return _mm256_ternarylogic_epi64(_mm256_ternarylogic_epi64(a, b, c, 0x96), d, e, 0x96);
  }
  static __m256i Chi(__m256i a, __m256i b, __m256i c) { return _mm256_ternarylogic_epi64(a, b, c, 0xD2); }
  template <int n>
  static __m256i Rol(__m256i x) {
    if constexpr (n == 0) {
      return x;
    } else {
      return _mm256_rol_epi64(x, n);
    }
  }
};

}  // namespace

void KeccakX4PermuteAvx512(uint64_t lanes[100]) { KeccakRounds<Avx512Lanes>(reinterpret_cast<__m256i *>(lanes)); }

void KeccakX4PermuteAvx512WithOne(uint64_t lanes[100], uint64_t one[25]) {
  KeccakRoundsWithOne<Avx512Lanes>(lanes, one);
}

}  // namespace zyn::pq

#pragma GCC pop_options
