#include "dilithium.h"

#include <cstring>
#include <functional>

#include "dilithium_poly.h"
#include "fips202.h"
#include "pq_cpu.h"

namespace zyn::pq {
namespace {

constexpr size_t kSeedBytes = 32;
constexpr size_t kCrhBytes = 48;
constexpr size_t kPolyT1Bytes = 288;
constexpr size_t kPolyT0Bytes = 448;
constexpr size_t kPolyZBytes = 640;
constexpr size_t kPolyW1Bytes = 128;

struct DilParams {
  unsigned k;
  unsigned l;
  unsigned eta;
  int32_t beta;
  unsigned omega;
  size_t pk_bytes;
  size_t sk_bytes;
  size_t packed_sig_bytes;
  size_t field_bytes;  // signature field of a signed message
  size_t eta_bytes;
};

constexpr DilParams MakeParams(unsigned mode, unsigned eta, int32_t beta, unsigned omega, size_t field) {
  const unsigned k = mode + 3;
  const unsigned l = mode + 2;
  const size_t eta_bytes = eta <= 3 ? 96 : 128;
  return {k,
          l,
          eta,
          beta,
          omega,
          kSeedBytes + k * kPolyT1Bytes,
          2 * kSeedBytes + kCrhBytes + (k + l) * eta_bytes + k * kPolyT0Bytes,
          l * kPolyZBytes + omega + k + 40,
          field,
          eta_bytes};
}

constexpr DilParams kParams[4] = {MakeParams(0, 7, 375, 64, 1487), MakeParams(1, 6, 325, 80, 2044),
                                  MakeParams(2, 5, 275, 96, 2701), MakeParams(3, 3, 175, 120, 3366)};
static_assert(kParams[0].packed_sig_bytes == 1387 && kParams[1].packed_sig_bytes == kParams[1].field_bytes &&
              kParams[2].packed_sig_bytes == kParams[2].field_bytes &&
              kParams[3].packed_sig_bytes == kParams[3].field_bytes);
static_assert(kParams[0].sk_bytes == 2096 && kParams[3].sk_bytes == 3856 && kParams[2].pk_bytes == 1472);

const DilParams *ParamsFor(uint32_t mode) { return mode < 4 ? &kParams[mode] : nullptr; }

// Working storage of one operation, sized for its parameter set and holding
// only what that operation uses (a field it does not use stays null),
// obtained at run time and wiped before it is released.
struct DilWork {
  DilPoly *mat;           // K x L, row-major
  DilPoly *s1, *y, *z;    // L each
  DilPoly *y_ahead;       // 4: masking polynomials drawn ahead
  DilPoly *s2, *t0, *t1;  // K each
  DilPoly *w, *w1, *r, *h;
  DilPoly *c, *chat, *tmp, *r1;
  uint8_t *seeds;      // rho, rho', key
  uint8_t *key_mu;     // key || mu
  uint8_t *w1_packed;  // K x 128
};

enum DilOp : unsigned { kKeypairOp = 1, kSignOp = 2, kOpenOp = 4 };

class DilWorkArea {
 public:
  DilWorkArea(const DilParams &p, DilOp op) {
    constexpr unsigned kAll = kKeypairOp | kSignOp | kOpenOp;
    struct Field {
      DilPoly **slot;
      size_t count;
      unsigned ops;  // the operations that use it
    };
    const Field fields[] = {{&w_.mat, p.k * p.l, kAll},
                            {&w_.s1, p.l, kKeypairOp | kSignOp},
                            {&w_.y, p.l, kSignOp},
                            {&w_.y_ahead, 4, kSignOp},
                            {&w_.z, p.l, kAll},
                            {&w_.s2, p.k, kKeypairOp | kSignOp},
                            {&w_.t0, p.k, kKeypairOp | kSignOp},
                            {&w_.t1, p.k, kKeypairOp | kOpenOp},
                            {&w_.w, p.k, kAll},
                            {&w_.w1, p.k, kSignOp | kOpenOp},
                            {&w_.r, p.k, kSignOp},
                            {&w_.h, p.k, kSignOp | kOpenOp},
                            {&w_.c, 1, kSignOp | kOpenOp},
                            {&w_.chat, 1, kSignOp | kOpenOp},
                            {&w_.tmp, 1, kSignOp | kOpenOp},
                            {&w_.r1, 1, kSignOp}};
    size_t polys = 0;
    for (const Field &f : fields) polys += (f.ops & op) != 0 ? f.count : 0;
    size_ = polys * sizeof(DilPoly) + 3 * kSeedBytes + kSeedBytes + kCrhBytes + p.k * kPolyW1Bytes;
    base_ = new (std::nothrow) uint8_t[size_];
    if (base_ == nullptr) return;
    // The matrix, first, comes from the public seed; verification sees
    // nothing secret at all.
    public_bytes_ = op == kOpenOp ? size_ : p.k * p.l * sizeof(DilPoly);
    DilPoly *next = reinterpret_cast<DilPoly *>(base_);
    for (const Field &f : fields) {
      if ((f.ops & op) == 0) continue;
      *f.slot = next;
      next += f.count;
    }
    uint8_t *bytes = reinterpret_cast<uint8_t *>(next);
    w_.seeds = bytes;
    w_.key_mu = bytes + 3 * kSeedBytes;
    w_.w1_packed = w_.key_mu + kSeedBytes + kCrhBytes;
  }
  DilWorkArea(const DilWorkArea &) = delete;
  DilWorkArea &operator=(const DilWorkArea &) = delete;
  ~DilWorkArea() {
    if (base_ == nullptr) return;
    SecureZero(base_ + public_bytes_, size_ - public_bytes_);
    delete[] base_;
  }
  DilWork *get() { return base_ != nullptr ? &w_ : nullptr; }

