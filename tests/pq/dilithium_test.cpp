#include "dilithium.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "dilithium_avx2.h"
#include "dilithium_poly.h"
#include "kat_support.h"
#include "paths.h"
#include "pq_cpu.h"

using namespace zyn::pq;
using pqtest::Bytes;

namespace {

// Decompose against its definition, for every canonical coefficient.
TEST(DilithiumRounding, DecomposeMatchesDefinitionExhaustively) {
  for (int32_t a = 0; a < kDilQ; a++) {
    int32_t r0 = a % kDilAlpha;
    if (r0 > kDilAlpha / 2) r0 -= kDilAlpha;
    int32_t r1 = (a - r0) / kDilAlpha;
    if (a - r0 == kDilQ - 1) {
      r1 = 0;
      r0 -= 1;
    }
    int32_t got0;
    const int32_t got1 = DilDecompose(a, &got0);
    if (got1 != r1 || got0 != r0) FAIL() << a << ": " << got1 << "," << got0 << " want " << r1 << "," << r0;
    int32_t p0;
    const int32_t p1 = DilPower2Round(a, &p0);
    if (p0 < -8191 || p0 > 8192 || p1 * (1 << 14) + p0 != a) FAIL() << "power2round " << a;
  }
}

// Canonical coefficients at every border of the rounding rules (0, the
// multiples of alpha and their neighbours, the top border q - 1 - alpha/2,
// q - 1) and, to fill a polynomial, values spread over 0..q-1.
DilPoly RoundingBorders(int offset) {
  std::vector<int32_t> v = {0, 1, kDilQ - 1, kDilQ - 2, (1 << 13) - 1, 1 << 13, (1 << 13) + 1};
  for (int32_t m = 0; m <= 16; m++) {
    for (int32_t d :
         {-kDilGamma2 - 1, -kDilGamma2, -kDilGamma2 + 1, -1, 0, 1, kDilGamma2 - 1, kDilGamma2, kDilGamma2 + 1}) {
      const int32_t a = m * kDilAlpha + d;
      if (a >= 0 && a < kDilQ) v.push_back(a);
    }
  }
  DilPoly p;
  for (int i = 0; i < kDilN; i++) {
    const size_t j = static_cast<size_t>(i + offset);
    p.coeffs[i] = j < v.size() ? v[j] : static_cast<int32_t>((static_cast<uint64_t>(j) * 2654435761u) % kDilQ);
  }
  return p;
}

// The polynomial rounding, hint and norm functions follow the
// per-coefficient rules on every path, at the borders where vector forms
// of them go wrong first.
TEST(DilithiumRounding, PolynomialFormsFollowTheCoefficientRulesOnEveryPath) {
  pqtest::OnEveryPath([&] {
    for (int offset : {0, 64, 97}) {
      const DilPoly a = RoundingBorders(offset);
      DilPoly b = RoundingBorders(offset + 5);  // a second operand, as any residue
      for (int i = 0; i < kDilN; i += 3) b.coeffs[i] -= kDilQ;
      DilPoly hi, lo, p1, p0, hint, used, moved;
      DilPolyDecompose(&hi, &lo, &a);
      DilPolyPower2Round(&p1, &p0, &a);
      const unsigned count = DilPolyMakeHint(&hint, &a, &b);
      DilPolyUseHint(&used, &a, &hint);
      DilPoly high_only;
      DilPolyHighBits(&high_only, &a);
      unsigned want_count = 0;
      for (int i = 0; i < kDilN; i++) {
        SCOPED_TRACE(a.coeffs[i]);
        int32_t r0, q0, ignored;
        ASSERT_EQ(hi.coeffs[i], DilDecompose(a.coeffs[i], &r0));
        ASSERT_EQ(lo.coeffs[i], r0);
        ASSERT_EQ(high_only.coeffs[i], hi.coeffs[i]);
        ASSERT_EQ(p1.coeffs[i], DilPower2Round(a.coeffs[i], &q0));
        ASSERT_EQ(p0.coeffs[i], q0);
        const int32_t sum = DilFreeze(a.coeffs[i] + b.coeffs[i]);
        const int32_t want_hint = DilDecompose(sum, &ignored) != hi.coeffs[i];
        ASSERT_EQ(hint.coeffs[i], want_hint);
        want_count += static_cast<unsigned>(want_hint);
        ASSERT_EQ(used.coeffs[i], DilUseHint(a.coeffs[i], want_hint));
      }
      EXPECT_EQ(count, want_count);
      moved = b;
      DilPolyCentre(&moved);
      for (int i = 0; i < kDilN; i++) {
        ASSERT_EQ(DilFreeze(moved.coeffs[i]), DilFreeze(b.coeffs[i]));
        ASSERT_LE(std::abs(moved.coeffs[i]), (kDilQ - 1) / 2);
      }
    }
    // The norm check fails exactly from the bound upwards, for either sign
    // and any residue of the coefficient.
    for (int32_t value : {-kDilGamma2, kDilGamma2, kDilGamma2 - 1, -(kDilGamma2 - 1)}) {
      for (int32_t shift : {0, kDilQ, -kDilQ}) {
        for (int pos : {0, 7, 255}) {
          DilPoly p{};
          p.coeffs[pos] = value + shift;
          EXPECT_EQ(DilPolyExceeds(&p, kDilGamma2), std::abs(value) >= kDilGamma2) << value << " " << pos;
        }
      }
    }
  });
}

// A byte stream whose candidates fail at chosen places: at the start, inside
// and at the edges of vector groups, near the end.
std::vector<uint8_t> StreamWithRejects(size_t len, size_t candidate_bytes, const std::vector<size_t> &rejects) {
  std::vector<uint8_t> buf(len);
  for (size_t i = 0; i < len; i++) buf[i] = static_cast<uint8_t>(i * 37 + 11) & 0x3F;  // small values pass
  for (size_t c : rejects) {
    for (size_t b = 0; b < candidate_bytes && c * candidate_bytes + b < len; b++) buf[c * candidate_bytes + b] = 0xFF;
  }
  return buf;
}

// The vector rejection loops with the portable loops finishing their tails
// keep exactly the candidates the portable loops keep, in order.
TEST(DilithiumSampling, VectorRejectionKeepsThePortableCandidates) {
  if (PqBestPath() < PqPath::kAvx2) GTEST_SKIP() << "no AVX2 on this processor";
  const std::vector<std::vector<size_t>> reject_sets = {{}, {0}, {7, 8, 15}, {1, 2, 3, 4, 5, 6, 7}, {270, 271, 279}};
  for (const auto &rejects : reject_sets) {
    SCOPED_TRACE(rejects.size());
    // Uniform: three bytes a candidate, 840 bytes.
    const auto uni = StreamWithRejects(840, 3, rejects);
    int32_t want[kDilN + 16] = {}, got[kDilN + 16] = {};
    int n_want = 0, n_got = 0;
    for (size_t pos = 0; pos + 3 <= uni.size() && n_want < kDilN; pos += 3)
      n_want = DilAcceptUniform(want, n_want, &uni[pos]);
    size_t pos = DilRejectUniformAvx2(got, &n_got, uni.data(), uni.size());
    for (; pos + 3 <= uni.size() && n_got < kDilN; pos += 3) n_got = DilAcceptUniform(got, n_got, &uni[pos]);
    ASSERT_EQ(n_got, n_want);
    ASSERT_EQ(0, std::memcmp(got, want, sizeof(int32_t) * static_cast<size_t>(n_want)));
    // Masking: five bytes a pair of candidates, 680 bytes.
    const auto mask = StreamWithRejects(680, 5, rejects);
    n_want = n_got = 0;
    for (pos = 0; pos + 5 <= mask.size() && n_want < kDilN; pos += 5) {
      n_want = DilAcceptGamma1m1Pair(want, n_want, kDilN, &mask[pos]);
    }
    pos = DilRejectGamma1m1Avx2(got, &n_got, kDilN, mask.data(), mask.size());
    for (; pos + 5 <= mask.size() && n_got < kDilN; pos += 5)
      n_got = DilAcceptGamma1m1Pair(got, n_got, kDilN, &mask[pos]);
    ASSERT_EQ(n_got, n_want);
    ASSERT_EQ(0, std::memcmp(got, want, sizeof(int32_t) * static_cast<size_t>(n_want)));
  }
}

TEST(DilithiumNtt, IsEvaluationAtOddPowersOf1753InBitReversedOrder) {
  pqtest::OnEveryPath([&] {
    DilPoly a;
    for (int i = 0; i < kDilN; i++) a.coeffs[i] = (i * 7919 + 3) % kDilQ - kDilQ / 2;
    DilPoly t = a;
    DilPolyNtt(&t);
    for (int i = 0; i < kDilN; i++) {
      unsigned brv = 0;
      for (int b = 0; b < 8; b++) brv |= ((i >> b) & 1u) << (7 - b);
      int64_t x = 1;
      for (unsigned e = 0; e < 2 * brv + 1; e++) x = x * 1753 % kDilQ;
      int64_t sum = 0, power = 1;
      for (int j = 0; j < kDilN; j++) {
        sum = ((sum + a.coeffs[j] * power) % kDilQ + kDilQ) % kDilQ;
        power = power * x % kDilQ;
      }
      ASSERT_EQ(DilFreeze(t.coeffs[i]), sum) << i;
    }
    DilPoly one;
    for (auto &c : one.coeffs) c = 1;
    DilPoly back;
    DilPolyPointwiseAcc(&back, &t, &one, 1);
    DilPolyInvNtt(&back);
    for (int i = 0; i < kDilN; i++) ASSERT_EQ(DilFreeze(back.coeffs[i]), DilFreeze(a.coeffs[i])) << i;
  });
}

struct KatFile {
  uint32_t mode;
  const char *name;
};
constexpr KatFile kKatFiles[] = {{0, "dilithium-round1-mode0.rsp"},
                                 {1, "dilithium-round1-mode1.rsp"},
                                 {2, "dilithium-round1-mode2.rsp"},
                                 {3, "dilithium-round1-mode3.rsp"}};

TEST(DilithiumKat, EveryEntryReproducesByteForByte) {
  pqtest::OnEveryPath([&] {
    for (const auto &file : kKatFiles) {
      const auto entries = pqtest::ReadRsp(pqtest::DataPath(file.name));
      ASSERT_FALSE(entries.empty()) << file.name;
      for (const auto &e : entries) {
        SCOPED_TRACE(std::string(file.name) + " count " + e.at("count"));
        const Bytes seed = pqtest::FromHex(e.at("seed"));
        const Bytes msg = pqtest::FromHex(e.at("msg"));
        const Bytes kat_sm = pqtest::FromHex(e.at("sm"));
        const Bytes kat_pk = pqtest::FromHex(e.at("pk"));
        pqtest::TestDrbg().Seed(seed.data());
        Bytes pk(DilPublicKeyBytes(file.mode)), sk(DilSecretKeyBytes(file.mode));
        ASSERT_EQ(DilKeypair(pk.data(), sk.data(), file.mode, pqtest::DrbgRandomBytes), 0);
        EXPECT_EQ(pk, kat_pk);
        EXPECT_EQ(sk, pqtest::FromHex(e.at("sk")));
        Bytes sm(msg.size() + DilSignatureBytes(file.mode), 0);
        uint64_t smlen = 0;
        ASSERT_EQ(DilSign(sm.data(), &smlen, msg.data(), msg.size(), sk.data(), file.mode), 0);
        EXPECT_EQ(smlen, std::stoull(e.at("smlen")));
        EXPECT_EQ(sm, kat_sm);

        Bytes out(kat_sm.size());
        uint64_t mlen = 0;
        ASSERT_EQ(DilOpen(out.data(), &mlen, kat_sm.data(), kat_sm.size(), kat_pk.data(), file.mode), 0);
        ASSERT_EQ(mlen, msg.size());
        EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(mlen)), msg);
      }
    }
  });
}

