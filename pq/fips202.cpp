#include "fips202.h"

#include <algorithm>
#include <cstring>

#include "keccak_rounds.h"
#include "pq_cpu.h"
#include "secure.h"

namespace zyn::pq {
namespace {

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

// The lane operations of the rounds on plain 64-bit words: one state. Each
// is always inlined, so that the rounds compile to the same instructions as
// when written out by hand.
struct ScalarLanes {
  using V = uint64_t;
  __attribute__((always_inline)) static V RoundConstant(int i) { return kRoundConstants[i]; }
  __attribute__((always_inline)) static V Xor(V a, V b) { return a ^ b; }
  __attribute__((always_inline)) static V Xor5(V a, V b, V c, V d, V e) { return a ^ b ^ c ^ d ^ e; }
  __attribute__((always_inline)) static V Chi(V a, V b, V c) { return a ^ (~b & c); }
  template <int n>
  __attribute__((always_inline)) static V Rol(V x) {
    if constexpr (n == 0) {
      return x;
    } else {
      return (x << n) | (x >> (64 - n));
    }
  }
};

// Always inlined, so that each caller below compiles the rounds for its own
// instruction set.
__attribute__((always_inline)) inline void Permute(uint64_t state[25]) { KeccakRounds<ScalarLanes>(state); }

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
