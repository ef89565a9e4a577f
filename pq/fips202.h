// FIPS 202 Keccak-f[1600] with the SHA3-256, SHA3-512, SHAKE128 and SHAKE256
// sponges. Lanes are loaded and stored little-endian on every platform.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zyn::pq {

// The round constants of Keccak-f[1600] (FIPS 202, 3.2.5).
inline constexpr uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808AULL, 0x8000000080008000ULL, 0x000000000000808BULL,
    0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL, 0x000000000000008AULL, 0x0000000000000088ULL,
    0x0000000080008009ULL, 0x000000008000000AULL, 0x000000008000808BULL, 0x800000000000008BULL, 0x8000000000008089ULL,
    0x8000000000008003ULL, 0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800AULL, 0x800000008000000AULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL};

constexpr size_t kShake128Rate = 168;
constexpr size_t kShake256Rate = 136;
constexpr size_t kSha3_256Rate = 136;
constexpr size_t kSha3_512Rate = 72;

// KeccakF1600 applies the 24-round permutation to the 25-lane state.
void KeccakF1600(uint64_t state[25]);

// KeccakState is an incremental sponge: absorb any number of times, then
// squeeze any number of times (the first squeeze pads and switches over).
struct KeccakState {
  uint64_t lanes[25];
  size_t rate;     // bytes per block
  size_t pos;      // bytes absorbed into, or squeezed from, the current block
  uint8_t suffix;  // domain bits plus the first padding bit
  bool squeezing;
};

void KeccakInit(KeccakState *st, size_t rate, uint8_t suffix);
void KeccakAbsorb(KeccakState *st, const uint8_t *in, size_t in_len);
void KeccakSqueeze(KeccakState *st, uint8_t *out, size_t out_len);
// KeccakWipe clears the state; call it when the sponge saw secret input.
void KeccakWipe(KeccakState *st);

inline void Shake128Init(KeccakState *st) { KeccakInit(st, kShake128Rate, 0x1F); }
inline void Shake256Init(KeccakState *st) { KeccakInit(st, kShake256Rate, 0x1F); }

void Shake128(uint8_t *out, size_t out_len, const uint8_t *in, size_t in_len);
void Shake256(uint8_t *out, size_t out_len, const uint8_t *in, size_t in_len);
void Sha3_256(uint8_t out[32], const uint8_t *in, size_t in_len);
void Sha3_512(uint8_t out[64], const uint8_t *in, size_t in_len);

}  // namespace zyn::pq
