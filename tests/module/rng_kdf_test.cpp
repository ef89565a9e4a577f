// The SP 800-90A generators, the module's RAND functions, the SP 800-108 KDF,
// PBKDF2 and password-based encryption, through the facade on both modules.
#include <algorithm>
#include <cstring>

#include "module_fixture.h"
#include "vectors.h"

namespace {

// Checks the random generators and key derivation against published vectors, an independent
// calculation or a round trip, on both module generations. The generator calls report 0 for
// success and 1 for failure, the reverse of the other integer-returning entries here, which give 1
// for success, so these two constants keep the conventions apart. A generator context is created,
// initialised with a method and then used. How it was seeded at that point decides which later
// reseeding it accepts. CounterKdf rebuilds the SP 800-108 result from plain MAC calls, so the
// facade's KDF is compared with a second route.
constexpr unsigned int kRngOk = 0;
constexpr unsigned int kRngFail = 1;

class RngKdf : public BothModules {};

TEST_P(RngKdf, CtrDrbgCavpVector) {
  Vector v = LoadVectors("ctr_drbg.txt").front();
  // Init has no separate nonce argument, so entropy and nonce are joined into one seed, in that
  // order.
  Bytes seed = FromHex(v["entropy"] + v["nonce"]), pers = FromHex(v["pers"]), reseed = FromHex(v["reseed_entropy"]);
  const ZYN_RNG_METHOD *ctr = ZYN_get_RNGbyname(zyn(), "CTR-DRBG");
  ASSERT_NE(ctr, nullptr);
  ZYN_RNG_CTX *ctx = ZYN_RNG_CTX_new(zyn());
  ASSERT_NE(ctx, nullptr);
  ASSERT_EQ(ZYN_RNG_CTX_Init(zyn(), ctx, ctr, seed.data(), seed.size(), pers.data(), pers.size()), kRngOk);
  ASSERT_EQ(ZYN_RNG_ReSeed(zyn(), ctx, reseed.data(), reseed.size()), kRngOk);
  unsigned char out[64];
  ASSERT_EQ(ZYN_RNG_Generate(zyn(), ctx, out, sizeof(out), nullptr, 0), kRngOk);
  // The vector's expected bytes belong to the second request. The first output is overwritten on
  // purpose, but the call is needed because it advances the generator's state.
  ASSERT_EQ(ZYN_RNG_Generate(zyn(), ctx, out, sizeof(out), nullptr, 0), kRngOk);
  EXPECT_EQ(ToHex(out, sizeof(out)), v["returned"]);
  int strength = 0;
  // Control 2 writes its answer through the pointer; the 256 is the security strength in bits.
  EXPECT_EQ(ZYN_RNG_CTX_ctrl(zyn(), ctx, 2, 0, &strength), kRngOk);
  EXPECT_EQ(strength, 256);
  ZYN_RNG_CTX_free(zyn(), ctx);
}

TEST_P(RngKdf, GeneratorsDrawTheirOwnEntropy) {
  // The lower-case name checks that the lookup ignores case.
  for (const char *name : {"CTR-DRBG", "hash-drbg", "HMAC-DRBG"}) {
    const ZYN_RNG_METHOD *method = ZYN_get_RNGbyname(zyn(), name);
    ASSERT_NE(method, nullptr) << name;
    ZYN_RNG_CTX *ctx = ZYN_RNG_CTX_new(zyn());
    // A null seed of length 0 makes the generator fetch its own entropy, while the single byte "p"
    // is personalisation. This choice lasts, and the caller-supplied reseed below fails because of
    // it.
    ASSERT_EQ(ZYN_RNG_CTX_Init(zyn(), ctx, method, nullptr, 0, reinterpret_cast<const unsigned char *>("p"), 1),
              kRngOk);
    // 100000 bytes exceed the 65536 that SP 800-90A allows in one request, so the call has to be
    // served in several pieces.
    unsigned char a[100000], b[32];
    ASSERT_EQ(ZYN_RNG_Generate(zyn(), ctx, a, sizeof(a), reinterpret_cast<const unsigned char *>("ad"), 2), kRngOk)
        << name;
    ASSERT_EQ(ZYN_RNG_CTX_ctrl(zyn(), ctx, 1, 1, nullptr), kRngOk);  // prediction resistance
    ASSERT_EQ(ZYN_RNG_Generate(zyn(), ctx, b, sizeof(b), nullptr, 0), kRngOk);
    // Compares b with the first 32 bytes of a; the rest of a is not looked at.
    EXPECT_NE(memcmp(a, b, sizeof(b)), 0);
    EXPECT_EQ(ZYN_RNG_ReSeed(zyn(), ctx, nullptr, 0), kRngOk);
    // Caller entropy needs a generator instantiated with caller entropy.
    EXPECT_EQ(ZYN_RNG_ReSeed(zyn(), ctx, b, sizeof(b)), kRngFail);
    EXPECT_EQ(ZYN_RNG_CTX_ctrl(zyn(), ctx, 3, 10, nullptr), kRngOk);
    EXPECT_EQ(ZYN_RNG_CTX_ctrl(zyn(), ctx, 99, 0, nullptr), kRngFail);
    // After control 4 the context still exists but has no usable state: generating fails, and the
    // context still has to be freed.
    EXPECT_EQ(ZYN_RNG_CTX_ctrl(zyn(), ctx, 4, 0, nullptr), kRngOk);
    EXPECT_EQ(ZYN_RNG_Generate(zyn(), ctx, b, sizeof(b), nullptr, 0), kRngFail);  // uninstantiated
    ZYN_RNG_CTX_free(zyn(), ctx);
  }
  EXPECT_EQ(ZYN_get_RNGbyname(zyn(), "DUAL-EC"), nullptr);
  EXPECT_EQ(ZYN_RNG_CTX_Init(zyn(), nullptr, nullptr, nullptr, 0, nullptr, 0), kRngFail);
  ZYN_RNG_CTX *ctx = ZYN_RNG_CTX_new(zyn());
  unsigned char short_seed[8] = {};
  // Eight bytes are 64 bits, too little for a generator of 256-bit strength, so Init must refuse.
  EXPECT_EQ(ZYN_RNG_CTX_Init(zyn(), ctx, ZYN_get_RNGbyname(zyn(), "CTR-DRBG"), short_seed, 8, nullptr, 0), kRngFail);
  // A failed Init must not leave a context that produces output; short_seed is just the output
  // buffer here.
  EXPECT_EQ(ZYN_RNG_Generate(zyn(), ctx, short_seed, 8, nullptr, 0), kRngFail);
  ZYN_RNG_CTX_free(zyn(), ctx);
}

TEST_P(RngKdf, ModuleRandomBytesAndSeeding) {
  unsigned char a[48] = {}, b[48] = {};
  ASSERT_EQ(ZYN_RAND_bytes(zyn(), a, sizeof(a)), 1);
  ZYN_RAND_seed(zyn(), "caller bytes", 12);
  ASSERT_EQ(ZYN_RAND_bytes(zyn(), b, sizeof(b)), 1);
  EXPECT_NE(memcmp(a, b, sizeof(a)), 0);
  EXPECT_EQ(ZYN_RAND_bytes(zyn(), nullptr, 4), 0);
  EXPECT_EQ(ZYN_RAND_bytes(zyn(), a, -1), 0);
  // No result is checked: the call merely has to return when given a null buffer with a length of
  // 5.
  ZYN_RAND_seed(zyn(), nullptr, 5);
}

// SP 800-108 counter mode computed with the module's MACs:
// K(i) = PRF(key, [i]32 || label || 0x00 || context || [L]32).
Bytes CounterKdf(FacadeContext *zyn, bool cmac, const char *algorithm, const Bytes &key, const Bytes &label,
                 const Bytes &context, size_t out_len) {
  Bytes out;
  // L is the total output length in bits, the same in each block. For 75 bytes it is 600, stored
  // as 00 00 02 58.
  uint32_t bits = static_cast<uint32_t>(out_len * 8);
  for (uint32_t i = 1; out.size() < out_len; ++i) {
    // With a 16-byte label and a 32-byte context the block is 4 + 16 + 1 + 32 + 4 = 57 bytes. The
    // zero fill supplies the separator at index 20, which nothing writes later.
    Bytes block(4 + label.size() + 1 + context.size() + 4, 0);
    for (size_t k = 0; k < 4; ++k) {
      // Big-endian: k = 0 shifts by 24 and k = 3 by 0, so counter 1 becomes 00 00 00 01.
      block[k] = static_cast<unsigned char>(i >> (24 - 8 * k));
      block[block.size() - 4 + k] = static_cast<unsigned char>(bits >> (24 - 8 * k));
    }
    std::copy(label.begin(), label.end(), block.begin() + 4);
    std::copy(context.begin(), context.end(), block.begin() + 4 + static_cast<ptrdiff_t>(label.size()) + 1);
    // Large enough for the longest MAC used, the 64 bytes of HMAC-SHA512; CMAC with AES fills 16.
    unsigned char mac[64];
    size_t mac_len = sizeof(mac);
    if (cmac) {
      CMAC_CTX *ctx = ZYN_CMAC_CTX_new(zyn);
      ZYN_CMAC_Init(zyn, ctx, key.data(), key.size(), ZYN_EVP_get_cipherbyname(zyn, algorithm));
      ZYN_CMAC_Update(zyn, ctx, block.data(), block.size());
      ZYN_CMAC_Final(zyn, ctx, mac, &mac_len);
      ZYN_CMAC_CTX_free(zyn, ctx);
    } else {
      HMAC_CTX *ctx = ZYN_HMAC_CTX_new(zyn);
      unsigned int len = 0;
      ZYN_HMAC_Init(zyn, ctx, key.data(), static_cast<int>(key.size()), ZYN_EVP_get_digestbyname(zyn, algorithm));
      ZYN_HMAC_Update(zyn, ctx, block.data(), block.size());
      ZYN_HMAC_Final(zyn, ctx, mac, &len);
      mac_len = len;
      ZYN_HMAC_CTX_free(zyn, ctx);
    }
    out.insert(out.end(), mac, mac + mac_len);
  }
  // Whole MAC blocks were appended, so the tail is cut. For 75 bytes CMAC makes 5 blocks (80
  // bytes), SHA-256 makes 3 (96) and SHA-512 makes 2 (128).
  out.resize(out_len);
  return out;
}

TEST_P(RngKdf, Sp800_108CounterModeMatchesItsDefinition) {
  struct Case {
    const char *name;
    bool cmac;
    const char *algorithm;
    size_t key_len;
  };
  Bytes label(16, 0x4c), context(32, 0x43);
  // CTR in these names is the KDF's counter mode, not a cipher mode. The CMAC underneath is keyed
  // through the CBC cipher, hence the different algorithm name.
  for (const Case &c : {Case{"AES-256-CTR", true, "AES-256-CBC", 32}, Case{"HMAC-SHA256-CTR", false, "SHA256", 32},
                        Case{"hmac-sha512-ctr", false, "SHA512", 64}}) {
    const ZYN_KDF *kdf = ZYN_SP800_108_get_KDFbyname(zyn(), c.name);
    ASSERT_NE(kdf, nullptr) << c.name;
    Bytes key(c.key_len);
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i);
    // 32 bytes need no cut for CMAC or SHA-256, while 75 is no multiple of any block size and
    // forces a partial last block.
    for (size_t out_len : {size_t{32}, size_t{75}}) {
      Bytes out(out_len);
      ASSERT_EQ(ZYN_SP800_108_KDF(zyn(), kdf, key.data(), key.size(), label.data(), label.size(), context.data(),
                                  context.size(), out.data(), out.size()),
                1);
      EXPECT_EQ(ToHex(out), ToHex(CounterKdf(zyn(), c.cmac, c.algorithm, key, label, context, out_len))) << c.name;
    }
  }
  const ZYN_KDF *kdf = ZYN_SP800_108_get_KDFbyname(zyn(), "AES-256-CTR");
  unsigned char out[32];
  EXPECT_EQ(ZYN_SP800_108_get_KDFbyname(zyn(), "MD5-CTR"), nullptr);
  EXPECT_EQ(ZYN_SP800_108_KDF(zyn(), kdf, nullptr, 32, nullptr, 0, nullptr, 0, out, 32), 0);
  // A zero output length is an error, not an empty success.
  EXPECT_EQ(ZYN_SP800_108_KDF(zyn(), kdf, out, 32, nullptr, 0, nullptr, 0, out, 0), 0);
  EXPECT_EQ(ZYN_SP800_108_KDF(zyn(), nullptr, out, 32, nullptr, 0, nullptr, 0, out, 32), 0);
}

