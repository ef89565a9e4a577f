// Small helpers shared by the Kyber and Dilithium code: bit packing,
// constant-time selection, self-wiping work areas.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "pq_cpu.h"
#include "secure.h"

namespace zyn::pq {

// RandomBytesFn fills buf with len random bytes and returns 0. The algorithms
// take their randomness through it, so tests can inject a deterministic one.
using RandomBytesFn = int (*)(unsigned char *buf, int len);

// PackBits writes n values of d bits each as one little-endian bit stream
// (value 0 in the lowest bits of byte 0). n must be a multiple of 8; each
// group of eight values fills d bytes, and with d fixed the loop unrolls
// into straight shifts.
// base^exp mod mod, for building transform tables at compile time.
constexpr int64_t PowMod(int64_t base, int64_t exp, int64_t mod) {
  int64_t r = 1;
  base %= mod;
  while (exp > 0) {
    if (exp & 1) r = r * base % mod;
    base = base * base % mod;
    exp >>= 1;
  }
  return r;
}

// v mod q as the representative in (-q/2, q/2], for transform tables.
template <typename T>
constexpr T CentreMod(int64_t v, int64_t q) {
  v %= q;
  if (v < 0) v += q;
  if (v > q / 2) v -= q;
  return static_cast<T>(v);
}

// q^-1 modulo 2^(bits of T) for an odd q, by Newton iteration.
template <typename T>
constexpr T InverseModWord(uint64_t q) {
  constexpr uint64_t kMask = (uint64_t{1} << (8 * sizeof(T))) - 1;
  uint64_t x = q;
  for (int i = 0; i < 5; i++) x = (x * (2 - q * x)) & kMask;
  return static_cast<T>(x);
}

// The 8 bits of i in reverse order: the transforms' point order.
constexpr unsigned Brv8(unsigned i) {
  unsigned r = 0;
  for (int b = 0; b < 8; b++) r |= ((i >> b) & 1) << (7 - b);
  return r;
}

// zeta q^-1 modulo the word size of T: with it, a Montgomery product by the
// constant zeta needs no multiplication of the product by q^-1.
template <typename T>
constexpr T TimesQinv(T zeta, T qinv) {
  constexpr uint64_t kMask = (uint64_t{1} << (8 * sizeof(T))) - 1;
  return static_cast<T>((static_cast<uint64_t>(zeta) * static_cast<uint64_t>(qinv)) & kMask);
}

// The twiddle factors of a negacyclic transform of 256 points modulo q with
// the primitive 512th root of unity root, in Montgomery form (R = 2 to the
// bits of T): root^brv8(k) R and root^-brv8(k) R, centred, and their
// products by q^-1 modulo R.
template <typename T>
struct NttTables {
  T zetas[256];
  T zetas_inv[256];
  T zetas_qinv[256];
  T zetas_inv_qinv[256];
};

template <typename T>
constexpr NttTables<T> MakeNttTables(int64_t q, int64_t root) {
  NttTables<T> t{};
  const int64_t mont = (int64_t{1} << (8 * sizeof(T))) % q;
  const int64_t root_inv = PowMod(root, q - 2, q);
  const T qinv = InverseModWord<T>(static_cast<uint64_t>(q));
  for (unsigned k = 0; k < 256; k++) {
    t.zetas[k] = CentreMod<T>(PowMod(root, Brv8(k), q) * mont, q);
    t.zetas_inv[k] = CentreMod<T>(PowMod(root_inv, Brv8(k), q) * mont, q);
    t.zetas_qinv[k] = TimesQinv<T>(t.zetas[k], qinv);
    t.zetas_inv_qinv[k] = TimesQinv<T>(t.zetas_inv[k], qinv);
  }
  return t;
}

// R^2 / 256 modulo q, centred: the inverse transform's last step removes the
// R^-1 of the products and the factor 256.
template <typename T>
constexpr T InvNttScale(int64_t q) {
  const int64_t mont = (int64_t{1} << (8 * sizeof(T))) % q;
  return CentreMod<T>(mont * mont % q * PowMod(256, q - 2, q), q);
}

// The three innermost transform layers work within groups of eight
// coefficients. The portable transforms turn eight groups at a time into
// eight rows of eight, row r holding coefficient r of each group, so that
// every butterfly runs across the groups, eight lanes wide, each lane with
// its group's twiddle factor.
struct InnerButterfly {
  uint8_t lo, hi, step;
};
// Layer 4 (step 0, rows r and r + 4), layer 2 (steps 1, 2), layer 1 (steps
// 3 to 6), in the order of the forward transform.
inline constexpr InnerButterfly kInnerButterflies[12] = {{0, 4, 0}, {1, 5, 0}, {2, 6, 0}, {3, 7, 0},
                                                         {0, 2, 1}, {1, 3, 1}, {4, 6, 2}, {5, 7, 2},
                                                         {0, 1, 3}, {2, 3, 4}, {4, 5, 5}, {6, 7, 6}};

// Calls f(b, s, i, k) for every block b of eight groups, inner step s and
// group 8b + i, k being the index into the twiddle tables of that step for
// that group.
template <typename F>
constexpr void ForEachInnerTwiddle(F f) {
  for (unsigned b = 0; b < 4; b++) {
    for (unsigned i = 0; i < 8; i++) {
      const unsigned g = 8 * b + i;
      const unsigned k[7] = {32 + g, 64 + 2 * g, 65 + 2 * g, 128 + 4 * g, 129 + 4 * g, 130 + 4 * g, 131 + 4 * g};
      for (unsigned s = 0; s < 7; s++) f(b, s, i, k[s]);
    }
  }
}

// Generic 128-bit vectors for the portable transforms: the compiler's
// vector extension, SSE2 registers on x86-64, plain words elsewhere.
using U32x4 = uint32_t __attribute__((vector_size(16)));
using I32x4 = int32_t __attribute__((vector_size(16)));
using U64x2 = uint64_t __attribute__((vector_size(16)));
using I16x8 = int16_t __attribute__((vector_size(16)));
using U16x8 = uint16_t __attribute__((vector_size(16)));

template <typename V, typename T>
inline V LoadVector(const T *p) {
  V v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

template <typename V, typename T>
inline void StoreVector(T *p, V v) {
  std::memcpy(p, &v, sizeof(v));
}

// The 64-bit products of the low halves of the 64-bit lanes, and the high
// halves of the 32-bit products of 16-bit lanes: one instruction each on
// x86, which the compiler does not find by itself.
inline U64x2 MulLow32(U64x2 a, U64x2 b) {
#ifdef __SSE2__
  return reinterpret_cast<U64x2>(_mm_mul_epu32(reinterpret_cast<__m128i>(a), reinterpret_cast<__m128i>(b)));
#else
  const U64x2 low = {0xFFFFFFFFu, 0xFFFFFFFFu};
  return (a & low) * (b & low);
#endif
}

// The low halves of those products, wrapping as the unsigned lanes do.
inline I16x8 MulLo16(I16x8 a, I16x8 b) {
  return reinterpret_cast<I16x8>(reinterpret_cast<U16x8>(a) * reinterpret_cast<U16x8>(b));
}

inline I16x8 MulHi16(I16x8 a, I16x8 b) {
#ifdef __SSE2__
  return reinterpret_cast<I16x8>(_mm_mulhi_epi16(reinterpret_cast<__m128i>(a), reinterpret_cast<__m128i>(b)));
#else
  using I32x8 = int32_t __attribute__((vector_size(32)));
  return __builtin_convertvector((__builtin_convertvector(a, I32x8) * __builtin_convertvector(b, I32x8)) >> 16, I16x8);
#endif
}

template <unsigned d, typename T>
inline void PackBits(uint8_t *out, const T *values, size_t n) {
  constexpr uint64_t kMask = (1ULL << d) - 1;
  for (size_t i = 0; i < n; i += 8) {
    uint64_t acc = 0;
    unsigned bits = 0;
#pragma GCC unroll 8
    for (int j = 0; j < 8; j++) {
      acc |= (static_cast<uint64_t>(values[i + j]) & kMask) << bits;
      bits += d;
      while (bits >= 8) {
        *out++ = static_cast<uint8_t>(acc);
        acc >>= 8;
        bits -= 8;
      }
    }
  }
}

// UnpackBits reads n values of d bits each from a little-endian bit stream.
template <unsigned d, typename T>
inline void UnpackBits(T *values, const uint8_t *in, size_t n) {
  constexpr uint64_t kMask = (1ULL << d) - 1;
  for (size_t i = 0; i < n; i += 8) {
    uint64_t acc = 0;
    unsigned bits = 0;
#pragma GCC unroll 8
    for (int j = 0; j < 8; j++) {
      while (bits < d) {
        acc |= static_cast<uint64_t>(*in++) << bits;
        bits += 8;
      }
      values[i + j] = static_cast<T>(acc & kMask);
      acc >>= d;
      bits -= d;
    }
  }
}

// CtSelect copies src over dst when take is 1 and leaves dst when it is 0.
inline void CtSelect(uint8_t *dst, const uint8_t *src, size_t len, uint8_t take) {
  const uint8_t mask = static_cast<uint8_t>(ValueBarrier(0 - static_cast<uint64_t>(take)));
  for (size_t i = 0; i < len; i++) dst[i] ^= mask & (dst[i] ^ src[i]);
}

// InBatchesOfFour calls four(idx) with groups of four indices below n while
// at least two of them remain (a short group repeats its last index), then
// one(i) for the index left. A four-way sponge with a lane or two to spare
// still costs less than two single ones: on the vector paths, and on the
// portable one, which runs the four lanes as two pairs and leaves an unused
// pair alone.
template <typename Four, typename One>
inline void InBatchesOfFour(unsigned n, Four four, One one) {
  unsigned i = 0;
  for (; i + 2 <= n; i += 4) {
    unsigned idx[4];
    for (unsigned j = 0; j < 4; j++) idx[j] = i + j < n ? i + j : n - 1;
    four(idx);
  }
  for (; i < n; i++) one(i);
}

// SlotRepeats tells whether slot j of a four-way sampler names the same
// polynomial as an earlier slot, whose sampling already fills it.
template <typename T>
inline bool SlotRepeats(T *const a[4], int j) {
  for (int i = 0; i < j; i++) {
    if (a[i] == a[j]) return true;
  }
  return false;
}

// The slots up to the last one that does not repeat an earlier one.
template <typename T>
inline unsigned SlotsInUse(T *const a[4]) {
  unsigned used = 0;
  for (int j = 0; j < 4; j++) {
    if (!SlotRepeats(a, j)) used = static_cast<unsigned>(j) + 1;
  }
  return used;
}

// WorkArea<T> is a heap object that is wiped before it is freed. Allocation
// failure leaves get() null.
template <typename T>
class WorkArea {
 public:
  WorkArea() : p_(new (std::nothrow) T) {}
  WorkArea(const WorkArea &) = delete;
  WorkArea &operator=(const WorkArea &) = delete;
  ~WorkArea() {
    if (p_ != nullptr) {
      SecureZero(p_, sizeof(T));
      delete p_;
    }
  }
  T *get() { return p_; }
  T *operator->() { return p_; }

 private:
  T *p_;
};

// StackWipe clears an object on the stack when it goes out of scope.
template <typename T>
struct StackWipe {
  T value;
  StackWipe() = default;
  StackWipe(const StackWipe &) = delete;
  StackWipe &operator=(const StackWipe &) = delete;
  ~StackWipe() { SecureZero(&value, sizeof(T)); }
};

}  // namespace zyn::pq
