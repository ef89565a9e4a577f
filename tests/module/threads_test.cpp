// Many threads sharing one facade context, as the token's sessions do.
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "module_fixture.h"

namespace {

class Threads : public BothModules {};

// Each thread looks digests and ciphers up, hashes, runs an AES-GCM round
// trip and draws random bytes; every result must be right.
TEST_P(Threads, SharedContextGivesCorrectResults) {
  std::atomic<int> failures{0};
  auto work = [&](int seed) {
    for (int i = 0; i < 100; ++i) {
      const EVP_MD *md = ZYN_EVP_get_digestbyname(zyn(), i % 2 ? "SHA256" : "sha256");
      EVP_MD_CTX *ctx = ZYN_EVP_MD_CTX_new(zyn());
      unsigned char out[32];
      unsigned int len = 0;
      bool ok = ZYN_EVP_DigestInit(zyn(), ctx, md) == 1 && ZYN_EVP_DigestUpdate(zyn(), ctx, "abc", 3) == 1 &&
                ZYN_EVP_DigestFinal(zyn(), ctx, out, &len) == 1 &&
                ToHex(out, len) == "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
      ZYN_EVP_MD_CTX_free(zyn(), ctx);

      unsigned char key[16], iv[12], msg[40], ct[40], pt[40], tag[16];
      memset(key, seed, sizeof(key));
      ok = ok && ZYN_RAND_bytes(zyn(), iv, sizeof(iv)) == 1 && ZYN_RAND_bytes(zyn(), msg, sizeof(msg)) == 1;
      size_t n = 0, fin = 0;
      ZYN_AES_GCM_CTX *gcm = ZYN_AES_GCM_CTX_new(zyn());
      ok = ok && ZYN_AES_GCM_Init(zyn(), gcm, iv, sizeof(iv), key, sizeof(key)) == 1 &&
           ZYN_AES_GCM_EncryptUpdate(zyn(), gcm, nullptr, 0, msg, sizeof(msg), ct, &n) == 1 &&
           ZYN_AES_GCM_EncryptFinal(zyn(), gcm, ct + n, &fin, tag) == 1 &&
           ZYN_AES_GCM_Init(zyn(), gcm, iv, sizeof(iv), key, sizeof(key)) == 1 &&
           ZYN_AES_GCM_DecryptUpdate(zyn(), gcm, nullptr, 0, ct, sizeof(ct), pt, &n) == 1 &&
           ZYN_AES_GCM_DecryptFinal(zyn(), gcm, pt + n, &fin, tag, 16) == 1 && memcmp(pt, msg, sizeof(msg)) == 0;
      ZYN_AES_GCM_CTX_free(zyn(), gcm);
      if (!ok) ++failures;
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) threads.emplace_back(work, t);
  for (auto &t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

struct AbcDigest {
  const char *name;
  const char *hex;
};

// Digests from the default provider and one from the legacy provider.
constexpr AbcDigest kAbcDigests[] = {
    {"SHA1", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"SHA256", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"SHA512",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
     "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
    {"SHA3-256", "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"},
    {"RIPEMD160", "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc"},
};

// HMAC-SHA-256 of RFC 4231 test case 1 (key: 20 bytes 0x0b, "Hi There").
constexpr char kHmacSha256Hex[] = "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7";

// The AES-128 example of FIPS 197: key, plaintext block, ciphertext block.
constexpr unsigned char kAesKey[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                       0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
constexpr unsigned char kAesPlain[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                         0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
constexpr char kAesCipherHex[] = "69c4e0d86a7b0430d8cdb78070b4c55a";

// Threads digest, MAC and encrypt often with digests and a cipher the main
// thread looked up once, each on contexts of its own, and leave contexts half
// done when they end. Every answer must be right, a context must name the
// digest or cipher it was given, and the half-done contexts must finish and
// copy after their threads are gone (and after new threads took over what
// the old ones held).
TEST_P(Threads, SharedAlgorithmsGiveKnownAnswersAndContextsOutliveThreads) {
  std::vector<const EVP_MD *> mds;
  for (const AbcDigest &d : kAbcDigests) {
    mds.push_back(ZYN_EVP_get_digestbyname(zyn(), d.name));
    ASSERT_NE(mds.back(), nullptr) << d.name;
  }
  const EVP_CIPHER *aes = ZYN_EVP_get_cipherbyname(zyn(), "AES-128-ECB");
  ASSERT_NE(aes, nullptr);
  // Encrypts the example block on a context set up with aes.
  auto encrypts_example = [&](EVP_CIPHER_CTX *ctx) {
    unsigned char out[32];
    int len = 0, tail = 0;
    return ZYN_EVP_CIPHER_CTX_cipher(zyn(), ctx) == aes &&
           ZYN_EVP_EncryptUpdate(zyn(), ctx, out, &len, kAesPlain, sizeof(kAesPlain)) == 1 &&
           ZYN_EVP_EncryptFinal(zyn(), ctx, out + len, &tail) == 1 &&
           ToHex(out, static_cast<size_t>(len + tail)) == kAesCipherHex;
  };
  auto starts_aes = [&](EVP_CIPHER_CTX *ctx) {
    return ZYN_EVP_EncryptInit(zyn(), ctx, aes, kAesKey, nullptr) == 1 &&
           ZYN_EVP_CIPHER_CTX_set_padding(zyn(), ctx, 0) == 1;
  };
  constexpr int kThreads = 4;
  std::atomic<int> failures{0};
  std::vector<EVP_MD_CTX *> left(2 * kThreads, nullptr);
  std::vector<EVP_CIPHER_CTX *> left_ciphers(2 * kThreads, nullptr);
  auto work = [&](int slot) {
    EVP_MD_CTX *ctx = ZYN_EVP_MD_CTX_new(zyn());
    HMAC_CTX *hmac = ZYN_HMAC_CTX_new(zyn());
    EVP_CIPHER_CTX *cipher_ctx = ZYN_EVP_CIPHER_CTX_new(zyn());
    const std::string key(20, '\x0b');
    for (int i = 0; i < 400; ++i) {
      size_t k = static_cast<size_t>(i + slot) % mds.size();
      unsigned char out[64];
      unsigned int len = 0;
      bool ok = ZYN_EVP_DigestInit(zyn(), ctx, mds[k]) == 1 && ZYN_EVP_MD_CTX_md(zyn(), ctx) == mds[k] &&
                ZYN_EVP_DigestUpdate(zyn(), ctx, "abc", 3) == 1 && ZYN_EVP_DigestFinal(zyn(), ctx, out, &len) == 1 &&
                ToHex(out, len) == kAbcDigests[k].hex;
      ok = ok && ZYN_HMAC_Init(zyn(), hmac, key.data(), static_cast<int>(key.size()), mds[1]) == 1 &&
           ZYN_HMAC_Update(zyn(), hmac, reinterpret_cast<const unsigned char *>("Hi There"), 8) == 1 &&
           ZYN_HMAC_Final(zyn(), hmac, out, &len) == 1 && ToHex(out, len) == kHmacSha256Hex;
      ok = ok && starts_aes(cipher_ctx) && encrypts_example(cipher_ctx);
      if (!ok) ++failures;
    }
    ZYN_EVP_CIPHER_CTX_free(zyn(), cipher_ctx);
    ZYN_HMAC_CTX_free(zyn(), hmac);
    ZYN_EVP_MD_CTX_free(zyn(), ctx);
    EVP_MD_CTX *half = ZYN_EVP_MD_CTX_new(zyn());
    if (ZYN_EVP_DigestInit(zyn(), half, mds[1]) != 1 || ZYN_EVP_DigestUpdate(zyn(), half, "ab", 2) != 1) ++failures;
    left[static_cast<size_t>(slot)] = half;
    EVP_CIPHER_CTX *started = ZYN_EVP_CIPHER_CTX_new(zyn());
    if (!starts_aes(started)) ++failures;
    left_ciphers[static_cast<size_t>(slot)] = started;
  };
  for (int wave = 0; wave < 2; ++wave) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(work, wave * kThreads + t);
    for (auto &t : threads) t.join();
  }
  EXPECT_EQ(failures.load(), 0);

  EVP_MD_CTX *copy = ZYN_EVP_MD_CTX_new(zyn());
  for (EVP_MD_CTX *half : left) {
    unsigned char out[32];
    unsigned int len = 0;
    ASSERT_EQ(ZYN_EVP_MD_CTX_copy(zyn(), copy, half), 1);
    EXPECT_EQ(ZYN_EVP_MD_CTX_md(zyn(), copy), mds[1]);
    ASSERT_EQ(ZYN_EVP_DigestUpdate(zyn(), half, "c", 1), 1);
    ASSERT_EQ(ZYN_EVP_DigestFinal(zyn(), half, out, &len), 1);
    EXPECT_EQ(ToHex(out, len), kAbcDigests[1].hex);
    ASSERT_EQ(ZYN_EVP_DigestUpdate(zyn(), copy, "c", 1), 1);
    ASSERT_EQ(ZYN_EVP_DigestFinal(zyn(), copy, out, &len), 1);
    EXPECT_EQ(ToHex(out, len), kAbcDigests[1].hex);
    ZYN_EVP_MD_CTX_free(zyn(), half);
  }
  ZYN_EVP_MD_CTX_free(zyn(), copy);
  for (EVP_CIPHER_CTX *started : left_ciphers) {
    EXPECT_TRUE(encrypts_example(started));
    ZYN_EVP_CIPHER_CTX_free(zyn(), started);
  }
}

// One generator shared by threads: its lock serialises the calls.
TEST_P(Threads, SharedGeneratorStaysUsable) {
  ZYN_RNG_CTX *rng = ZYN_RNG_CTX_new(zyn());
  ASSERT_EQ(ZYN_RNG_CTX_Init(zyn(), rng, ZYN_get_RNGbyname(zyn(), "HMAC-DRBG"), nullptr, 0, nullptr, 0), 0u);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      unsigned char buf[64];
      for (int i = 0; i < 200; ++i) {
        if (ZYN_RNG_Generate(zyn(), rng, buf, sizeof(buf), nullptr, 0) != 0) ++failures;
      }
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  ZYN_RNG_CTX_free(zyn(), rng);
}

INSTANTIATE_TEST_SUITE_P(Modules, Threads, testing::Values(Generation::kNew, Generation::kLegacy), GenerationName);

}  // namespace
