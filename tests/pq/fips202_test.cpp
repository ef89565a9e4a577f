/*
 * Checks the Keccak-based hashes and sponges against OpenSSL, which serves as the independent
 * reference. The one-shot functions are compared first, then the incremental sponge, which must
 * give the same stream however the data is cut. The four-way sponge is compared with the scalar
 * functions, so its result counts only while the one-shot test passes. The last test lets a fifth
 * sponge share the four-way permutations and checks all five streams. Tests wrapped in OnEveryPath
 * repeat their whole body for each form of the permutation.
 */
#include "fips202.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <vector>

#include "fips202x4.h"
#include "paths.h"
#include "pq_cpu.h"

using zyn::pq::KeccakAbsorb;
using zyn::pq::KeccakSqueeze;
using zyn::pq::KeccakState;

namespace {

// For a fixed-length digest out_len must be at least the digest size, because OpenSSL then writes
// the full digest whatever out_len says. Only the SHAKE functions, marked by the XOF flag, produce
// exactly out_len bytes.
std::vector<uint8_t> OpenSslDigest(const EVP_MD *md, const std::vector<uint8_t> &in, size_t out_len) {
  std::vector<uint8_t> out(out_len);
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, md, nullptr);
  EVP_DigestUpdate(ctx, in.data(), in.size());
  if (EVP_MD_flags(md) & EVP_MD_FLAG_XOF) {
    EVP_DigestFinalXOF(ctx, out.data(), out_len);
  } else {
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, out.data(), &len);
  }
  EVP_MD_CTX_free(ctx);
  return out;
}

// 131 is odd, so the bytes repeat only after 256 positions (7, 138, 13, ...). Neither rate is a
// multiple of that, so swapped or repeated blocks change the input.
std::vector<uint8_t> Pattern(size_t len) {
  std::vector<uint8_t> v(len);
  for (size_t i = 0; i < len; i++) v[i] = static_cast<uint8_t>(i * 131 + 7);
  return v;
}

// Every input length around the first three rate boundaries of each
// function, with each form of the permutation.
TEST(Fips202, OneShotMatchesOpenSslAroundRateBoundaries) {
  pqtest::OnEveryPath([] {
    // The bound of 506 passes three blocks of the widest rate, 168, and so also three of the
    // narrower rates, 136 and 72.
    for (size_t len = 0; len <= 3 * 168 + 2; len++) {
      SCOPED_TRACE(len);
      const auto in = Pattern(len);
      uint8_t out[64];
      zyn::pq::Sha3_256(out, in.data(), len);
      EXPECT_EQ(std::vector<uint8_t>(out, out + 32), OpenSslDigest(EVP_sha3_256(), in, 32));
      zyn::pq::Sha3_512(out, in.data(), len);
      EXPECT_EQ(std::vector<uint8_t>(out, out + 64), OpenSslDigest(EVP_sha3_512(), in, 64));
      // 341 bytes end inside the third block for both SHAKE rates, so squeezing has to permute
      // again and then cut a block.
      std::vector<uint8_t> xof(2 * 168 + 5);
      zyn::pq::Shake128(xof.data(), xof.size(), in.data(), len);
      EXPECT_EQ(xof, OpenSslDigest(EVP_shake128(), in, xof.size()));
      zyn::pq::Shake256(xof.data(), xof.size(), in.data(), len);
      EXPECT_EQ(xof, OpenSslDigest(EVP_shake256(), in, xof.size()));
    }
  });
}

// Absorbing and squeezing in uneven pieces gives the one-shot stream.
TEST(Fips202, IncrementalAbsorbAndSqueezeMatchOneShot) {
  const auto in = Pattern(1000);
  const auto expect = OpenSslDigest(EVP_shake256(), in, 1000);
  // The steps include the 8-byte lane, the SHAKE256 rate of 136 and one byte more, which moves the
  // block boundary within each piece.
  const size_t steps[] = {1, 3, 7, 8, 13, 136, 137, 200};
  for (size_t step : steps) {
    SCOPED_TRACE(step);
    KeccakState st;
    zyn::pq::Shake256Init(&st);
    for (size_t off = 0; off < in.size(); off += step)
      KeccakAbsorb(&st, in.data() + off, std::min(step, in.size() - off));
    std::vector<uint8_t> out(1000);
    // No call separates the two phases: the first squeeze pads and closes the input, so nothing
    // may be absorbed after it.
    for (size_t off = 0; off < out.size(); off += step)
      KeccakSqueeze(&st, out.data() + off, std::min(step, out.size() - off));
    EXPECT_EQ(out, expect);
  }
}