int CountingRandom(unsigned char *buf, int len) {
  static uint8_t counter = 0;
  for (int i = 0; i < len; i++) buf[i] = counter++;
  return 0;
}

// A signed message of the first KAT entry of a set, with its key pair.
struct Signed {
  Bytes pk, sk, msg, sm;
};

Signed KatSigned(uint32_t mode) {
  const auto e = pqtest::ReadRsp(pqtest::DataPath(kKatFiles[mode].name)).at(0);
  return {pqtest::FromHex(e.at("pk")), pqtest::FromHex(e.at("sk")), pqtest::FromHex(e.at("msg")),
          pqtest::FromHex(e.at("sm"))};
}

// Verification result, length and whether the work space was cleared.
void ExpectRejected(const Bytes &sm, const Bytes &pk, uint32_t mode) {
  Bytes out(sm.size(), 0x77);
  uint64_t mlen = 0;
  ASSERT_EQ(DilOpen(out.data(), &mlen, sm.data(), sm.size(), pk.data(), mode), -1);
  ASSERT_EQ(mlen, ~uint64_t{0});
  for (uint8_t b : out) ASSERT_EQ(b, 0);
}

TEST(Dilithium, EverySetSignsAndVerifiesAFreshKey) {
  const Bytes msg = {'h', 'e', 'l', 'l', 'o'};
  for (uint32_t mode = 0; mode < 4; mode++) {
    SCOPED_TRACE(mode);
    Bytes pk(DilPublicKeyBytes(mode)), sk(DilSecretKeyBytes(mode));
    ASSERT_EQ(DilKeypair(pk.data(), sk.data(), mode, CountingRandom), 0);
    Bytes sm(msg.size() + DilSignatureBytes(mode)), sm2(sm.size());
    uint64_t smlen = 0, mlen = 0;
    ASSERT_EQ(DilSign(sm.data(), &smlen, msg.data(), msg.size(), sk.data(), mode), 0);
    ASSERT_EQ(smlen, sm.size());
    ASSERT_EQ(DilSign(sm2.data(), &smlen, msg.data(), msg.size(), sk.data(), mode), 0);
    EXPECT_EQ(sm, sm2);
    Bytes out(sm.size());
    ASSERT_EQ(DilOpen(out.data(), &mlen, sm.data(), sm.size(), pk.data(), mode), 0);
    ASSERT_EQ(mlen, msg.size());
    EXPECT_EQ(0, std::memcmp(out.data(), msg.data(), msg.size()));
    // An empty message signs and verifies too.
    Bytes empty_sm(DilSignatureBytes(mode));
    ASSERT_EQ(DilSign(empty_sm.data(), &smlen, nullptr, 0, sk.data(), mode), 0);
    ASSERT_EQ(DilOpen(empty_sm.data(), &mlen, empty_sm.data(), smlen, pk.data(), mode), 0);
    EXPECT_EQ(mlen, 0u);
  }
}

