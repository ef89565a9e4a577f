/*
 * Builds key generation, encapsulation and decapsulation on an inner encryption of a 32-byte
 * message. Each entry point looks up the sizes for rank k and runs the inner steps on one
 * KyberWork, whose fields are reused from step to step. Encapsulation hashes the message with
 * H(pk) to get both a pre-key and the encryption coins, so decapsulation can decrypt, derive the
 * same coins, encrypt again and compare. IndcpaEncPublic has to run before IndcpaEnc, which reads
 * the t and a it leaves in the work area.
 */
#include "kyber.h"

#include <cstddef>
#include <cstring>

#include "fips202.h"
#include "kyber_poly.h"
#include "pq_cpu.h"

namespace zyn::pq {
namespace {

constexpr size_t kSymBytes = 32;
// Sizes of 256 coefficients at 11, 3 and 13 bits each: 256 * 11 / 8 = 352, 256 * 3 / 8 = 96, 256 *
// 13 / 8 = 416.
constexpr size_t kPolyCompressed11 = 352;
constexpr size_t kPolyCompressed3 = 96;
constexpr size_t kPolyBytes = 416;
constexpr unsigned kMaxRank = 4;

struct KyberParams {
  unsigned k;
  unsigned eta;
  size_t pk_bytes;
  size_t sk_bytes;
  size_t ct_bytes;
  size_t indcpa_sk_bytes;
};

constexpr KyberParams MakeParams(unsigned k) {
  // A secret key holds s, the public key, its hash and z: 416k + (352k + 32) + 32 + 32 = 768k +
  // 96. For k = 3 this gives eta 4, pk 1088, sk 2400 and ct 1152.
  return {k, 7 - k, 352 * k + 32, 768 * k + 96, 352 * k + 96, kPolyBytes * k};
}
constexpr KyberParams kParams[3] = {MakeParams(2), MakeParams(3), MakeParams(4)};

const KyberParams *ParamsFor(uint32_t k) {
  if (k < 2 || k > 4) return nullptr;
  return &kParams[k - 2];
}

using PolyVec = KyberPoly[kMaxRank];

// Working storage of one IND-CPA operation; the matrix dominates it.
struct KyberWork {
  // Has to stay the first member: KyberStackWork wipes from s to the end of the struct, so a field
  // placed before s would not be wiped.
  KyberPoly a[kMaxRank][kMaxRank];
  PolyVec s, e, t;
  KyberPoly u, v, m, e2;
};

// KyberWork on the stack, wiped when it goes out of scope except for the
// matrix, which comes from the public seed.
struct KyberStackWork {
  KyberWork value;
  KyberStackWork() = default;
  KyberStackWork(const KyberStackWork &) = delete;
  KyberStackWork &operator=(const KyberStackWork &) = delete;
  ~KyberStackWork() { SecureZero(&value.s, sizeof(KyberWork) - offsetof(KyberWork, s)); }
};

// A rider, if given, takes whole blocks of another sponge along.
void GenMatrix(KyberPoly a[kMaxRank][kMaxRank], const uint8_t rho[32], unsigned k, bool transposed,
               KeccakRider *rider = nullptr) {
  // Entry e is (i, j) = (e / k, e % k).
  auto x_of = [&](unsigned e) { return static_cast<uint8_t>(transposed ? e / k : e % k); };
  // Transposing swaps the two index bytes, not the place written. With k = 3, e = 5 fills a[1][2]
  // from x = 2, y = 1, or from x = 1, y = 2 when transposed.
  auto y_of = [&](unsigned e) { return static_cast<uint8_t>(transposed ? e % k : e / k); };
  InBatchesOfFour(
      k * k,
      [&](const unsigned e[4]) {
        KyberPoly *const out[4] = {&a[e[0] / k][e[0] % k], &a[e[1] / k][e[1] % k], &a[e[2] / k][e[2] % k],
                                   &a[e[3] / k][e[3] % k]};
        const uint8_t x[4] = {x_of(e[0]), x_of(e[1]), x_of(e[2]), x_of(e[3])};
        const uint8_t y[4] = {y_of(e[0]), y_of(e[1]), y_of(e[2]), y_of(e[3])};
        KyberPolyUniformX4(out, rho, x, y, rider);
      },
      [&](unsigned e) { KyberPolyUniform(&a[e / k][e % k], rho, x_of(e), y_of(e)); });
}

// Samples polys[i] with nonce first_nonce + i for i < count.
void SampleNoise(KyberPoly *const *polys, unsigned count, const uint8_t seed[32], unsigned first_nonce, unsigned eta) {
  InBatchesOfFour(
      count,
      [&](const unsigned i[4]) {
        KyberPoly *const out[4] = {polys[i[0]], polys[i[1]], polys[i[2]], polys[i[3]]};
        const uint8_t nonce[4] = {static_cast<uint8_t>(first_nonce + i[0]), static_cast<uint8_t>(first_nonce + i[1]),
                                  static_cast<uint8_t>(first_nonce + i[2]), static_cast<uint8_t>(first_nonce + i[3])};
        KyberPolyNoiseX4(out, seed, nonce, eta);
      },
      [&](unsigned i) { KyberPolyNoise(polys[i], seed, static_cast<uint8_t>(first_nonce + i), eta); });
}

void IndcpaKeypair(uint8_t *pk, uint8_t *sk, const KyberParams &p, const uint8_t coins[32], KyberWork *w) {
  Secret<64> seeds;
  // One digest gives both seeds: rho is published in pk, while sigma drives the noise and must
  // stay secret.
  Sha3_512(seeds.data(), coins, kSymBytes);
  const uint8_t *rho = seeds.data();
  const uint8_t *sigma = seeds.data() + kSymBytes;
  const unsigned k = p.k;

  GenMatrix(w->a, rho, k, false);
  // s with nonces 0 .. k-1, e with k .. 2k-1.
  KyberPoly *noise[2 * kMaxRank] = {};
  for (unsigned i = 0; i < k; i++) noise[i] = &w->s[i], noise[k + i] = &w->e[i];
  SampleNoise(noise, 2 * k, sigma, 0, p.eta);
  // Only s is transformed, because e is added after the inverse transform. s is also packed in NTT
  // form, so IndcpaDec multiplies by it directly.
  for (unsigned i = 0; i < k; i++) KyberPolyNtt(&w->s[i]);
  for (unsigned i = 0; i < k; i++) {
    KyberPolyBasemulAcc(&w->t[i], w->a[i], w->s, k);
    KyberPolyInvNtt(&w->t[i]);
    KyberPolyAdd(&w->t[i], &w->t[i], &w->e[i]);
  }
  for (unsigned i = 0; i < k; i++) {
    KyberPolyCompress(pk + i * kPolyCompressed11, &w->t[i], 11);
    KyberPolyToBytes(sk + i * kPolyBytes, &w->s[i]);
  }
  // rho follows the k compressed polynomials, where IndcpaEncPublic reads it to rebuild the
  // matrix.
  std::memcpy(pk + k * kPolyCompressed11, rho, kSymBytes);
}

// The public half of an encryption, t and the transposed matrix from pk
// into w->t and w->a, with the SHA3-256 digest of in (public too) computed
// alongside the matrix sampling.
void IndcpaEncPublic(const uint8_t *pk, const KyberParams &p, KyberWork *w, uint8_t digest[32], const uint8_t *in,
                     size_t in_len) {
  const unsigned k = p.k;
  // pk holds t in normal form, compressed, so it has to be transformed before IndcpaEnc can
  // multiply by it.
  for (unsigned i = 0; i < k; i++) {
    KyberPolyDecompress(&w->t[i], pk + i * kPolyCompressed11, 11);
    KyberPolyNtt(&w->t[i]);
  }
  KeccakState hash;
  KeccakInit(&hash, kSha3_256Rate, 0x06);
  KeccakRider rider{&hash, in, in_len};
  GenMatrix(w->a, pk + k * kPolyCompressed11, k, true, &rider);
  // The rider now points past the blocks absorbed during sampling; the remainder has to go in
  // before the squeeze.
  KeccakAbsorb(&hash, rider.in, rider.len);
  KeccakSqueeze(&hash, digest, 32);
}

// The encryption of msg with coins, after IndcpaEncPublic.
void IndcpaEnc(uint8_t *ct, const uint8_t msg[32], const uint8_t coins[32], const KyberParams &p, KyberWork *w) {
  const unsigned k = p.k;
  KyberPolyFromMsg(&w->m, msg);

  // r with nonces 0 .. k-1, e1 with k .. 2k-1, e2 with 2k.
  PolyVec &r = w->s;
  PolyVec &e1 = w->e;
  KyberPoly *noise[2 * kMaxRank + 1] = {};
  for (unsigned i = 0; i < k; i++) noise[i] = &r[i], noise[k + i] = &e1[i];
  noise[2 * k] = &w->e2;
  SampleNoise(noise, 2 * k + 1, coins, 0, p.eta);
  for (unsigned i = 0; i < k; i++) KyberPolyNtt(&r[i]);

  for (unsigned i = 0; i < k; i++) {
    // Row i of the transposed matrix times r. w->u is shared by all rows, so each is compressed
    // into ct before the next one replaces it.
    KyberPolyBasemulAcc(&w->u, w->a[i], r, k);
    KyberPolyInvNtt(&w->u);
    KyberPolyAdd(&w->u, &w->u, &e1[i]);
    KyberPolyCompress(ct + i * kPolyCompressed11, &w->u, 11);
  }
  // v = t r + e2 + m, with the noise and message added in normal form after the inverse transform.
  KyberPolyBasemulAcc(&w->v, w->t, r, k);
  KyberPolyInvNtt(&w->v);
  KyberPolyAdd(&w->v, &w->v, &w->e2);
  KyberPolyAdd(&w->v, &w->v, &w->m);
  KyberPolyCompress(ct + k * kPolyCompressed11, &w->v, 3);
}

void IndcpaDec(uint8_t msg[32], const uint8_t *ct, const uint8_t *sk, const KyberParams &p, KyberWork *w) {
  const unsigned k = p.k;
  // u borrows w->t, so decryption has to come before IndcpaEncPublic, which stores the public t
  // there.
  PolyVec &u = w->t;
  for (unsigned i = 0; i < k; i++) {
    KyberPolyDecompress(&u[i], ct + i * kPolyCompressed11, 11);
    KyberPolyNtt(&u[i]);
    KyberPolyFromBytes(&w->s[i], sk + i * kPolyBytes);
  }
  KyberPolyDecompress(&w->v, ct + k * kPolyCompressed11, 3);
  KyberPolyBasemulAcc(&w->m, w->s, u, k);
  KyberPolyInvNtt(&w->m);
  // This is s u - v, the negated message plus noise. The sign does no harm: a set bit sits near q
  // / 2, and -3841 is 3840 modulo 7681.
  KyberPolySub(&w->m, &w->m, &w->v);
  KyberPolyToMsg(msg, &w->m);
}

}  // namespace

size_t KyberPublicKeyBytes(uint32_t k) {
  const KyberParams *p = ParamsFor(k);
  return p ? p->pk_bytes : 0;
}
size_t KyberSecretKeyBytes(uint32_t k) {
  const KyberParams *p = ParamsFor(k);
  return p ? p->sk_bytes : 0;
}
size_t KyberCiphertextBytes(uint32_t k) {
  const KyberParams *p = ParamsFor(k);
  return p ? p->ct_bytes : 0;
}

int KyberKeypair(uint8_t *pk, uint8_t *sk, uint32_t k, RandomBytesFn random_bytes) {
  const KyberParams *p = ParamsFor(k);
  if (p == nullptr) return kKyberBadRank;
  WorkArea<KyberWork> work;
  if (work.get() == nullptr) return kKyberNoMemory;

  Secret<kSymBytes> coins;
  random_bytes(coins.data(), kSymBytes);
  IndcpaKeypair(pk, sk, *p, coins.data(), work.get());
  // The secret key carries all that decapsulation needs. For k = 2, s starts at 0, pk at 832,
  // H(pk) at 1568 and z at 1600, ending at 1632.
  std::memcpy(sk + p->indcpa_sk_bytes, pk, p->pk_bytes);
  Sha3_256(sk + p->sk_bytes - 2 * kSymBytes, pk, p->pk_bytes);
  random_bytes(sk + p->sk_bytes - kSymBytes, kSymBytes);
  return kKyberOk;
}

int KyberEnc(uint8_t *ct, uint8_t *ss, const uint8_t *pk, uint32_t k, RandomBytesFn random_bytes) {
  const KyberParams *p = ParamsFor(k);
  if (p == nullptr) return kKyberBadRank;
  KyberStackWork work;
  Secret<2 * kSymBytes> buf;  // m, then H(pk)
  Secret<2 * kSymBytes> kr;   // K-bar, then coins, later H(ct)

  random_bytes(buf.data(), kSymBytes);
  Sha3_256(buf.data(), buf.data(), kSymBytes);                                    // never use the raw generator output
  IndcpaEncPublic(pk, *p, &work.value, buf.data() + kSymBytes, pk, p->pk_bytes);  // H(pk) alongside
  // Needs both halves of buf, so it has to follow IndcpaEncPublic, which fills in H(pk).
  Sha3_512(kr.data(), buf.data(), 2 * kSymBytes);
  IndcpaEnc(ct, buf.data(), kr.data() + kSymBytes, *p, &work.value);
  // The coins have been used by now, so H(ct) can take their place beside K-bar for the final
  // hash.
  Sha3_256(kr.data() + kSymBytes, ct, p->ct_bytes);
  Sha3_256(ss, kr.data(), 2 * kSymBytes);
  return kKyberOk;
}

int KyberDec(uint8_t *ss, const uint8_t *ct, const uint8_t *sk, uint32_t k) {
  const KyberParams *p = ParamsFor(k);
  if (p == nullptr) {
    std::memset(ss, 0, kKyberSharedSecretBytes);
    return kKyberBadRank;
  }
  const uint8_t *pk = sk + p->indcpa_sk_bytes;
  const uint8_t *pk_hash = sk + p->sk_bytes - 2 * kSymBytes;
  const uint8_t *z = sk + p->sk_bytes - kSymBytes;
  KyberStackWork work;
  // Sized for the largest rank: 352 * 4 + 96 = 1504 bytes, the ciphertext size for k = 4.
  StackWipe<uint8_t[352 * kMaxRank + 96]> cmp;
  Secret<2 * kSymBytes> buf;
  Secret<2 * kSymBytes> kr;

  IndcpaDec(buf.data(), ct, sk, *p, &work.value);
  uint8_t ct_digest[kSymBytes];
  IndcpaEncPublic(pk, *p, &work.value, ct_digest, ct, p->ct_bytes);  // H(ct) alongside
  // The stored H(pk) completes the same 64-byte input as in KyberEnc, so an intact ciphertext
  // yields the same K-bar and coins.
  std::memcpy(buf.data() + kSymBytes, pk_hash, kSymBytes);
  Sha3_512(kr.data(), buf.data(), 2 * kSymBytes);
  IndcpaEnc(cmp.value, buf.data(), kr.data() + kSymBytes, *p, &work.value);
  const uint8_t fail = ConstantTimeDiffers(ct, cmp.value, p->ct_bytes);
  std::memcpy(kr.data() + kSymBytes, ct_digest, kSymBytes);
  // On a mismatch z replaces K-bar without a branch on fail, and the hash below runs either way,
  // so ss is written in both cases.
  CtSelect(kr.data(), z, kSymBytes, fail);
  Sha3_256(ss, kr.data(), 2 * kSymBytes);
  // fail is 0 or 1, giving kKyberOk or kKyberRejected.
  return -static_cast<int>(fail);
}

}  // namespace zyn::pq