// The four-way sponges give each input's own SHAKE stream on each vector path.
TEST(Fips202, FourWaySpongesMatchTheScalarOnes) {
  pqtest::OnEveryPath([] {
    for (size_t rate : {zyn::pq::kShake128Rate, zyn::pq::kShake256Rate}) {
      for (size_t len : {0, 1, 33, 135, 136, 137, 167, 168, 169, 400}) {
        SCOPED_TRACE(rate * 1000 + len);
        std::vector<uint8_t> in[4];
        const uint8_t *in_ptr[4];
        std::vector<uint8_t> out[4];
        uint8_t *out_ptr[4];
        for (int j = 0; j < 4; j++) {
          in[j] = Pattern(len);
          // A different first byte per input exposes mixed-up lanes. With length 0 there is no
          // byte to change and all four streams are equal.
          if (len > 0) in[j][0] = static_cast<uint8_t>(j);
          in_ptr[j] = in[j].data();
          out[j].resize(3 * rate);
          out_ptr[j] = out[j].data();
        }
        zyn::pq::KeccakX4State st;
        zyn::pq::KeccakX4AbsorbOnce(&st, rate, 0x1F, in_ptr, len);
        // Output comes in whole blocks only, so each buffer needs the full 3 * rate bytes.
        zyn::pq::KeccakX4SqueezeBlocks(out_ptr, 3, &st, rate);
        for (int j = 0; j < 4; j++) {
          std::vector<uint8_t> expect(3 * rate);
          if (rate == zyn::pq::kShake128Rate) {
            zyn::pq::Shake128(expect.data(), expect.size(), in[j].data(), len);
          } else {
            zyn::pq::Shake256(expect.data(), expect.size(), in[j].data(), len);
          }
          EXPECT_EQ(out[j], expect) << j;
        }
      }
    }
  });
}

// A sponge riding on a four-way squeeze takes one whole block per
// permutation while its input allows, leaves the rest, and disturbs
// neither the four sponges nor its own result; its input grows between
// squeezes as a caller's would.
TEST(Fips202, RiderAbsorbsWholeBlocksAlongsideTheFourWaySqueeze) {
  using zyn::pq::kShake128Rate;
  using zyn::pq::kShake256Rate;
  const std::vector<uint8_t> long_input = Pattern(3 * kShake256Rate + 10);
  pqtest::OnEveryPath([&] {
    std::vector<uint8_t> in[4], out[4];
    const uint8_t *in_ptr[4];
    uint8_t *out_ptr[4], *later_ptr[4];
    for (int j = 0; j < 4; j++) {
      in[j] = Pattern(34);
      in[j][0] = static_cast<uint8_t>(j);
      in_ptr[j] = in[j].data();
      out[j].resize(5 * kShake128Rate);
      out_ptr[j] = out[j].data();
      // The second squeeze continues one block in, so out ends up holding five consecutive blocks.
      later_ptr[j] = out[j].data() + kShake128Rate;
    }
    KeccakState one;
    zyn::pq::Shake256Init(&one);
    // The rider is first offered 141 bytes. One output block means one permutation, which takes
    // 136 of them and leaves 5.
    zyn::pq::KeccakRider rider{&one, long_input.data(), kShake256Rate + 5};
    zyn::pq::KeccakX4State st;
    zyn::pq::KeccakX4AbsorbOnce(&st, kShake128Rate, 0x1F, in_ptr, 34);
    zyn::pq::KeccakX4SqueezeBlocks(out_ptr, 1, &st, kShake128Rate, &rider);
    EXPECT_EQ(rider.len, 5u);
    // The rider's pointer has already moved on by 136, so the remaining length is 418 - 136 = 282,
    // or two blocks and 10 bytes.
    rider.len = long_input.size() - kShake256Rate;
    // Four permutations run but only two whole blocks are left, so the last two must leave the
    // rider's state alone.
    zyn::pq::KeccakX4SqueezeBlocks(later_ptr, 4, &st, kShake128Rate, &rider);
    EXPECT_EQ(rider.len, 10u);
    EXPECT_EQ(rider.in, long_input.data() + 3 * kShake256Rate);

    // The 10 bytes left over never ride along; the caller absorbs them in the ordinary way before
    // squeezing.
    KeccakAbsorb(&one, rider.in, rider.len);
    std::vector<uint8_t> digest(48);
    KeccakSqueeze(&one, digest.data(), digest.size());
    EXPECT_EQ(digest, OpenSslDigest(EVP_shake256(), long_input, 48));
    for (int j = 0; j < 4; j++) EXPECT_EQ(out[j], OpenSslDigest(EVP_shake128(), in[j], out[j].size())) << j;
  });
}

}  // namespace