// Set 0: the field is 1487 bytes, tr in its last 48, 52 bytes left as the
// caller's buffer held them, and verification ignores those 100 bytes.
TEST(Dilithium, SetZeroFieldKeepsCallerBytesAndTr) {
  const Signed s = KatSigned(0);
  Bytes sm(s.msg.size() + 1487, 0xEE);
  uint64_t smlen = 0;
  ASSERT_EQ(DilSign(sm.data(), &smlen, s.msg.data(), s.msg.size(), s.sk.data(), 0), 0);
  ASSERT_EQ(smlen, s.msg.size() + 1487);
  for (size_t i = 1387; i < 1439; i++) ASSERT_EQ(sm[i], 0xEE) << i;
  EXPECT_EQ(0, std::memcmp(sm.data() + 1439, s.sk.data() + 64, 48));
  EXPECT_EQ(0, std::memcmp(sm.data(), s.sm.data(), 1387));
  for (size_t i = 1387; i < 1487; i++) {
    Bytes changed = s.sm;
    changed[i] ^= 0x5A;
    Bytes out(changed.size());
    uint64_t mlen = 0;
    ASSERT_EQ(DilOpen(out.data(), &mlen, changed.data(), changed.size(), s.pk.data(), 0), 0) << i;
  }
}

// Every byte that carries z, a used hint, a hint count, c or the message.
TEST(Dilithium, TamperedSignedMessagesAreRejected) {
  const unsigned omega[] = {64, 80, 96, 120};
  for (uint32_t mode = 0; mode < 4; mode++) {
    SCOPED_TRACE(mode);
    const Signed s = KatSigned(mode);
    const size_t k = mode + 3, l = mode + 2;
    const size_t hints = l * 640;
    const size_t used_hints = s.sm[hints + omega[mode] + k - 1];
    std::vector<size_t> positions;
    for (size_t i = 0; i < hints + used_hints; i++) positions.push_back(i);
    for (size_t i = hints + omega[mode]; i < hints + omega[mode] + k + 40; i++) positions.push_back(i);
    for (size_t i = DilSignatureBytes(mode); i < s.sm.size(); i++) positions.push_back(i);
    for (size_t pos : positions) {
      SCOPED_TRACE(pos);
      Bytes bad = s.sm;
      bad[pos] ^= 1;
      ExpectRejected(bad, s.pk, mode);
    }
    Bytes wrong_key = s.pk;
    wrong_key[40] ^= 1;
    ExpectRejected(s.sm, wrong_key, mode);
  }
}

