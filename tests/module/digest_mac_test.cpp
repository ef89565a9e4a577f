// Digests, HMAC, CMAC, block ciphers and Base64 through the facade, with
// published known answers, on both module generations.
#include <strings.h>

#include <cstring>

#include "module_fixture.h"
#include "vectors.h"

namespace {

class Digests : public BothModules {
 protected:
  // The digest of msg repeated `repeat` times, fed in one update per copy.
  std::string Digest(const char *name, const Bytes &msg, int repeat) {
    const EVP_MD *md = ZYN_EVP_get_digestbyname(zyn(), name);
    // The error texts can't equal a hex digest, so a failed lookup or call shows up in the
    // comparison as a mismatch that says which it was.
    if (md == nullptr) return "unknown digest";
    EVP_MD_CTX *ctx = ZYN_EVP_MD_CTX_new(zyn());
    unsigned char out[64];
    unsigned int len = 0;
    bool ok = ZYN_EVP_DigestInit(zyn(), ctx, md) == 1;
    // Message "ab" with repeat 3 is hashed as "ababab" in three updates. The first failure clears
    // ok, which skips the remaining steps but still reaches the free below.
    for (int i = 0; ok && i < repeat; ++i) ok = ZYN_EVP_DigestUpdate(zyn(), ctx, msg.data(), msg.size()) == 1;
    ok = ok && ZYN_EVP_DigestFinal(zyn(), ctx, out, &len) == 1;
    ZYN_EVP_MD_CTX_free(zyn(), ctx);
    if (!ok) return "failed";
    // Checks the size property against the length really produced, for each digest that passes
    // through here.
    EXPECT_EQ(static_cast<int>(len), ZYN_EVP_MD_size(zyn(), md));
    return ToHex(out, len);
  }
};

TEST_P(Digests, KnownAnswers) {
  auto vectors = LoadVectors("digests.txt");
  // Without this check an empty vector list would let the loop pass without testing anything.
  ASSERT_GT(vectors.size(), 20u);
  for (auto &v : vectors) {
    EXPECT_EQ(Digest(v["digest"].c_str(), FromHex(v["msg"]), std::stoi(v["repeat"])), v["md"]) << v["digest"];
  }
}

TEST_P(Digests, PropertiesNamesAndContexts) {
  const EVP_MD *sha256 = ZYN_EVP_get_digestbyname(zyn(), "sha256");
  ASSERT_NE(sha256, nullptr);
  // Aliases and case resolve to the same cached digest.
  EXPECT_EQ(ZYN_EVP_get_digestbyname(zyn(), "SHA256"), sha256);
  EXPECT_EQ(ZYN_EVP_get_digestbyname(zyn(), "SHA2-256"), sha256);
  // Only checked for being found, not for being the same pointer as sha256.
  EXPECT_NE(ZYN_EVP_get_digestbyname(zyn(), "RSA-SHA256"), nullptr);
  EXPECT_EQ(ZYN_EVP_get_digestbyname(zyn(), "MD2"), nullptr);
  EXPECT_EQ(ZYN_EVP_get_digestbyname(zyn(), "no-such-digest"), nullptr);
  EXPECT_EQ(ZYN_EVP_get_digestbyname(zyn(), nullptr), nullptr);
  // The next two checks tie this number to its short name and to its dotted identifier, so the
  // three lookups have to agree.
  EXPECT_EQ(ZYN_EVP_MD_type(zyn(), sha256), 672);
  EXPECT_STREQ(ZYN_OBJ_nid2sn(zyn(), 672), "SHA256");
  EXPECT_EQ(ZYN_OBJ_txt2nid(zyn(), "2.16.840.1.101.3.4.2.1"), 672);
  EXPECT_EQ(ZYN_EVP_MD_block_size(zyn(), sha256), 64);

  // A copy continues independently; cleanup and init empty a context.
  EVP_MD_CTX *a = ZYN_EVP_MD_CTX_new(zyn());
  EVP_MD_CTX *b = ZYN_EVP_MD_CTX_new(zyn());
  ASSERT_EQ(ZYN_EVP_DigestInit(zyn(), a, sha256), 1);
  ASSERT_EQ(ZYN_EVP_DigestUpdate(zyn(), a, "ab", 2), 1);
  // Copied after "ab" has gone in. Adding "c" to b alone must then give the SHA-256 of "abc",
  // while a still holds "ab".
  ASSERT_EQ(ZYN_EVP_MD_CTX_copy(zyn(), b, a), 1);
  EXPECT_EQ(ZYN_EVP_MD_CTX_md(zyn(), b), sha256);
  ASSERT_EQ(ZYN_EVP_DigestUpdate(zyn(), b, "c", 1), 1);
  unsigned char out[32];
  unsigned int len = 0;
  ASSERT_EQ(ZYN_EVP_DigestFinal(zyn(), b, out, &len), 1);
  EXPECT_EQ(ToHex(out, len), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Cleanup empties a but doesn't release it. The calls on an empty context below use it, and it
  // is freed at the end.
  EXPECT_EQ(ZYN_EVP_MD_CTX_cleanup(zyn(), a), 1);
  EXPECT_EQ(ZYN_EVP_MD_CTX_md(zyn(), a), nullptr);
  ZYN_EVP_MD_CTX_init(zyn(), b);
  // Calls on an empty context fail instead of crashing.
  EXPECT_EQ(ZYN_EVP_DigestUpdate(zyn(), a, "x", 1), 0);
  EXPECT_EQ(ZYN_EVP_DigestFinal(zyn(), a, out, &len), 0);
  EXPECT_EQ(ZYN_EVP_DigestInit(zyn(), nullptr, sha256), 0);
  // A null digest means keeping the one already set; a was emptied above, so there is none to
  // keep.
  EXPECT_EQ(ZYN_EVP_DigestInit(zyn(), a, nullptr), 0);
  EXPECT_EQ(ZYN_EVP_MD_size(zyn(), nullptr), -1);
  ZYN_EVP_MD_CTX_free(zyn(), a);
  ZYN_EVP_MD_CTX_free(zyn(), b);
}

void CountDigest(const EVP_MD *md, const char *from, const char *, void *arg) {
  // Entries without a digest or a name are skipped. The comparison ignores case because the
  // spelling of listed names isn't fixed, and arg points at the caller's int counter.
  if (md != nullptr && from != nullptr && strcasecmp(from, "sha256") == 0) ++*static_cast<int *>(arg);
}

TEST_P(Digests, VisitsEveryDigestByName) {
  int sha256_seen = 0;
  ZYN_EVP_MD_do_all_sorted(zyn(), CountDigest, &sha256_seen);
  // A lower bound, since the same digest may be listed under more than one spelling.
  EXPECT_GE(sha256_seen, 1);
}

TEST_P(Digests, HmacRfc4231) {
  auto vectors = LoadVectors("hmac_rfc4231.txt");
  ASSERT_EQ(vectors.size(), 24u);
  // One context serves all the vectors: each Init with a key and digest starts it afresh, so state
  // left from the case before would show as a wrong MAC.
  HMAC_CTX *ctx = ZYN_HMAC_CTX_new(zyn());
  ASSERT_NE(ctx, nullptr);
  for (auto &v : vectors) {
    Bytes key = FromHex(v["key"]), data = FromHex(v["data"]);
    const EVP_MD *md = ZYN_EVP_get_digestbyname(zyn(), v["digest"].c_str());
    unsigned char mac[64];
    unsigned int len = 0;
    ASSERT_EQ(ZYN_HMAC_Init(zyn(), ctx, key.data(), static_cast<int>(key.size()), md), 1);
    // In two parts, to cover the streaming path.
    ASSERT_EQ(ZYN_HMAC_Update(zyn(), ctx, data.data(), 3), 1);
    // The subtraction is unsigned, so a vector with fewer than 3 data bytes would wrap to a huge
    // length. Eight bytes of data are fed as 3 and then 5.
    ASSERT_EQ(ZYN_HMAC_Update(zyn(), ctx, data.data() + 3, data.size() - 3), 1);
    ASSERT_EQ(ZYN_HMAC_Final(zyn(), ctx, mac, &len), 1);
    EXPECT_EQ(ToHex(mac, len), v["mac"]) << "case " << v["case"] << " " << v["digest"];
  }
  // A null key with a null digest restarts with the key and digest set before.
  unsigned char again[64];
  unsigned int len = 0;
  Bytes last = FromHex(vectors.back()["data"]);
  // Relies on the loop having just finished with the last vector: its key and digest are still in
  // ctx, so its data must give its MAC again. Using ctx for anything else in between would break
  // this.
  ASSERT_EQ(ZYN_HMAC_Init(zyn(), ctx, nullptr, 0, nullptr), 1);
  ASSERT_EQ(ZYN_HMAC_Update(zyn(), ctx, last.data(), last.size()), 1);
  ASSERT_EQ(ZYN_HMAC_Final(zyn(), ctx, again, &len), 1);
  EXPECT_EQ(ToHex(again, len), vectors.back()["mac"]);
  EXPECT_EQ(ZYN_HMAC_Init(zyn(), nullptr, "k", 1, nullptr), 0);
  // A null key with a non-zero length is an error, unlike the null key with length 0 above, which
  // restarts.
  EXPECT_EQ(ZYN_HMAC_Init(zyn(), ctx, nullptr, 5, nullptr), 0);
  ZYN_HMAC_CTX_free(zyn(), ctx);
  // A fresh context without a digest refuses data.
  HMAC_CTX *fresh = ZYN_HMAC_CTX_new(zyn());
  EXPECT_EQ(ZYN_HMAC_Update(zyn(), fresh, last.data(), last.size()), 0);
  EXPECT_EQ(ZYN_HMAC_Final(zyn(), fresh, again, &len), 0);
  ZYN_HMAC_CTX_free(zyn(), fresh);
}

TEST_P(Digests, CmacSp800_38b) {
  auto vectors = LoadVectors("cmac_sp800_38b.txt");
  ASSERT_EQ(vectors.size(), 7u);
  for (auto &v : vectors) {
    Bytes key = FromHex(v["key"]), msg = FromHex(v["msg"]);
    CMAC_CTX *ctx = ZYN_CMAC_CTX_new(zyn());
    ASSERT_NE(ctx, nullptr);
    const EVP_CIPHER *cipher = ZYN_EVP_get_cipherbyname(zyn(), v["cipher"].c_str());
    ASSERT_EQ(ZYN_CMAC_Init(zyn(), ctx, key.data(), key.size(), cipher), 1);
    ASSERT_EQ(ZYN_CMAC_Update(zyn(), ctx, msg.data(), msg.size()), 1);
    unsigned char mac[16];
    // Set to the buffer's size before the call and replaced by the length of the MAC, which the
    // comparison then uses.
    size_t len = sizeof(mac);
    ASSERT_EQ(ZYN_CMAC_Final(zyn(), ctx, mac, &len), 1);
    EXPECT_EQ(ToHex(mac, len), v["mac"]);
    ZYN_CMAC_CTX_free(zyn(), ctx);
  }
  // Single DES comes from the legacy provider; the token's DES MAC uses it.
  CMAC_CTX *ctx = ZYN_CMAC_CTX_new(zyn());
  const unsigned char des_key[8] = {1, 35, 69, 103, 137, 171, 205, 239};
  EXPECT_EQ(ZYN_CMAC_Init(zyn(), ctx, des_key, 8, ZYN_EVP_get_cipherbyname(zyn(), "DES-CBC")), 1);
  EXPECT_EQ(ZYN_CMAC_Init(zyn(), nullptr, des_key, 8, nullptr), 0);
  size_t len = 0;
  // Without a place for the length there is nothing to return, so this fails. With a length
  // pointer and no buffer, the next call is a size query and gives one DES block, 8 bytes.
  EXPECT_EQ(ZYN_CMAC_Final(zyn(), ctx, nullptr, nullptr), 0);
  EXPECT_EQ(ZYN_CMAC_Final(zyn(), ctx, nullptr, &len), 1);
  EXPECT_EQ(len, 8u);
  ZYN_CMAC_CTX_free(zyn(), ctx);
}

INSTANTIATE_TEST_SUITE_P(Modules, Digests, testing::Values(Generation::kNew, Generation::kLegacy), GenerationName);

class Ciphers : public BothModules {
 protected:
  // Encrypts (enc) or decrypts in with the named cipher; "failed" on error.
  std::string Crypt(const char *name, const Bytes &key, const Bytes &iv, const Bytes &in, bool enc, int pad) {
    const EVP_CIPHER *cipher = ZYN_EVP_get_cipherbyname(zyn(), name);
    if (cipher == nullptr) return "unknown cipher";
    EVP_CIPHER_CTX *ctx = ZYN_EVP_CIPHER_CTX_new(zyn());
    // The 32 spare bytes leave room for the padding block that encryption can add to the input's
    // length.
    Bytes out(in.size() + 32);
    int len = 0, fin = 0;
    // ECB modes take no IV and the tests pass an empty one; it is handed on as an explicit null,
    // because data() of an empty vector needn't be null.
    const unsigned char *ivp = iv.empty() ? nullptr : iv.data();
    // Padding is set after the init, once the context has a cipher. As with the digests, a failing
    // step skips the later ones but not the free.
    bool ok = (enc ? ZYN_EVP_EncryptInit(zyn(), ctx, cipher, key.data(), ivp)
                   : ZYN_EVP_DecryptInit(zyn(), ctx, cipher, key.data(), ivp)) == 1 &&
              ZYN_EVP_CIPHER_CTX_set_padding(zyn(), ctx, pad) == 1;
    ok = ok && (enc ? ZYN_EVP_EncryptUpdate(zyn(), ctx, out.data(), &len, in.data(), static_cast<int>(in.size()))
                    : ZYN_EVP_DecryptUpdate(zyn(), ctx, out.data(), &len, in.data(), static_cast<int>(in.size()))) == 1;
    // Final appends after what Update wrote. Encrypting 37 bytes with an 8-byte block and padding
    // gives 32 from Update and 8 from Final, so the result is 40 bytes long.
    ok = ok && (enc ? ZYN_EVP_EncryptFinal(zyn(), ctx, out.data() + len, &fin)
                    : ZYN_EVP_DecryptFinal(zyn(), ctx, out.data() + len, &fin)) == 1;
    ZYN_EVP_CIPHER_CTX_free(zyn(), ctx);
    if (!ok) return "failed";
    out.resize(static_cast<size_t>(len + fin));
    return ToHex(out);
  }
};

TEST_P(Ciphers, KnownAnswersAndRoundTrips) {
  // FIPS 197 appendix C.1 and C.3; SP 800-38A F.2.1 (AES-128-CBC, first block).
  Bytes pt = FromHex("00112233445566778899aabbccddeeff");
  Bytes key16 = FromHex("000102030405060708090a0b0c0d0e0f");
  Bytes key32 = FromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  // Padding is off because the input is exactly one block; with it on, encryption would add a
  // whole second block and the answer wouldn't match.
  EXPECT_EQ(Crypt("AES-128-ECB", key16, {}, pt, true, 0), "69c4e0d86a7b0430d8cdb78070b4c55a");
  EXPECT_EQ(Crypt("AES-256-ECB", key32, {}, pt, true, 0), "8ea2b7ca516745bfeafc49904b496089");
  EXPECT_EQ(Crypt("AES-128-ECB", key16, {}, FromHex("69c4e0d86a7b0430d8cdb78070b4c55a"), false, 0), ToHex(pt));
  EXPECT_EQ(Crypt("AES-128-CBC", FromHex("2b7e151628aed2a6abf7158809cf4f3c"),
                  FromHex("000102030405060708090a0b0c0d0e0f"), FromHex("6bc1bee22e409f96e93d7e117393172a"), true, 0),
            "7649abac8119b246cee98e9b12e9197d");
  // Classic DES (FIPS 81 example: "Now is t" under 0123456789abcdef), from the legacy provider.
  EXPECT_EQ(Crypt("DES-ECB", FromHex("0123456789abcdef"), {}, FromHex("4e6f772069732074"), true, 0),
            "3fa40e8a984d4815");
  // Padded round trips through legacy-provider ciphers.
  Bytes msg(37, 0x5a);
  // 37 is not a multiple of 8 or 16, so the block ciphers here have to add padding and strip it
  // again. RC4 is a stream cipher and keeps the length at 37.
  for (const char *name : {"DES-EDE3-CBC", "BF-CBC", "CAST5-CBC", "RC2-CBC", "RC4", "CAMELLIA-128-CBC"}) {
    const EVP_CIPHER *cipher = ZYN_EVP_get_cipherbyname(zyn(), name);
    ASSERT_NE(cipher, nullptr) << name;
    // Key and IV sizes come from the cipher itself. Where the IV length is 0, as for RC4, the
    // vector is empty and Crypt passes a null.
    Bytes key(static_cast<size_t>(ZYN_EVP_CIPHER_key_length(zyn(), cipher)), 0x11);
    Bytes iv(static_cast<size_t>(ZYN_EVP_CIPHER_iv_length(zyn(), cipher)), 0x22);
    std::string ct = Crypt(name, key, iv, msg, true, 1);
    ASSERT_NE(ct, "failed") << name;
    EXPECT_EQ(Crypt(name, key, iv, FromHex(ct), false, 1), ToHex(msg)) << name;
  }
}

TEST_P(Ciphers, Rc2KeyLengthAndEffectiveBitsFollowTheTokenSequence) {
  // RFC 2268 test: key 88bca90e90875a (7 bytes), effective 64 bits, ECB.
  const EVP_CIPHER *rc2 = ZYN_EVP_get_cipherbyname(zyn(), "RC2-ECB");
  ASSERT_NE(rc2, nullptr);
  EVP_CIPHER_CTX *ctx = ZYN_EVP_CIPHER_CTX_new(zyn());
  Bytes key = FromHex("88bca90e90875a");
  // The cipher is chosen first without a key, so that key length and effective bits can be set
  // before the key is read. RC2 defaults to 16 bytes, and giving the key at this point would read
  // past its 7.
  ASSERT_EQ(ZYN_EVP_EncryptInit(zyn(), ctx, rc2, nullptr, nullptr), 1);
  ASSERT_EQ(ZYN_EVP_CIPHER_CTX_set_key_length(zyn(), ctx, 7), 1);
  ASSERT_EQ(ZYN_EVP_CIPHER_CTX_ctrl(zyn(), ctx, 3 /* set RC2 key bits */, 64, nullptr), 1);
  ASSERT_EQ(ZYN_EVP_CIPHER_CTX_set_padding(zyn(), ctx, 0), 1);
  // A null cipher keeps the one chosen above along with its settings; the key schedule is built
  // here from 7 bytes and 64 effective bits.
  ASSERT_EQ(ZYN_EVP_EncryptInit(zyn(), ctx, nullptr, key.data(), nullptr), 1);
  Bytes pt = FromHex("0000000000000000");
  unsigned char out[16];
  int len = 0;
  // With padding off, Update returns the full 8-byte block at once, so no Final is needed.
  ASSERT_EQ(ZYN_EVP_EncryptUpdate(zyn(), ctx, out, &len, pt.data(), 8), 1);
  EXPECT_EQ(ToHex(out, static_cast<size_t>(len)), "6ccf4308974c267f");
  EXPECT_EQ(ZYN_EVP_CIPHER_CTX_cipher(zyn(), ctx), rc2);
  ZYN_EVP_CIPHER_CTX_free(zyn(), ctx);
}

TEST_P(Ciphers, ContextsCopyFlagsAndBadInput) {
  const EVP_CIPHER *cbc = ZYN_EVP_get_cipherbyname(zyn(), "aes-128-cbc");
  ASSERT_NE(cbc, nullptr);
  // Equal pointers, so lookups that differ in case share one cipher object.
  EXPECT_EQ(ZYN_EVP_get_cipherbyname(zyn(), "AES-128-CBC"), cbc);
  EXPECT_EQ(ZYN_EVP_CIPHER_block_size(zyn(), cbc), 16);
  // The mask leaves the mode and drops the other flags, which the test doesn't fix.
  EXPECT_EQ(ZYN_EVP_CIPHER_flags(zyn(), cbc) & 0x7, 0x2u);  // CBC mode
  EVP_CIPHER_CTX *a = ZYN_EVP_CIPHER_CTX_new(zyn());
  EVP_CIPHER_CTX *b = ZYN_EVP_CIPHER_CTX_new(zyn());
  Bytes key(16, 1), iv(16, 2), msg(32, 3);
  ASSERT_EQ(ZYN_EVP_EncryptInit(zyn(), a, cbc, key.data(), iv.data()), 1);
  EXPECT_EQ(ZYN_EVP_CIPHER_CTX_flags(zyn(), a) & 0x7, 0x2u);
  ZYN_EVP_CIPHER_CTX_set_flags(zyn(), a, 0);
  // Read before any data goes in, while the current IV is still the one given to the init.
  const unsigned char *current_iv = ZYN_EVP_CIPHER_CTX_iv(zyn(), a);
  if (GetParam() == Generation::kNew) {
    ASSERT_NE(current_iv, nullptr);
    EXPECT_EQ(memcmp(current_iv, iv.data(), 16), 0);
  } else {
    EXPECT_EQ(current_iv, nullptr);  // a new-module-only entry
  }
  // The copy is taken after the key and IV are set and before any data, so the same 32 bytes must
  // encrypt alike in both contexts.
  ASSERT_EQ(ZYN_EVP_CIPHER_CTX_copy(zyn(), b, a), 1);
  unsigned char out_a[48], out_b[48];
  int la = 0, lb = 0;
  ASSERT_EQ(ZYN_EVP_EncryptUpdate(zyn(), a, out_a, &la, msg.data(), 32), 1);
  ASSERT_EQ(ZYN_EVP_EncryptUpdate(zyn(), b, out_b, &lb, msg.data(), 32), 1);
  EXPECT_EQ(ToHex(out_a, static_cast<size_t>(la)), ToHex(out_b, static_cast<size_t>(lb)));
  // Emptied contexts and bad arguments fail without a crash.
  EXPECT_EQ(ZYN_EVP_CIPHER_CTX_cleanup(zyn(), a), 1);
  ZYN_EVP_CIPHER_CTX_init(zyn(), b);
  EXPECT_EQ(ZYN_EVP_EncryptUpdate(zyn(), a, out_a, &la, msg.data(), 32), 0);
  EXPECT_EQ(ZYN_EVP_EncryptFinal(zyn(), a, out_a, &la), 0);
  // A null cipher is fine when the context already has one, as in the RC2 test. Here a was
  // emptied, so there is nothing to fall back on.
  EXPECT_EQ(ZYN_EVP_DecryptInit(zyn(), a, nullptr, key.data(), iv.data()), 0);
  EXPECT_EQ(ZYN_EVP_CIPHER_CTX_ctrl(zyn(), a, 3, 64, nullptr), 0);
  EXPECT_EQ(ZYN_EVP_CIPHER_CTX_iv(zyn(), a), nullptr);
  EXPECT_EQ(ZYN_EVP_EncryptInit(zyn(), nullptr, cbc, key.data(), iv.data()), 0);
  // No output buffer for a block cipher's data is refused, not written through.
  ASSERT_EQ(ZYN_EVP_EncryptInit(zyn(), b, cbc, key.data(), iv.data()), 1);
  EXPECT_EQ(ZYN_EVP_EncryptUpdate(zyn(), b, nullptr, &lb, msg.data(), 32), 0);
  EXPECT_EQ(ZYN_EVP_CIPHER_CTX_set_key_length(zyn(), nullptr, 16), 0);
  EXPECT_EQ(ZYN_EVP_get_cipherbyname(zyn(), "no-such-cipher"), nullptr);
  ZYN_EVP_CIPHER_CTX_free(zyn(), a);
  ZYN_EVP_CIPHER_CTX_free(zyn(), b);
}

TEST_P(Ciphers, DesKeysAndBytesToKey) {
  ZYN_DES_cblock key;
  ASSERT_EQ(ZYN_DES_random_key(zyn(), &key), 1);
  // DES keeps a parity bit in each byte, so that every byte has an odd number of one bits.
  for (unsigned char byte : key) EXPECT_EQ(__builtin_popcount(byte) % 2, 1);
  ZYN_DES_cblock even = {0, 0, 0, 0, 0, 0, 0, 0};
  // A zero byte has no one bits, so the lowest bit is set to make the count odd: 0 becomes 1.
  ZYN_DES_set_odd_parity(zyn(), &even);
  EXPECT_EQ(even[0], 1);
  // EVP_BytesToKey with MD5, one round, no salt: key = MD5(data).
  unsigned char k[16], iv[16];
  const EVP_CIPHER *aes = ZYN_EVP_get_cipherbyname(zyn(), "AES-128-CBC");
  const EVP_MD *md5 = ZYN_EVP_get_digestbyname(zyn(), "MD5");
  // The result is the key length. One MD5 output is 16 bytes and fills the AES-128 key exactly;
  // the IV comes from a second hash and isn't checked.
  ASSERT_EQ(ZYN_EVP_BytesToKey(zyn(), aes, md5, nullptr, reinterpret_cast<const unsigned char *>("abc"), 3, 1, k, iv),
            16);
  EXPECT_EQ(ToHex(k, 16), "900150983cd24fb0d6963f7d28e17f72");
}

void CountCipher(const EVP_CIPHER *cipher, const char *from, const char *, void *arg) {
  // Works like CountDigest, with arg again pointing at the caller's counter.
  if (cipher != nullptr && from != nullptr && strcasecmp(from, "aes-256-cbc") == 0) ++*static_cast<int *>(arg);
}

TEST_P(Ciphers, VisitsEveryCipherByName) {
  int seen = 0;
  ZYN_EVP_CIPHER_do_all_sorted(zyn(), CountCipher, &seen);
  EXPECT_GE(seen, 1);
}

TEST_P(Ciphers, Base64) {
  // RFC 4648 section 10.
  const char *plain[] = {"", "f", "fo", "foo", "foob", "fooba", "foobar"};
  const char *encoded[] = {"", "Zg==", "Zm8=", "Zm9v", "Zm9vYg==", "Zm9vYmE=", "Zm9vYmFy"};
  // Lengths 0 to 6 cover each remainder modulo 3 twice or more, and so both forms of = padding as
  // well as none.
  for (int i = 0; i < 7; ++i) {
    unsigned char out[16] = {};
    int n = ZYN_EVP_EncodeBlock(zyn(), out, reinterpret_cast<const unsigned char *>(plain[i]),
                                static_cast<int>(strlen(plain[i])));
    EXPECT_STREQ(reinterpret_cast<char *>(out), encoded[i]);
    // The count leaves out the terminator: "f" gives 4.
    EXPECT_EQ(n, static_cast<int>(strlen(encoded[i])));
  }
  unsigned char raw[16];
  // Four characters carry three bytes, so 8 give 6. The input has no = padding, which keeps the
  // count exact.
  EXPECT_EQ(ZYN_EVP_DecodeBlock(zyn(), raw, reinterpret_cast<const unsigned char *>("Zm9vYmFy"), 8), 6);
  EXPECT_EQ(memcmp(raw, "foobar", 6), 0);
  // The length is a valid 4, so it is the * outside the alphabet that causes the failure.
  EXPECT_EQ(ZYN_EVP_DecodeBlock(zyn(), raw, reinterpret_cast<const unsigned char *>("Zm9*"), 4), -1);
  EXPECT_EQ(ZYN_EVP_EncodeBlock(zyn(), nullptr, raw, 3), -1);

  // Streaming: 100 bytes encode to lines of 64 characters and decode back.
  Bytes data(100);
  // Wraps at 256, for example 37 * 7 = 259 becomes 3.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7);
  EVP_ENCODE_CTX *ctx = ZYN_EVP_ENCODE_CTX_new(zyn());
  ASSERT_NE(ctx, nullptr);
  unsigned char text[256];
  int len = 0, fin = 0;
  ZYN_EVP_EncodeInit(zyn(), ctx);
  // A 64-character line holds 48 bytes. The 60 bytes give one line with its newline, 65
  // characters, and 12 bytes stay in the context. With the next 40 that makes 52: another 65
  // characters and 4 bytes over. Final writes those as 8 characters and a newline, so 65 + 65 + 9
  // = 139.
  ZYN_EVP_EncodeUpdate(zyn(), ctx, text, &len, data.data(), 60);
  int total = len;
  ZYN_EVP_EncodeUpdate(zyn(), ctx, text + total, &len, data.data() + 60, 40);
  total += len;
  ZYN_EVP_EncodeFinal(zyn(), ctx, text + total, &fin);
  total += fin;
  EXPECT_EQ(total, 139);  // 136 characters in lines of 64, each ending in a newline
  EXPECT_EQ(text[64], '\n');
  unsigned char back[128];
  ZYN_EVP_DecodeInit(zyn(), ctx);
  // Only a negative result is an error; 0 and 1 both mean that the input was accepted.
  ASSERT_GE(ZYN_EVP_DecodeUpdate(zyn(), ctx, back, &len, text, total), 0);
  // Final writes behind the bytes Update produced, so the two lengths add up to the original 100.
  ASSERT_EQ(ZYN_EVP_DecodeFinal(zyn(), ctx, back + len, &fin), 1);
  EXPECT_EQ(len + fin, 100);
  EXPECT_EQ(memcmp(back, data.data(), 100), 0);
  EXPECT_EQ(ZYN_EVP_DecodeUpdate(zyn(), ctx, nullptr, &len, text, total), -1);
  ZYN_EVP_ENCODE_CTX_free(zyn(), ctx);
}

INSTANTIATE_TEST_SUITE_P(Modules, Ciphers, testing::Values(Generation::kNew, Generation::kLegacy), GenerationName);

}  // namespace