 private:
  uint8_t *base_ = nullptr;
  size_t size_ = 0;
  size_t public_bytes_ = 0;  // the leading bytes left unwiped
  DilWork w_{};
};

// A rider, if given, takes whole blocks of another sponge along.
// row_done(i) runs as soon as row i is complete, before the next entries
// are sampled, so that what it gives the rider rides along with them.
void ExpandMatrix(
    DilPoly *mat, const uint8_t rho[32], const DilParams &p, KeccakRider *rider = nullptr,
    const std::function<void(unsigned)> &row_done = [](unsigned) {}) {
  // Entry e is (i, j) = (e / L, e % L), sampled with the byte i + 16 j.
  auto entry = [&](unsigned e) { return &mat[e]; };
  auto index = [&](unsigned e) { return static_cast<uint8_t>(e / p.l + ((e % p.l) << 4)); };
  unsigned rows_done = 0;
  auto finish_rows = [&](unsigned entries_done) {
    for (; (rows_done + 1) * p.l <= entries_done; rows_done++) row_done(rows_done);
  };
  InBatchesOfFour(
      p.k * p.l,
      [&](const unsigned e[4]) {
        finish_rows(e[0]);
        DilPoly *const out[4] = {entry(e[0]), entry(e[1]), entry(e[2]), entry(e[3])};
        const uint8_t idx[4] = {index(e[0]), index(e[1]), index(e[2]), index(e[3])};
        DilPolyUniformX4(out, rho, idx, rider);
      },
      [&](unsigned e) {
        finish_rows(e);
        DilPolyUniform(entry(e), rho, index(e));
      });
  finish_rows(p.k * p.l);
}

// s1 with nonces 0 .. L-1, then s2 with L .. L+K-1.
void SampleShortVectors(DilPoly *s1, DilPoly *s2, const uint8_t seed[32], const DilParams &p) {
  auto poly = [&](unsigned i) { return i < p.l ? &s1[i] : &s2[i - p.l]; };
  InBatchesOfFour(
      p.k + p.l,
      [&](const unsigned i[4]) {
        DilPoly *const out[4] = {poly(i[0]), poly(i[1]), poly(i[2]), poly(i[3])};
        const uint8_t nonce[4] = {static_cast<uint8_t>(i[0]), static_cast<uint8_t>(i[1]), static_cast<uint8_t>(i[2]),
                                  static_cast<uint8_t>(i[3])};
        DilPolyUniformEtaX4(out, seed, nonce, p.eta);
      },
      [&](unsigned i) { DilPolyUniformEta(poly(i), seed, static_cast<uint8_t>(i), p.eta); });
}

// The masking polynomials, nonce after nonce across the signing attempts,
// drawn four at a time: a four-way sponge costs about what a single one
// does, so what one attempt leaves of a draw waits for the next.
class MaskingStream {
 public:
  MaskingStream(DilPoly ahead[4], const uint8_t seed[80]) : ahead_(ahead), seed_(seed) {}

