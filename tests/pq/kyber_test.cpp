/*
 * Checks the Kyber arithmetic and key encapsulation against directly computed values and the
 * known-answer files. The transform and known-answer tests repeat their body on each supported
 * code path, while the others run on whichever path is in use. Known-answer randomness comes from
 * the shared DRBG, which is reseeded for each entry. The remaining key tests draw on a counter
 * that carries on from test to test, so they derive what they expect from the keys and ciphertexts
 * just made.
 */
#include "kyber.h"

#include <gtest/gtest.h>

#include <cstring>

#include "fips202.h"
#include "kat_support.h"
#include "kyber_poly.h"
#include "paths.h"
#include "pq_cpu.h"

using namespace zyn::pq;
using pqtest::Bytes;

namespace {

// Every 16-bit input reduces to the right residue in the promised range.
TEST(KyberReduce, ExhaustiveOverSixteenBits) {
  // The counter is wider than the input on purpose: a 16-bit one could never exceed 32767, so the
  // loop would not end.
  for (int32_t a = -32768; a <= 32767; a++) {
    const int16_t x = static_cast<int16_t>(a);
    const int16_t b = KyberBarrettReduce(x);
    ASSERT_EQ(((b - a) % kKyberQ), 0) << a;
    ASSERT_LE(std::abs(b), kKyberQ / 2 + 1) << a;
    const int16_t f = KyberFreeze(x);
    ASSERT_TRUE(f >= 0 && f < kKyberQ && (f - a) % kKyberQ == 0) << a;
  }
}

// C++ gives a remainder the sign of the dividend, so -5 stays -5; adding q makes it q - 5, and the
// second remainder brings values that were already non-negative back below q.
int64_t Mod(int64_t v) { return ((v % kKyberQ) + kKyberQ) % kKyberQ; }

// The transform is evaluation at psi^(2 brv8(i) + 1), and the inverse undoes it.
TEST(KyberNtt, IsEvaluationAtOddPowersInBitReversedOrder) {
  // A failed ASSERT returns from the lambda alone, so the remaining paths still run and the best
  // path is restored.
  pqtest::OnEveryPath([&] {
    KyberPoly a;
    for (int i = 0; i < kKyberN; i++) a.coeffs[i] = static_cast<int16_t>((i * 37 + 11) % kKyberQ);
    KyberPoly t = a;
    KyberPolyNtt(&t);
    for (int i = 0; i < kKyberN; i++) {
      unsigned brv = 0;
      // Reverses the eight bits of i: i = 1 gives 128 and so exponent 257, i = 6 gives 96 and
      // exponent 193.
      for (int b = 0; b < 8; b++) brv |= ((i >> b) & 1u) << (7 - b);
      int64_t x = 1;
      for (unsigned e = 0; e < 2 * brv + 1; e++) x = x * 62 % kKyberQ;
      int64_t sum = 0, power = 1;
      for (int j = 0; j < kKyberN; j++) {
        sum = (sum + a.coeffs[j] * power) % kKyberQ;
        power = power * x % kKyberQ;
      }
      // The transform may leave any representative of the residue, hence the comparison after Mod.
      ASSERT_EQ(Mod(t.coeffs[i]), sum) << i;
    }
    // The inverse expects the factor R^-1 that a Montgomery product by 1 leaves.
    KyberPoly one;
    for (auto &c : one.coeffs) c = 1;
    KyberPoly back;
    KyberPolyBasemulAcc(&back, &t, &one, 1);
    KyberPolyInvNtt(&back);
    for (int i = 0; i < kKyberN; i++) ASSERT_EQ(Mod(back.coeffs[i]), a.coeffs[i]) << i;
  });
}

struct KatFile {
  uint32_t k;
  const char *name;
};
constexpr KatFile kKatFiles[] = {{2, "kyber-round1-k2.rsp"}, {3, "kyber-round1-k3.rsp"}, {4, "kyber-round1-k4.rsp"}};

// ReadRsp returns an empty list for a file it cannot open, so the emptiness check keeps a missing
// file from passing unnoticed.
TEST(KyberKat, EveryEntryReproducesByteForByte) {
  pqtest::OnEveryPath([&] {
    for (const auto &file : kKatFiles) {
      const auto entries = pqtest::ReadRsp(pqtest::DataPath(file.name));
      ASSERT_FALSE(entries.empty()) << file.name;
      for (const auto &e : entries) {
        SCOPED_TRACE(std::string(file.name) + " count " + e.at("count"));
        const Bytes seed = pqtest::FromHex(e.at("seed"));
        pqtest::TestDrbg().Seed(seed.data());
        Bytes pk(KyberPublicKeyBytes(file.k)), sk(KyberSecretKeyBytes(file.k)), ct(KyberCiphertextBytes(file.k));
        uint8_t ss[32], ss2[32];
        // Key generation and encapsulation draw from one DRBG stream in this order; reseeding or
        // an extra draw between them would change ct and ss.
        ASSERT_EQ(KyberKeypair(pk.data(), sk.data(), file.k, pqtest::DrbgRandomBytes), 0);
        EXPECT_EQ(pk, pqtest::FromHex(e.at("pk")));
        EXPECT_EQ(sk, pqtest::FromHex(e.at("sk")));
        ASSERT_EQ(KyberEnc(ct.data(), ss, pk.data(), file.k, pqtest::DrbgRandomBytes), 0);
        EXPECT_EQ(ct, pqtest::FromHex(e.at("ct")));
        EXPECT_EQ(Bytes(ss, ss + 32), pqtest::FromHex(e.at("ss")));
        const Bytes kat_ct = pqtest::FromHex(e.at("ct"));
        const Bytes kat_sk = pqtest::FromHex(e.at("sk"));
        // Decapsulation takes the file's ciphertext and key, so its result does not depend on the
        // two steps above.
        EXPECT_EQ(KyberDec(ss2, kat_ct.data(), kat_sk.data(), file.k), 0);
        EXPECT_EQ(Bytes(ss2, ss2 + 32), pqtest::FromHex(e.at("ss")));
      }
    }
  });
}

// The counter is static and wraps from 255 to 0, so the bytes a call gets depend on the calls
// before it.
int CountingRandom(unsigned char *buf, int len) {
  static uint8_t counter = 0;
  for (int i = 0; i < len; i++) buf[i] = counter++;
  return 0;
}

TEST(Kyber, SizesAndKeyLayout) {
  EXPECT_EQ(KyberPublicKeyBytes(3), 1088u);
  EXPECT_EQ(KyberCiphertextBytes(3), 1152u);
  EXPECT_EQ(KyberSecretKeyBytes(2), 1632u);
  EXPECT_EQ(KyberSecretKeyBytes(4), 3168u);
  for (uint32_t k = 2; k <= 4; k++) {
    SCOPED_TRACE(k);
    Bytes pk(KyberPublicKeyBytes(k)), sk(KyberSecretKeyBytes(k));
    ASSERT_EQ(KyberKeypair(pk.data(), sk.data(), k, CountingRandom), 0);
    // The public key is embedded at 416k and its hash follows directly. For k = 4 the hash fills
    // bytes 3104 to 3135, leaving the last 32 of 3168 for z.
    EXPECT_EQ(0, std::memcmp(sk.data() + 416 * k, pk.data(), pk.size()));
    uint8_t h[32];
    Sha3_256(h, pk.data(), pk.size());
    EXPECT_EQ(0, std::memcmp(sk.data() + 768 * k + 32, h, 32));
  }
}

// Flipping any bit of the ciphertext gives -1 and H(z || H(ct')), every time.
TEST(Kyber, TamperedCiphertextIsRejectedWithSecretFromZ) {
  for (uint32_t k = 2; k <= 4; k++) {
    SCOPED_TRACE(k);
    Bytes pk(KyberPublicKeyBytes(k)), sk(KyberSecretKeyBytes(k)), ct(KyberCiphertextBytes(k));
    uint8_t ss[32], ss_dec[32];
    ASSERT_EQ(KyberKeypair(pk.data(), sk.data(), k, CountingRandom), 0);
    ASSERT_EQ(KyberEnc(ct.data(), ss, pk.data(), k, CountingRandom), 0);
    ASSERT_EQ(KyberDec(ss_dec, ct.data(), sk.data(), k), 0);
    EXPECT_EQ(0, std::memcmp(ss, ss_dec, 32));
    // Both ends of the ciphertext and both sides of the boundary at 352k: for k = 3 these are
    // bytes 0, 1, 1055, 1056 and 1151.
    const size_t positions[] = {0, 1, 352 * k - 1, 352 * k, ct.size() - 1};
    for (size_t pos : positions) {
      for (int bit : {0, 7}) {
        SCOPED_TRACE(pos * 8 + bit);
        Bytes bad = ct;
        bad[pos] ^= static_cast<uint8_t>(1u << bit);
        uint8_t expect[32], buf[64];
        std::memcpy(buf, sk.data() + sk.size() - 32, 32);
        Sha3_256(buf + 32, bad.data(), bad.size());
        Sha3_256(expect, buf, 64);
        for (int attempt = 0; attempt < 2; attempt++) {
          EXPECT_EQ(KyberDec(ss_dec, bad.data(), sk.data(), k), -1);
          EXPECT_EQ(0, std::memcmp(ss_dec, expect, 32));
        }
      }
    }
  }
}

// Key generation and encapsulation must return 2 without touching the buffer, whereas
// decapsulation also zeroes the 32-byte secret. It therefore runs after the guard check, and the
// buffer is refilled for each rank.
TEST(Kyber, UnsupportedRanks) {
  uint8_t guard[4000];
  for (uint32_t k : {0u, 1u, 5u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(k);
    std::memset(guard, 0xA5, sizeof(guard));
    EXPECT_EQ(KyberKeypair(guard, guard + 2000, k, CountingRandom), 2);
    EXPECT_EQ(KyberEnc(guard, guard + 2000, guard, k, CountingRandom), 2);
    for (uint8_t b : guard) ASSERT_EQ(b, 0xA5);
    EXPECT_EQ(KyberDec(guard, guard + 100, guard + 2000, k), 2);
    for (int i = 0; i < 32; i++) ASSERT_EQ(guard[i], 0);
  }
}

}  // namespace
