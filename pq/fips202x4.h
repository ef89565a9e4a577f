// Four Keccak-f[1600] sponges side by side, for sampling four polynomials
// at once: in AVX2 (or AVX-512) registers on those paths, two by two in
// 128-bit vectors on the portable path.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fips202.h"

namespace zyn::pq {

// Lane i of sponge j is lanes[4 * i + j].
struct alignas(32) KeccakX4State {
  uint64_t lanes[100];
  unsigned pairs = 2;  // the pairs of sponges the portable path permutes
};

// Absorbs four inputs of the same length, pads them and leaves the state
// ready to squeeze. Only the output of sponges 0 .. used - 1 is read
// afterwards: the portable path then leaves sponges 2 and 3 alone if it can.
void KeccakX4AbsorbOnce(KeccakX4State *st, size_t rate, uint8_t suffix, const uint8_t *const in[4], size_t in_len,
                        unsigned used = 4);

// A single sponge that absorbs whole blocks of a long input while a
// four-way sponge squeezes: each four-way permutation takes one block of it
// along, computed side by side where the processor can overlap the two.
// The sponge sits at a block boundary while it rides; afterwards in and
// len name what is left, for KeccakAbsorb. len may grow while it rides.
struct KeccakRider {
  KeccakState *st;
  const uint8_t *in;
  size_t len;
};

// Squeezes nblocks whole blocks from each sponge; a rider, if given, takes
// whole blocks along.
void KeccakX4SqueezeBlocks(uint8_t *const out[4], size_t nblocks, KeccakX4State *st, size_t rate,
                           KeccakRider *rider = nullptr);

// Stores lanes 0 .. nlanes - 1 of sponge j at out[j] + offset, on the AVX2
// paths (little-endian, as x86 is).
void KeccakX4StoreLanesAvx2(uint8_t *const out[4], size_t offset, const uint64_t lanes[100], size_t nlanes);

// The permutation of the four states in lanes on the AVX2 path
// (fips202x4_avx2.cpp) and on the AVX-512 path (fips202x4_avx512.cpp): call
// only when PqUseAvx2(), respectively PqUseAvx512(), is true.
void KeccakX4PermuteAvx2(uint64_t lanes[100]);
void KeccakX4PermuteAvx512(uint64_t lanes[100]);
// The same, with a fifth, single state permuted in general registers
// alongside.
void KeccakX4PermuteAvx2WithOne(uint64_t lanes[100], uint64_t one[25]);
// KeccakX4PermuteAvx2WithOne where PqUseBmi() is true.
void KeccakX4PermuteAvx2WithOneBmi(uint64_t lanes[100], uint64_t one[25]);
void KeccakX4PermuteAvx512WithOne(uint64_t lanes[100], uint64_t one[25]);

}  // namespace zyn::pq
