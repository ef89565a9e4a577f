#include "fips202.h"

#include <utility>

#include "secure.h"

namespace zyn::pq {
namespace {

constexpr uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808AULL, 0x8000000080008000ULL,
    0x000000000000808BULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008AULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000AULL,
    0x000000008000808BULL, 0x800000000000008BULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800AULL, 0x800000008000000AULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL};

// Rotation offsets of the rho step, indexed by x + 5y (FIPS 202, 3.2.2).
constexpr int kRho[25] = {0,  1,  62, 28, 27, 36, 44, 6,  55, 20, 3,  10, 43,
                          25, 39, 41, 45, 15, 21, 8,  18, 2,  61, 56, 14};

template <int n>
inline uint64_t Rol(uint64_t x) {
  if constexpr (n == 0) {
    return x;
  } else {
    return (x << n) | (x >> (64 - n));
  }
}

inline uint64_t Load64(const uint8_t *p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = (v << 8) | p[i];
  return v;
}

inline void Store64(uint8_t *p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// One lane of rho and pi: B[y, 2x + 3y] = rot(A[x, y] ^ D[x], r[x, y]).
template <int i>
inline void RhoPiLane(const uint64_t *a, const uint64_t *d, uint64_t *b) {
  constexpr int x = i % 5;
  constexpr int y = i / 5;
  b[y + 5 * ((2 * x + 3 * y) % 5)] = Rol<kRho[i]>(a[i] ^ d[x]);
}

template <int... i>
inline void RhoPi(const uint64_t *a, const uint64_t *d, uint64_t *b, std::integer_sequence<int, i...>) {
  (RhoPiLane<i>(a, d, b), ...);
}

}  // namespace

void KeccakF1600(uint64_t state[25]) {
  uint64_t a[25];
  for (int i = 0; i < 25; i++) a[i] = state[i];
  for (int round = 0; round < 24; round++) {
    uint64_t c[5], d[5], b[25];
#pragma GCC unroll 5
    for (int x = 0; x < 5; x++) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
#pragma GCC unroll 5
    for (int x = 0; x < 5; x++) d[x] = c[(x + 4) % 5] ^ Rol<1>(c[(x + 1) % 5]);
    RhoPi(a, d, b, std::make_integer_sequence<int, 25>{});
#pragma GCC unroll 25
    for (int i = 0; i < 25; i++) {
      const int x = i % 5;
      const int row = i - x;
      a[i] = b[i] ^ (~b[row + (x + 1) % 5] & b[row + (x + 2) % 5]);
    }
    a[0] ^= kRoundConstants[round];
  }
  for (int i = 0; i < 25; i++) state[i] = a[i];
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
    if (st->pos == 0 && out_len >= st->rate) {
      for (size_t i = 0; i < st->rate / 8; i++) Store64(out + 8 * i, st->lanes[i]);
      out += st->rate;
      out_len -= st->rate;
      st->pos = st->rate;
      continue;
    }
    for (; out_len > 0 && st->pos < st->rate; out_len--, st->pos++) {
      *out++ = static_cast<uint8_t>(st->lanes[st->pos / 8] >> (8 * (st->pos % 8)));
    }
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