TEST_P(RngKdf, Pbkdf2Rfc6070OnTheNewModule) {
  // RFC 6070 (PBKDF2-HMAC-SHA1); a new-module-only entry.
  unsigned char out[25];
  const EVP_MD *sha1 = ZYN_EVP_get_digestbyname(zyn(), "SHA1");
  const auto *salt = reinterpret_cast<const unsigned char *>("salt");
  int result = ZYN_PKCS5_PBKDF2_HMAC(zyn(), "password", 8, salt, 4, 4096, sha1, 20, out);
  if (GetParam() == Generation::kLegacy) {
    EXPECT_EQ(result, -3);
    return;
  }
  ASSERT_EQ(result, 1);
  EXPECT_EQ(ToHex(out, 20), "4b007901b765489abead49d926f721d065a429c1");
  // A password length of -1 means the text is measured up to its terminator, giving the same 8
  // bytes as before.
  ASSERT_EQ(ZYN_PKCS5_PBKDF2_HMAC(zyn(), "password", -1, salt, 4, 2, sha1, 20, out), 1);
  EXPECT_EQ(ToHex(out, 20), "ea6c014dc72d6f8ccd1ed92ace1d41f0d8de8957");
  // 25 bytes are more than one 20-byte SHA-1 block, so a second block is computed and 5 bytes of
  // it are used.
  ASSERT_EQ(ZYN_PKCS5_PBKDF2_HMAC(zyn(), "passwordPASSWORDpassword", 24,
                                  reinterpret_cast<const unsigned char *>("saltSALTsaltSALTsaltSALTsaltSALTsalt"), 36,
                                  4096, sha1, 25, out),
            1);
  EXPECT_EQ(ToHex(out, 25), "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038");
  // Zero iterations are refused, and so is a missing digest in the next call.
  EXPECT_EQ(ZYN_PKCS5_PBKDF2_HMAC(zyn(), "p", 1, salt, 4, 0, sha1, 20, out), 0);
  EXPECT_EQ(ZYN_PKCS5_PBKDF2_HMAC(zyn(), "p", 1, salt, 4, 1, nullptr, 20, out), 0);
}