  void Next(DilPoly *y, unsigned count) {
    for (unsigned i = 0; i < count; i++) {
      if (used_ == 4) Draw();
      y[i] = ahead_[used_++];
    }
  }

 private:
  void Draw() {
    DilPoly *const out[4] = {&ahead_[0], &ahead_[1], &ahead_[2], &ahead_[3]};
    uint16_t nonce[4];
    for (int j = 0; j < 4; j++) nonce[j] = static_cast<uint16_t>(next_nonce_ + j);
    DilPolyUniformGamma1m1X4(out, seed_, nonce);
    next_nonce_ = static_cast<uint16_t>(next_nonce_ + 4);
    used_ = 0;
  }

  DilPoly *ahead_;
  const uint8_t *seed_;
  uint16_t next_nonce_ = 0;
  unsigned used_ = 4;
};

// r = invNTT(A_i . v) for row i.
void MatrixRowTimesVector(DilPoly *r, const DilPoly *mat, unsigned i, const DilPoly *v_hat, const DilParams &p) {
  DilPolyPointwiseAcc(r, mat + i * p.l, v_hat, p.l);
  DilPolyInvNtt(r);
}

// The same for each row i into r[i].
void MatrixTimesVector(DilPoly *r, const DilPoly *mat, const DilPoly *v_hat, const DilParams &p) {
  for (unsigned i = 0; i < p.k; i++) MatrixRowTimesVector(&r[i], mat, i, v_hat, p);
}

// r = invNTT(c_hat . v) for one polynomial.
void ChallengeTimes(DilPoly *r, const DilPoly *c_hat, const DilPoly *v_hat) {
  DilPolyPointwiseAcc(r, c_hat, v_hat, 1);
  DilPolyInvNtt(r);
}

bool VecExceeds(const DilPoly *v, unsigned count, int32_t bound) {
  bool exceeds = false;
  for (unsigned i = 0; i < count; i++) exceeds |= DilPolyExceeds(&v[i], bound);
  return exceeds;
}

void PackSignature(uint8_t *sig, const DilWork &w, const DilParams &p) {
  for (unsigned i = 0; i < p.l; i++) DilPackZ(sig + i * kPolyZBytes, &w.z[i]);
  uint8_t *hints = sig + p.l * kPolyZBytes;
  unsigned n = 0;
  for (unsigned i = 0; i < p.k; i++) {
    for (int j = 0; j < kDilN; j++) {
      if (w.h[i].coeffs[j] != 0) hints[n++] = static_cast<uint8_t>(j);
    }
    hints[p.omega + i] = static_cast<uint8_t>(n);
  }
  while (n < p.omega) hints[n++] = 0;

  uint8_t *cbytes = hints + p.omega + p.k;
  uint64_t signs = 0;
  unsigned nonzero = 0;
  for (int i = 0; i < kDilN / 8; i++) {
    uint8_t byte = 0;
    for (int j = 0; j < 8; j++) {
      const int32_t coeff = w.c->coeffs[8 * i + j];
      if (coeff != 0) {
        byte |= static_cast<uint8_t>(1u << j);
        if (coeff < 0) signs |= 1ULL << nonzero;
        nonzero++;
      }
    }
    cbytes[i] = byte;
  }
  for (int i = 0; i < 8; i++) cbytes[kDilN / 8 + i] = static_cast<uint8_t>(signs >> (8 * i));
}

// Decodes z, h and c; false for hint counts that decrease or exceed omega.
bool UnpackSignature(DilWork *w, const uint8_t *sig, const DilParams &p) {
  for (unsigned i = 0; i < p.l; i++) DilUnpackZ(&w->z[i], sig + i * kPolyZBytes);
  const uint8_t *hints = sig + p.l * kPolyZBytes;
  unsigned prev = 0;
  for (unsigned i = 0; i < p.k; i++) {
    for (auto &x : w->h[i].coeffs) x = 0;
    const unsigned count = hints[p.omega + i];
    if (count < prev || count > p.omega) return false;
    for (unsigned j = prev; j < count; j++) w->h[i].coeffs[hints[j]] = 1;
    prev = count;
  }
  const uint8_t *cbytes = hints + p.omega + p.k;
  uint64_t signs = 0;
  for (int i = 0; i < 8; i++) signs |= static_cast<uint64_t>(cbytes[kDilN / 8 + i]) << (8 * i);
  for (int i = 0; i < kDilN / 8; i++) {
    for (int j = 0; j < 8; j++) {
      int32_t coeff = 0;
      if ((cbytes[i] >> j) & 1) {
        coeff = (signs & 1) ? -1 : 1;
        signs >>= 1;
      }
      w->c->coeffs[8 * i + j] = coeff;
    }
  }
  return true;
}

void PackW1(uint8_t *out, const DilPoly *w1, const DilParams &p) {
  for (unsigned i = 0; i < p.k; i++) DilPackW1(out + i * kPolyW1Bytes, &w1[i]);
}

// One signing attempt with the current y; false when it must be rejected.
bool SignAttempt(DilWork *w, const DilParams &p, const uint8_t *mu) {
  for (unsigned i = 0; i < p.l; i++) {
    w->z[i] = w->y[i];
    DilPolyNtt(&w->z[i]);
  }
  MatrixTimesVector(w->w, w->mat, w->z, p);
  for (unsigned i = 0; i < p.k; i++) {
    DilPolyFreeze(&w->w[i]);
    DilPolyHighBits(&w->w1[i], &w->w[i]);
  }
  PackW1(w->w1_packed, w->w1, p);
  DilChallenge(w->c, mu, w->w1_packed, p.k * kPolyW1Bytes);
  *w->chat = *w->c;
  DilPolyNtt(w->chat);

  // Each check gives up at the first polynomial that fails it: which one
  // fails may leak, as which coefficient may, but no coefficient steers a
  // branch inside a polynomial.
  for (unsigned i = 0; i < p.l; i++) {
    ChallengeTimes(&w->z[i], w->chat, &w->s1[i]);
    DilPolyAdd(&w->z[i], &w->z[i], &w->y[i]);
    DilPolyCentre(&w->z[i]);
    if (DilPolyExceeds(&w->z[i], kDilGamma1 - p.beta)) return false;
  }

  // r = w - c s2; its high bits must equal w1 and its low bits stay small.
  for (unsigned i = 0; i < p.k; i++) {
    ChallengeTimes(&w->r[i], w->chat, &w->s2[i]);
    DilPolySub(&w->r[i], &w->w[i], &w->r[i]);
    DilPolyFreeze(&w->r[i]);
    DilPolyDecompose(w->r1, w->tmp, &w->r[i]);
    const bool moved =
        ConstantTimeDiffers(reinterpret_cast<const uint8_t *>(w->r1->coeffs),
                            reinterpret_cast<const uint8_t *>(w->w1[i].coeffs), sizeof(w->r1->coeffs)) != 0;
    if (moved | DilPolyExceeds(w->tmp, kDilGamma2 - p.beta)) return false;
  }

  // Hints for c t0: 1 where HighBits(r + c t0) differs from HighBits(r).
  unsigned hint_count = 0;
  for (unsigned i = 0; i < p.k; i++) {
    ChallengeTimes(w->tmp, w->chat, &w->t0[i]);
    if (DilPolyExceeds(w->tmp, kDilGamma2)) return false;
    hint_count += DilPolyMakeHint(&w->h[i], &w->r[i], w->tmp);
  }
  return hint_count <= p.omega;
}

}  // namespace

size_t DilPublicKeyBytes(uint32_t mode) { return mode < 4 ? kParams[mode].pk_bytes : 0; }
size_t DilSecretKeyBytes(uint32_t mode) { return mode < 4 ? kParams[mode].sk_bytes : 0; }
size_t DilSignatureBytes(uint32_t mode) { return mode < 4 ? kParams[mode].field_bytes : 0; }
uint32_t DilBeta(uint32_t mode) { return mode < 4 ? static_cast<uint32_t>(kParams[mode].beta) : 0; }
uint32_t DilOmega(uint32_t mode) { return mode < 4 ? kParams[mode].omega : 0; }

int DilKeypair(uint8_t *pk, uint8_t *sk, uint32_t mode, RandomBytesFn random_bytes) {
  const DilParams *pp = ParamsFor(mode);
  if (pp == nullptr) return kDilBadMode;
  const DilParams &p = *pp;
  DilWorkArea work(p, kKeypairOp);
  if (work.get() == nullptr) {
    std::memset(pk, 0, kParams[0].pk_bytes);
    std::memset(sk, 0, kParams[0].sk_bytes);
    return kDilNoMemory;
  }
  DilWork *w = work.get();

  random_bytes(w->seeds, kSeedBytes);
  Shake256(w->seeds, 3 * kSeedBytes, w->seeds, kSeedBytes);
  const uint8_t *rho = w->seeds;
  const uint8_t *rho_prime = w->seeds + kSeedBytes;
  const uint8_t *key = w->seeds + 2 * kSeedBytes;

  SampleShortVectors(w->s1, w->s2, rho_prime, p);
  for (unsigned i = 0; i < p.l; i++) {
    w->z[i] = w->s1[i];
    DilPolyNtt(&w->z[i]);
  }

  // t = A s1 + s2 row by row as the matrix is sampled; each packed row of
  // t1 joins the hash of pk, which rides along with the later rows.
  std::memcpy(pk, rho, kSeedBytes);
  KeccakState pk_hash;
  Shake256Init(&pk_hash);
  KeccakRider rider{&pk_hash, pk, kSeedBytes};
  ExpandMatrix(w->mat, rho, p, &rider, [&](unsigned i) {
    MatrixRowTimesVector(&w->w[i], w->mat, i, w->z, p);
    DilPolyAdd(&w->w[i], &w->w[i], &w->s2[i]);
    DilPolyFreeze(&w->w[i]);
    DilPolyPower2Round(&w->t1[i], &w->t0[i], &w->w[i]);
    DilPackT1(pk + kSeedBytes + i * kPolyT1Bytes, &w->t1[i]);
    rider.len += kPolyT1Bytes;
  });
  uint8_t *out = sk;
  std::memcpy(out, rho, kSeedBytes);
  std::memcpy(out + kSeedBytes, key, kSeedBytes);
  KeccakAbsorb(&pk_hash, rider.in, rider.len);
  KeccakSqueeze(&pk_hash, out + 2 * kSeedBytes, kCrhBytes);
  out += 2 * kSeedBytes + kCrhBytes;
  for (unsigned i = 0; i < p.l; i++, out += p.eta_bytes) DilPackEta(out, &w->s1[i], p.eta);
  for (unsigned i = 0; i < p.k; i++, out += p.eta_bytes) DilPackEta(out, &w->s2[i], p.eta);
  for (unsigned i = 0; i < p.k; i++, out += kPolyT0Bytes) DilPackT0(out, &w->t0[i]);
  return kDilOk;
}

int DilSign(uint8_t *sm, uint64_t *smlen, const uint8_t *m, uint64_t mlen, const uint8_t *sk, uint32_t mode) {
  const DilParams *pp = ParamsFor(mode);
  if (pp == nullptr) return kDilBadMode;
  const DilParams &p = *pp;
  DilWorkArea work(p, kSignOp);
  if (work.get() == nullptr) {
    std::memset(sm, 0, kParams[0].field_bytes);
    return kDilNoMemory;
  }
  DilWork *w = work.get();
  const size_t field = p.field_bytes;

  const uint8_t *rho = sk;
  std::memcpy(w->key_mu, sk + kSeedBytes, kSeedBytes);
  const uint8_t *in = sk + 2 * kSeedBytes + kCrhBytes;
  for (unsigned i = 0; i < p.l; i++, in += p.eta_bytes) DilUnpackEta(&w->s1[i], in, p.eta);
  for (unsigned i = 0; i < p.k; i++, in += p.eta_bytes) DilUnpackEta(&w->s2[i], in, p.eta);
  for (unsigned i = 0; i < p.k; i++, in += kPolyT0Bytes) DilUnpackT0(&w->t0[i], in);

  // tr || message sits at field - 48 in the output; mu is its hash.
  if (mlen != 0) std::memmove(sm + field, m, mlen);
  std::memcpy(sm + field - kCrhBytes, sk + 2 * kSeedBytes, kCrhBytes);
  uint8_t *mu = w->key_mu + kSeedBytes;
  Shake256(mu, kCrhBytes, sm + field - kCrhBytes, kCrhBytes + mlen);

  ExpandMatrix(w->mat, rho, p);
  for (unsigned i = 0; i < p.l; i++) DilPolyNtt(&w->s1[i]);
  for (unsigned i = 0; i < p.k; i++) DilPolyNtt(&w->s2[i]);
  for (unsigned i = 0; i < p.k; i++) DilPolyNtt(&w->t0[i]);

  MaskingStream masks(w->y_ahead, w->key_mu);
  for (;;) {
    masks.Next(w->y, p.l);
    if (SignAttempt(w, p, mu)) break;
  }
  PackSignature(sm, *w, p);
  *smlen = mlen + field;
  return kDilOk;
}

int DilOpen(uint8_t *m, uint64_t *mlen, const uint8_t *sm, uint64_t smlen, const uint8_t *pk, uint32_t mode) {
  const DilParams *pp = ParamsFor(mode);
  if (pp == nullptr) {
    *mlen = 0;
    std::memset(m, 0, smlen);
    return kDilBadMode;
  }
  const DilParams &p = *pp;
  const size_t field = p.field_bytes;
  auto reject = [&]() {
    *mlen = ~0ULL;
    std::memset(m, 0, smlen);
    return kDilInvalid;
  };
  if (smlen < field) return reject();
  DilWorkArea work(p, kOpenOp);
  if (work.get() == nullptr) {
    *mlen = 0;
    std::memset(m, 0, smlen);
    return kDilNoMemory;
  }
  DilWork *w = work.get();
  const uint64_t msg_len = smlen - field;
  *mlen = msg_len;

  if (!UnpackSignature(w, sm, p)) return reject();
  if (VecExceeds(w->z, p.l, kDilGamma1 - p.beta)) return reject();
  for (unsigned i = 0; i < p.k; i++) DilUnpackT1(&w->t1[i], pk + kSeedBytes + i * kPolyT1Bytes);

  // The matrix of w' = A z - c t1 2^d, with the hash of pk riding along;
  // pk is read in full before the output buffer is written.
  KeccakState pk_hash;
  Shake256Init(&pk_hash);
  KeccakRider rider{&pk_hash, pk, p.pk_bytes};
  ExpandMatrix(w->mat, pk, p, &rider);
  KeccakAbsorb(&pk_hash, rider.in, rider.len);
  uint8_t tr[kCrhBytes];
  KeccakSqueeze(&pk_hash, tr, kCrhBytes);

  // mu = SHAKE256(SHAKE256(pk) || message), built in the output buffer.
  if (m != sm) std::memmove(m + field, sm + field, msg_len);
  std::memcpy(m + field - kCrhBytes, tr, kCrhBytes);
  uint8_t mu[kCrhBytes];
  Shake256(mu, kCrhBytes, m + field - kCrhBytes, kCrhBytes + msg_len);

  // w1' = UseHint(w', h).
  for (unsigned i = 0; i < p.l; i++) DilPolyNtt(&w->z[i]);
  *w->chat = *w->c;
  DilPolyNtt(w->chat);
  for (unsigned i = 0; i < p.k; i++) {
    DilPolyPointwiseAcc(&w->w[i], w->mat + i * p.l, w->z, p.l);
    for (auto &x : w->t1[i].coeffs) x <<= kDilD;
    DilPolyNtt(&w->t1[i]);
    DilPolyPointwiseAcc(w->tmp, w->chat, &w->t1[i], 1);
    DilPolySub(&w->w[i], &w->w[i], w->tmp);
    DilPolyReduce(&w->w[i]);
    DilPolyInvNtt(&w->w[i]);
    DilPolyFreeze(&w->w[i]);
    DilPolyUseHint(&w->w1[i], &w->w[i], &w->h[i]);
  }
  PackW1(w->w1_packed, w->w1, p);
  DilChallenge(w->tmp, mu, w->w1_packed, p.k * kPolyW1Bytes);
  if (std::memcmp(w->tmp->coeffs, w->c->coeffs, sizeof(w->c->coeffs)) != 0) return reject();

  std::memmove(m, m + field, msg_len);
  return kDilOk;
}

}  // namespace zyn::pq
