// Many threads sharing one facade context, as the token's sessions do.
#include <atomic>
#include <cstring>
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