TEST_P(RngKdf, PasswordBasedEncryptionRoundTrips) {
  unsigned char salt[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  unsigned char iv[16] = {9};
  const EVP_CIPHER *aes = ZYN_EVP_get_cipherbyname(zyn(), "AES-256-CBC");
  X509_ALGOR *algors[] = {
      ZYN_PKCS5_pbe2_set(zyn(), aes, 2048, salt, sizeof(salt)),
      ZYN_PKCS5_pbe2_set_iv(zyn(), aes, 2048, salt, sizeof(salt), iv, 163 /* hmacWithSHA1 */),
      ZYN_PKCS5_pbe_set(zyn(), 149 /* pbeWithSHA1And3-KeyTripleDES-CBC */, 2048, salt, sizeof(salt)),
  };
  // The message has 43 bytes, which padding brings to 48 with both 16-byte and 8-byte cipher
  // blocks. The ciphertext is therefore longer than the message in all three schemes.
  const char *message = "a message of some forty-odd bytes in length";
  int message_len = static_cast<int>(strlen(message));
  for (X509_ALGOR *algor : algors) {
    ASSERT_NE(algor, nullptr);
    unsigned char *ct = nullptr;
    int ct_len = 0;
    // The last argument selects encryption (1) or decryption (0). The output buffer is allocated
    // by the call and released by the test.
    ASSERT_NE(ZYN_PKCS12_pbe_crypt(zyn(), algor, "secret", reinterpret_cast<const unsigned char *>(message),
                                   message_len, &ct, &ct_len, 1),
              nullptr);
    EXPECT_GT(ct_len, message_len);
    unsigned char *pt = nullptr;
    int pt_len = 0;
    ASSERT_NE(ZYN_PKCS12_pbe_crypt(zyn(), algor, "secret", ct, ct_len, &pt, &pt_len, 0), nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(pt), static_cast<size_t>(pt_len)), message);
    ZYN_CRYPTO_free(zyn(), pt);
    // The wrong password fails the padding check (or yields other bytes).
    unsigned char *wrong = nullptr;
    int wrong_len = 0;
    // Random-looking plaintext sometimes ends in valid padding by chance, so success is allowed as
    // long as the bytes differ. The buffer is freed on that path alone.
    if (ZYN_PKCS12_pbe_crypt(zyn(), algor, "Secret", ct, ct_len, &wrong, &wrong_len, 0) != nullptr) {
      EXPECT_NE(std::string(reinterpret_cast<char *>(wrong), static_cast<size_t>(wrong_len)), message);
      ZYN_CRYPTO_free(zyn(), wrong);
    }
    ZYN_CRYPTO_free(zyn(), ct);
    // Null input with a length of 4 must fail. ct was freed just above and serves here merely as
    // the place for an output pointer.
    EXPECT_EQ(ZYN_PKCS12_pbe_crypt(zyn(), algor, "secret", nullptr, 4, &ct, &ct_len, 1), nullptr);
    ZYN_X509_ALGOR_free(zyn(), algor);
  }
  EXPECT_EQ(ZYN_PKCS5_pbe2_set(zyn(), nullptr, 2048, salt, sizeof(salt)), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Modules, RngKdf, testing::Values(Generation::kNew, Generation::kLegacy), GenerationName);

}  // namespace
