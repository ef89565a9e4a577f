// Four Keccak-f[1600] sponges side by side in AVX2 registers, for sampling
// four polynomials at once. Call only when PqUseAvx2() is true.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zyn::pq {

// Lane i of sponge j is lanes[4 * i + j].
struct alignas(32) KeccakX4State {
  uint64_t lanes[100];
};

// Absorbs four inputs of the same length, pads them and leaves the state
// ready to squeeze.
void KeccakX4AbsorbOnce(KeccakX4State *st, size_t rate, uint8_t suffix, const uint8_t *const in[4], size_t in_len);
// Squeezes nblocks whole blocks from each sponge.
void KeccakX4SqueezeBlocks(uint8_t *const out[4], size_t nblocks, KeccakX4State *st, size_t rate);

}  // namespace zyn::pq
