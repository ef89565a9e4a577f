#include "dilithium.h"

#include <gtest/gtest.h>

#include <cstring>

#include "dilithium_poly.h"
#include "kat_support.h"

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

TEST(DilithiumNtt, IsEvaluationAtOddPowersOf1753InBitReversedOrder) {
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
}

}  // namespace