// Hint counts above omega or below the previous count are rejected before
// they can steer reads outside the hint area.
TEST(Dilithium, MalformedHintCountsAreRejected) {
  const Signed s = KatSigned(2);
  const size_t counts = 4 * 640 + 96;
  for (uint8_t bad : {uint8_t{97}, uint8_t{255}}) {
    Bytes sm = s.sm;
    sm[counts + 4] = bad;
    ExpectRejected(sm, s.pk, 2);
  }
  Bytes sm = s.sm;
  sm[counts + 1] = static_cast<uint8_t>(sm[counts + 0] + 1);
  sm[counts + 2] = 0;  // below the previous count
  ExpectRejected(sm, s.pk, 2);
}

// Threads share nothing but the read-only tables, which their first calls
// set up at the same moment here.
TEST(Dilithium, ConcurrentSignersAgreeWithTheKnownAnswer) {
  const Signed s = KatSigned(2);
  std::vector<std::thread> threads;
  std::vector<int> ok(8, 0);
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&s, &ok, t] {
      Bytes sm(s.sm.size(), 0), out(s.sm.size());
      uint64_t smlen = 0, mlen = 0;
      ok[t] = DilSign(sm.data(), &smlen, s.msg.data(), s.msg.size(), s.sk.data(), 2) == 0 && sm == s.sm &&
              DilOpen(out.data(), &mlen, sm.data(), smlen, s.pk.data(), 2) == 0;
    });
  }
  for (auto &th : threads) th.join();
  for (int t = 0; t < 8; t++) EXPECT_EQ(ok[t], 1) << t;
}

}  // namespace
