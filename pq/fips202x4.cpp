#include "fips202x4.h"

#include <cstring>

#include "fips202.h"
#include "keccak_rounds.h"
#include "pq_cpu.h"
#include "secure.h"

namespace zyn::pq {
namespace {

using Pair = uint64_t __attribute__((vector_size(16)));

struct PairLanes {
  using V = Pair;
  static V RoundConstant(int i) { return V{kRoundConstants[i], kRoundConstants[i]}; }
  static V Xor(V a, V b) { return a ^ b; }
  static V Xor5(V a, V b, V c, V d, V e) { return a ^ b ^ c ^ d ^ e; }
  static V Chi(V a, V b, V c) { return a ^ (~b & c); }
  template <int n>
  static V Rol(V x) {
    if constexpr (n == 0) {
      return x;
    } else {
      return (x << n) | (x >> (64 - n));
    }
  }
};

// The portable permutation: the states two by two in 128-bit vectors (the
// compiler's generic vectors, plain pairs of words where the processor has
// no such registers), here sponges first and first + 1.
void PermutePair(KeccakX4State *st, int first) {
  Pair state[25];
  for (int i = 0; i < 25; i++) state[i] = Pair{st->lanes[4 * i + first], st->lanes[4 * i + first + 1]};
  KeccakRounds<PairLanes>(state);
  for (int i = 0; i < 25; i++) {
    st->lanes[4 * i + first] = state[i][0];
    st->lanes[4 * i + first + 1] = state[i][1];
  }
  SecureZero(state, sizeof(state));
}

void PermutePairs(KeccakX4State *st) {
  PermutePair(st, 0);
  if (st->pairs == 2) PermutePair(st, 2);
}

// The same with a fifth state in general registers beside the first pair.
void PermutePairsWithOne(KeccakX4State *st, uint64_t one[25]) {
  using W = WithOneLane<PairLanes>;
  W::V state[25];
  for (int i = 0; i < 25; i++) state[i] = {Pair{st->lanes[4 * i], st->lanes[4 * i + 1]}, one[i]};
  KeccakRounds<W>(state);
  for (int i = 0; i < 25; i++) {
    st->lanes[4 * i] = state[i].v[0];
    st->lanes[4 * i + 1] = state[i].v[1];
    one[i] = state[i].s;
  }
  SecureZero(state, sizeof(state));
  if (st->pairs == 2) PermutePair(st, 2);
}

inline uint64_t Load64(const uint8_t *p) {
  uint64_t v = 0;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  std::memcpy(&v, p, 8);
#else
  for (int i = 7; i >= 0; i--) v = (v << 8) | p[i];
#endif
  return v;
}

inline void Store64(uint8_t *p, uint64_t v) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  std::memcpy(p, &v, 8);
#else
  for (int i = 0; i < 8; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
#endif
}

void PermuteFour(KeccakX4State *st) {
  if (PqUseAvx512()) return KeccakX4PermuteAvx512(st->lanes);
  if (PqUseAvx2()) return KeccakX4PermuteAvx2(st->lanes);
  PermutePairs(st);
}

// PermuteFour, and when the rider has a whole block waiting, that block
// absorbed into it alongside.
void PermuteFourWithRider(KeccakX4State *st, KeccakRider *rider) {
  if (rider == nullptr || rider->len < rider->st->rate) return PermuteFour(st);
  uint64_t *one = rider->st->lanes;
  for (size_t i = 0; i < rider->st->rate / 8; i++) one[i] ^= Load64(rider->in + 8 * i);
  rider->in += rider->st->rate;
  rider->len -= rider->st->rate;
  if (PqUseAvx512()) return KeccakX4PermuteAvx512WithOne(st->lanes, one);
  if (PqUseBmi()) return KeccakX4PermuteAvx2WithOneBmi(st->lanes, one);
  if (PqUseAvx2()) return KeccakX4PermuteAvx2WithOne(st->lanes, one);
  PermutePairsWithOne(st, one);
}

}  // namespace

void KeccakX4AbsorbOnce(KeccakX4State *st, size_t rate, uint8_t suffix, const uint8_t *const in[4], size_t in_len,
                        unsigned used) {
  std::memset(st->lanes, 0, sizeof(st->lanes));
  st->pairs = used > 2 ? 2 : 1;
  size_t pos = 0;
  for (; in_len - pos >= rate; pos += rate) {
    for (size_t i = 0; i < rate / 8; i++) {
      for (int j = 0; j < 4; j++) st->lanes[4 * i + j] ^= Load64(in[j] + pos + 8 * i);
    }
    PermuteFour(st);
  }
  // The last partial block: its whole lanes, then the lane with its last
  // bytes and the padding's first bit, then the final bit.
  const size_t whole = (in_len - pos) / 8;
  const size_t rest = (in_len - pos) % 8;
  for (int j = 0; j < 4; j++) {
    const uint8_t *tail = in[j] + pos;
    for (size_t i = 0; i < whole; i++) st->lanes[4 * i + j] ^= Load64(tail + 8 * i);
    uint64_t last = static_cast<uint64_t>(suffix) << (8 * rest);
    for (size_t b = 0; b < rest; b++) last |= static_cast<uint64_t>(tail[8 * whole + b]) << (8 * b);
    st->lanes[4 * whole + j] ^= last;
    st->lanes[4 * (rate / 8 - 1) + j] ^= uint64_t{1} << 63;
  }
}

void KeccakX4SqueezeBlocks(uint8_t *const out[4], size_t nblocks, KeccakX4State *st, size_t rate, KeccakRider *rider) {
  for (size_t b = 0; b < nblocks; b++) {
    PermuteFourWithRider(st, rider);
    if (PqUseAvx2()) {
      KeccakX4StoreLanesAvx2(out, b * rate, st->lanes, rate / 8);
      continue;
    }
    for (size_t i = 0; i < rate / 8; i++) {
      for (int j = 0; j < 4; j++) Store64(out[j] + b * rate + 8 * i, st->lanes[4 * i + j]);
    }
  }
}

}  // namespace zyn::pq
