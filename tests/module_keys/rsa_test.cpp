// RSA through the facade: the module's own RSA object with its components
// at slots 3 to 10, the padding modes of the four primitives, PKCS #1
// signatures, PSS through EVP, DER forms and X9.31 derivation.
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rsa.h>

#include <atomic>
#include <thread>

#include "keys_fixture.h"

namespace {

// These indexes are passed to Slot and run in one unbroken range, so a loop from kN to kIqmp
// visits eight components, including slots 8 and 9, which have no constant here.
constexpr int kN = 3, kE = 4, kD = 5, kP = 6, kQ = 7, kIqmp = 10;
constexpr int kBits = 1024, kSize = kBits / 8;

// The last argument must point to an int. SetUp passes &stages_, so a count above zero shows that
// key generation ran the callback.
void CountStages(int, int, void *arg) { ++*static_cast<int *>(arg); }

class RsaTest : public KeysTest {
 protected:
  void SetUp() override {
    KeysTest::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function. Without this check the
    // key would be generated on a context that is null or not attached.
    if (HasFatalFailure()) return;
    rsa_ = ZYN_RSA_generate_key(zyn(), kBits, 65537, CountStages, &stages_);
    ASSERT_NE(rsa_, nullptr);
  }
  void TearDown() override {
    // The keys go before the base TearDown, which cleans up the context these calls need. Either
    // pointer may still be null, as other_ is in tests that make no copy.
    for (RSA *r : {rsa_, other_}) ZYN_RSA_free(zyn(), r);
    KeysTest::TearDown();
  }

  // A new RSA object whose slots from..to hold copies of rsa_'s components.
  RSA *CopyOfSlots(int from, int to) {
    // other_ holds one object, so call this at most once per test. A second call would overwrite
    // the pointer and TearDown would free only the later key.
    other_ = ZYN_RSA_new(zyn());
    // Copy makes a separate big number that is not put in owned_. The new key owns it, and freeing
    // both keys releases no number twice.
    for (int k = from; k <= to; ++k) Slot(other_, k) = Copy(Slot(rsa_, k));
    return other_;
  }

  // The four primitives share one signature, so the type of one serves for all. A negative result
  // becomes an empty vector, so tests that need the exact error code call the function directly.
  Bytes Primitive(decltype(&ZYN_RSA_public_encrypt) op, const Bytes &in, RSA *rsa, int padding) {
    Bytes out(kSize);
    int n = op(zyn(), static_cast<int>(in.size()), in.data(), out.data(), rsa, padding);
    if (n < 0) return {};
    out.resize(static_cast<size_t>(n));
    return out;
  }

  // m^e mod n for a raw (unpadded) check, from big numbers alone.
  Bytes ModExp(const Bytes &m, const BIGNUM *e, const BIGNUM *n) {
    BIGNUM *base = BnHex(ToHex(m)), *result = Owned(ZYN_BN_new(zyn()));
    BN_CTX *ctx = ZYN_BN_CTX_new(zyn());
    ZYN_BN_mod_exp(zyn(), result, base, e, n, ctx);
    ZYN_BN_CTX_free(zyn(), ctx);
    Bytes out = BnBytes(result);
    // A big number drops its leading zero bytes, while the primitives return full blocks. A
    // 127-byte result gets one zero in front here. The modulus must not exceed kSize bytes, or the
    // subtraction would wrap.
    out.insert(out.begin(), kSize - out.size(), 0);
    return out;
  }

  RSA *rsa_ = nullptr;
  RSA *other_ = nullptr;
  int stages_ = 0;
};

// Byte i is seed + 7 * i modulo 256, so seed 1 gives 1, 8, 15 and so on. Different seeds give
// different data, and a repeated call gives the same bytes.
Bytes Pattern(size_t len, unsigned char seed) {
  Bytes out(len);
  for (size_t i = 0; i < len; ++i) out[i] = static_cast<unsigned char>(seed + 7 * i);
  return out;
}

TEST_P(RsaTest, GeneratedKeyFillsEverySlotConsistently) {
  EXPECT_GT(stages_, 0);
  for (int k = kN; k <= kIqmp; ++k) EXPECT_NE(Slot(rsa_, k), nullptr) << "slot " << k;
  EXPECT_EQ(ZYN_RSA_size(zyn(), rsa_), kSize);
  EXPECT_EQ(ZYN_BN_num_bits(zyn(), Slot(rsa_, kN)), kBits);
  EXPECT_EQ(ZYN_BN_get_word(zyn(), Slot(rsa_, kE)), 65537u);
  BIGNUM *quotient = Owned(ZYN_BN_new(zyn())), *rest = Owned(ZYN_BN_new(zyn()));
  BN_CTX *ctx = ZYN_BN_CTX_new(zyn());
  // Dividing n by p ties three slots together: the remainder must be zero, which has 0 bits, and
  // the quotient must equal the number in the q slot.
  ASSERT_EQ(ZYN_BN_div(zyn(), quotient, rest, Slot(rsa_, kN), Slot(rsa_, kP), ctx), 1);
  ZYN_BN_CTX_free(zyn(), ctx);
  EXPECT_EQ(ZYN_BN_num_bits(zyn(), rest), 0);
  EXPECT_TRUE(BnEqual(quotient, Slot(rsa_, kQ)));
  EXPECT_EQ(ZYN_RSA_check_key(zyn(), rsa_), 1);
}

// The token builds keys by writing components into slots 3 to 10.
TEST_P(RsaTest, KeyWrittenIntoTheSlotsSignsForTheGeneratedOne) {
  RSA *copy = CopyOfSlots(kN, kIqmp);
  EXPECT_EQ(ZYN_RSA_check_key(zyn(), copy), 1);
  Bytes data = Pattern(20, 1);
  Bytes sig = Primitive(ZYN_RSA_private_encrypt, data, copy, RSA_PKCS1_PADDING);
  ASSERT_EQ(sig.size(), size_t{kSize});
  // Decrypting with rsa_ instead of the copy shows that both objects stand for the same key, not
  // just that the copy agrees with itself.
  EXPECT_EQ(Primitive(ZYN_RSA_public_decrypt, sig, rsa_, RSA_PKCS1_PADDING), data);
}

// A component replaced at its slot, or changed in place, is used by the next operation.
TEST_P(RsaTest, ChangedExponentIsUsedByTheNextOperation) {
  RSA *pub = CopyOfSlots(kN, kE);
  Bytes m = Pattern(kSize, 9);
  // The raw input must be smaller than n. The modulus has exactly 1024 bits, so its top byte is at
  // least 0x80 and a zero first byte is enough.
  m[0] = 0;
  EXPECT_EQ(Primitive(ZYN_RSA_public_encrypt, m, pub, RSA_NO_PADDING), ModExp(m, Slot(rsa_, kE), Slot(rsa_, kN)));

  // The slot owns its number, so the old one is freed before the pointer is replaced. The new one
  // comes from Fresh, not BnHex, because the key will free it.
  ZYN_BN_clear_free(zyn(), Slot(pub, kE));
  Slot(pub, kE) = Fresh("03");
  EXPECT_EQ(Primitive(ZYN_RSA_public_encrypt, m, pub, RSA_NO_PADDING), ModExp(m, BnWord(3), Slot(rsa_, kN)));

  // This time the pointer in the slot stays the same and only the value changes, so a cached key
  // that compared pointers alone would still use exponent 3.
  ZYN_BN_set_word(zyn(), Slot(pub, kE), 17);
  EXPECT_EQ(Primitive(ZYN_RSA_public_encrypt, m, pub, RSA_NO_PADDING), ModExp(m, BnWord(17), Slot(rsa_, kN)));
}

TEST_P(RsaTest, CorruptedPrimeFailsTheKeyCheck) {
  RSA *copy = CopyOfSlots(kN, kIqmp);
  ASSERT_EQ(ZYN_RSA_check_key(zyn(), copy), 1);
  // Adding one to the odd prime makes it even, and p times q no longer gives n. All components are
  // still present, so this covers a wrong value and the step below a missing one.
  ZYN_BN_add(zyn(), Slot(copy, kP), Slot(copy, kP), ZYN_BN_value_one(zyn()));
  EXPECT_EQ(ZYN_RSA_check_key(zyn(), copy), 0);
  ZYN_BN_clear_free(zyn(), Slot(copy, kD));
  // The slot is cleared because the key is still checked and freed later, and would otherwise
  // reach a number that is already gone.
  Slot(copy, kD) = nullptr;
  EXPECT_EQ(ZYN_RSA_check_key(zyn(), copy), 0);
}

struct PaddingCase {
  const char *name;
  int padding;
  size_t data_len;
};

TEST_P(RsaTest, EncryptionRoundTripsInEveryPadding) {
  // Each length is the largest its padding allows in 128 bytes: PKCS #1 needs 11 bytes, leaving
  // 117, and OAEP with SHA-1 needs 2 * 20 + 2 = 42, leaving 86. Raw mode takes exactly one full
  // block.
  const PaddingCase cases[] = {{"PKCS1", RSA_PKCS1_PADDING, kSize - 11},
                               {"OAEP", RSA_PKCS1_OAEP_PADDING, kSize - 42},
                               {"raw", RSA_NO_PADDING, kSize}};
  for (const PaddingCase &c : cases) {
    SCOPED_TRACE(c.name);
    Bytes data = Pattern(c.data_len, 3);
    // The zero keeps the raw block below n. In the padded cases it also shows that a leading zero
    // byte of the data survives the round trip.
    data[0] = 0;
    Bytes cipher = Primitive(ZYN_RSA_public_encrypt, data, rsa_, c.padding);
    ASSERT_EQ(cipher.size(), size_t{kSize});
    EXPECT_EQ(Primitive(ZYN_RSA_private_decrypt, cipher, rsa_, c.padding), data);
    // Raw mode is left out because it is deterministic and has no structure to check, so a changed
    // block would simply decrypt to other bytes.
    if (c.padding != RSA_NO_PADDING) {
      EXPECT_NE(Primitive(ZYN_RSA_public_encrypt, data, rsa_, c.padding), cipher) << "padding is randomised";
      cipher[kSize / 2] ^= 1;
      EXPECT_TRUE(Primitive(ZYN_RSA_private_decrypt, cipher, rsa_, c.padding).empty());
    }
  }
  // This is 118 bytes, one more than PKCS #1 padding can hold in a 128-byte block.
  Bytes too_long = Pattern(kSize - 10, 4);
  EXPECT_EQ(ZYN_RSA_public_encrypt(zyn(), static_cast<int>(too_long.size()), too_long.data(), Bytes(kSize).data(), rsa_,
                                   RSA_PKCS1_PADDING),
            -1);
}

TEST_P(RsaTest, PrivateEncryptionRoundTripsInEveryPadding) {
  const PaddingCase cases[] = {
      {"PKCS1", RSA_PKCS1_PADDING, 36}, {"X9.31", RSA_X931_PADDING, 32}, {"raw", RSA_NO_PADDING, kSize}};
  for (const PaddingCase &c : cases) {
    SCOPED_TRACE(c.name);
    Bytes data = Pattern(c.data_len, 5);
    data[0] = 0;
    Bytes sig = Primitive(ZYN_RSA_private_encrypt, data, rsa_, c.padding);
    ASSERT_EQ(sig.size(), size_t{kSize});
    EXPECT_EQ(Primitive(ZYN_RSA_public_decrypt, sig, rsa_, c.padding), data);
    if (c.padding == RSA_NO_PADDING) {
      EXPECT_EQ(ModExp(sig, Slot(rsa_, kE), Slot(rsa_, kN)), data);
    }
    if (c.padding == RSA_X931_PADDING) {
      // sig^e is the X9.31 block 6B BB..BB BA || data || CC, or n minus it.
      Bytes block = ModExp(sig, Slot(rsa_, kE), Slot(rsa_, kN));
      // The signer keeps the smaller of s and n - s, so either form can appear. The block ends in
      // nibble C, and n minus it is odd because n is odd, so the low nibble tells them apart.
      if ((block.back() & 0xf) != 0xc) {
        BIGNUM *b = BnHex(ToHex(block)), *flipped = Owned(ZYN_BN_new(zyn()));
        ZYN_BN_sub(zyn(), flipped, Slot(rsa_, kN), b);
        block = BnBytes(flipped);
      }
      ASSERT_EQ(block.size(), size_t{kSize});
      EXPECT_EQ(block[0], 0x6b);
      // With 32 data bytes the BA marker is at 128 - 32 - 2 = 94, the data fills 95 to 126, and
      // the CC trailer is byte 127.
      EXPECT_EQ(block[kSize - c.data_len - 2], 0xba);
      EXPECT_EQ(Bytes(block.end() - 1 - c.data_len, block.end() - 1), data);
      EXPECT_EQ(block.back(), 0xcc);
    }
  }
}

TEST_P(RsaTest, DigestSignatureVerifiesAndRejectsChanges) {
  Bytes digest = Pattern(32, 11);
  Bytes sig(kSize);
  unsigned int sig_len = 0;
  ASSERT_EQ(ZYN_RSA_sign(zyn(), NID_sha256, digest.data(), 32, sig.data(), &sig_len, rsa_), 1);
  EXPECT_EQ(sig_len, unsigned{kSize});
  EXPECT_EQ(ZYN_RSA_verify(zyn(), NID_sha256, digest.data(), 32, sig.data(), sig_len, rsa_), 1);
  EXPECT_EQ(ZYN_RSA_verify(zyn(), NID_sha1, digest.data(), 20, sig.data(), sig_len, rsa_), 0);
  sig[5] ^= 0x40;
  EXPECT_EQ(ZYN_RSA_verify(zyn(), NID_sha256, digest.data(), 32, sig.data(), sig_len, rsa_), 0);
  // A SHA-256 digest must have 32 bytes, so 31 is refused. The failed call must also leave sig
  // unwritten, since the steps below restore the flipped bit and decrypt the same buffer.
  EXPECT_EQ(ZYN_RSA_sign(zyn(), NID_sha256, digest.data(), 31, sig.data(), &sig_len, rsa_), 0);
  // The signature is PKCS #1 v1.5 over the DigestInfo: public decryption shows it.
  sig[5] ^= 0x40;
  Bytes info = Primitive(ZYN_RSA_public_decrypt, sig, rsa_, RSA_PKCS1_PADDING);
  // For SHA-256 the DigestInfo puts 19 bytes of DER, naming the algorithm, in front of the 32-byte
  // digest, 51 in all.
  ASSERT_EQ(info.size(), 19u + 32u);
  EXPECT_EQ(Bytes(info.end() - 32, info.end()), digest);
}

TEST_P(RsaTest, EvpKeyFromTheObjectSignsPss) {
  EVP_PKEY *pkey = ZYN_EVP_PKEY_new(zyn());
  ASSERT_EQ(ZYN_EVP_PKEY_set1_RSA(zyn(), pkey, rsa_), 1);
  EXPECT_EQ(ZYN_EVP_PKEY_id(zyn(), pkey), EVP_PKEY_RSA);
  EXPECT_EQ(ZYN_EVP_PKEY_size(zyn(), pkey), kSize);
  const EVP_MD *sha256 = ZYN_EVP_get_digestbyname(zyn(), "SHA256");
  Bytes data = Pattern(100, 2), sig(kSize);
  // On entry to the final call this is the room in sig, and on return it is the signature length,
  // which is then passed to verification.
  size_t sig_len = sig.size();

  EVP_MD_CTX *md = ZYN_EVP_MD_CTX_new(zyn());
  EVP_PKEY_CTX *pctx = nullptr;
  ASSERT_EQ(ZYN_EVP_DigestSignInit(zyn(), md, &pctx, sha256, nullptr, pkey), 1);
  // The padding can only be set once the init call has filled pctx, and it must be set before the
  // final call. pctx belongs to md and is released with it, so it is not freed here.
  ASSERT_GT(
      ZYN_EVP_PKEY_CTX_ctrl(zyn(), pctx, EVP_PKEY_RSA, -1, EVP_PKEY_CTRL_RSA_PADDING, RSA_PKCS1_PSS_PADDING, nullptr),
      0);
  ASSERT_EQ(ZYN_EVP_DigestUpdate(zyn(), md, data.data(), data.size()), 1);
  ASSERT_EQ(ZYN_EVP_DigestSignFinal(zyn(), md, sig.data(), &sig_len), 1);
  ZYN_EVP_MD_CTX_free(zyn(), md);

  // Verified with the key taken back out of the EVP_PKEY.
  RSA *back = ZYN_EVP_PKEY_get1_RSA(zyn(), pkey);
  ASSERT_NE(back, nullptr);
  EXPECT_TRUE(BnEqual(Slot(back, kN), Slot(rsa_, kN)));
  EXPECT_TRUE(BnEqual(Slot(back, kD), Slot(rsa_, kD)));
  EVP_PKEY *verify_key = ZYN_EVP_PKEY_new(zyn());
  // The private exponent is removed before set1_RSA, so verify_key is built from an object without
  // it. The null keeps the later free of back away from the released number.
  ZYN_BN_clear_free(zyn(), Slot(back, kD));
  Slot(back, kD) = nullptr;  // a public key from here on
  ASSERT_EQ(ZYN_EVP_PKEY_set1_RSA(zyn(), verify_key, back), 1);
  // back is released before verify_key is used, so the EVP key must keep what it needs by itself.
  ZYN_RSA_free(zyn(), back);
  md = ZYN_EVP_MD_CTX_new(zyn());
  ASSERT_EQ(ZYN_EVP_DigestVerifyInit(zyn(), md, &pctx, sha256, nullptr, verify_key), 1);
  ASSERT_GT(
      ZYN_EVP_PKEY_CTX_ctrl(zyn(), pctx, EVP_PKEY_RSA, -1, EVP_PKEY_CTRL_RSA_PADDING, RSA_PKCS1_PSS_PADDING, nullptr),
      0);
  ASSERT_EQ(ZYN_EVP_DigestUpdate(zyn(), md, data.data(), data.size()), 1);
  EXPECT_EQ(ZYN_EVP_DigestVerifyFinal(zyn(), md, sig.data(), sig_len), 1);
  ZYN_EVP_MD_CTX_free(zyn(), md);
  ZYN_EVP_PKEY_free(zyn(), verify_key);
  ZYN_EVP_PKEY_free(zyn(), pkey);
}

TEST_P(RsaTest, DerFormsDecodeToTheSameComponents) {
  Bytes priv = Der(rsa_, ZYN_i2d_RSAPrivateKey);
  ASSERT_FALSE(priv.empty());
  // 0x30 is the DER tag of a SEQUENCE, the outer element of an RSA private key.
  EXPECT_EQ(priv[0], 0x30);
  const unsigned char *cursor = priv.data();
  EVP_PKEY *pkey = ZYN_d2i_PrivateKey(zyn(), EVP_PKEY_RSA, nullptr, &cursor, static_cast<long>(priv.size()));
  ASSERT_NE(pkey, nullptr);
  // Decoding moves the cursor past what it read, so ending at the end of the buffer shows that no
  // bytes were left over.
  EXPECT_EQ(cursor, priv.data() + priv.size());
  EXPECT_EQ(Der(pkey, ZYN_i2d_PrivateKey), priv);
  RSA *back = ZYN_EVP_PKEY_get1_RSA(zyn(), pkey);
  ASSERT_NE(back, nullptr);
  for (int k = kN; k <= kIqmp; ++k) EXPECT_TRUE(BnEqual(Slot(back, k), Slot(rsa_, k))) << "slot " << k;
  ZYN_RSA_free(zyn(), back);

  Bytes pub = Der(rsa_, ZYN_i2d_RSAPublicKey);
  cursor = pub.data();
  EVP_PKEY *pub_key = ZYN_d2i_PublicKey(zyn(), EVP_PKEY_RSA, nullptr, &cursor, static_cast<long>(pub.size()));
  ASSERT_NE(pub_key, nullptr);
  EXPECT_EQ(Der(pub_key, ZYN_i2d_PublicKey), pub);
  // This form wraps the public key together with its algorithm identifier, which is why decoding
  // it needs no key type. Re-encoded in the bare form, it must match pub byte for byte.
  Bytes spki = Der(pkey, ZYN_i2d_PUBKEY);
  cursor = spki.data();
  EVP_PKEY *from_spki = ZYN_d2i_PUBKEY(zyn(), nullptr, &cursor, static_cast<long>(spki.size()));
  ASSERT_NE(from_spki, nullptr);
  EXPECT_EQ(ZYN_EVP_PKEY_id(zyn(), from_spki), EVP_PKEY_RSA);
  EXPECT_EQ(Der(from_spki, ZYN_i2d_PublicKey), pub);
  for (EVP_PKEY *k : {pkey, pub_key, from_spki}) ZYN_EVP_PKEY_free(zyn(), k);

  // A public key has no private DER; a truncated encoding decodes to nothing.
  RSA *public_only = CopyOfSlots(kN, kE);
  EXPECT_LT(ZYN_i2d_RSAPrivateKey(zyn(), public_only, nullptr), 0);
  cursor = priv.data();
  // The outer length still announces the full key, so half of the bytes cannot satisfy it.
  EXPECT_EQ(ZYN_d2i_PrivateKey(zyn(), EVP_PKEY_RSA, nullptr, &cursor, static_cast<long>(priv.size() / 2)), nullptr);
}

// ANSI X9.31: the primes follow from their seeds, the rest from the primes.
TEST_P(RsaTest, X931DerivationIsDeterministicAndComplete) {
  const char *kXp1 = "1eb8f1f0d8b9d5a2c4e6f8a0b2c";
  const char *kXp2 = "1c3b5d7f9e1a2c4e6a8b0d2f4e6";
  const char *kXq1 = "1a2b3c4d5e6f708192a3b4c5d6e";
  const char *kXq2 = "1f0e1d2c3b4a5968778695a4b3c";
  const std::string kXp =
      "d8cd81f035ec57efe822955149d3bff70c53520d769d6d76646c7a792e16ebd8"
      "9fe6fc5b605a6493391b5a8e4b32d4c8a1f1f4f1b2a7b6e31d0c2e6f4a8b9c01";
  const std::string kXq =
      "cc1092495d867e64065dee3e7955f2ebc7d47a2d7c9953388f97dddc3e1ca19c"
      "35ca659edc2fc325c46ed4ae1e7a3cf2d5a5a8e9b6c4d3f2e1a0b9c8d7e6f503";
  Bytes moduli[2];
  for (Bytes &n : moduli) {
    RSA *rsa = ZYN_RSA_new(zyn());
    // The four null pointers are optional outputs for the auxiliary primes. The inputs belong to
    // the fixture and are freed in TearDown, so the key must not take them over.
    ASSERT_EQ(ZYN_RSA_X931_derive_ex(zyn(), rsa, nullptr, nullptr, nullptr, nullptr, BnHex(kXp1), BnHex(kXp2),
                                     BnHex(kXp), BnHex(kXq1), BnHex(kXq2), BnHex(kXq), BnWord(65537), nullptr),
              1);
    EXPECT_EQ(ZYN_RSA_check_key(zyn(), rsa), 1);
    EXPECT_EQ(ZYN_RSA_size(zyn(), rsa), kSize);
    n = BnBytes(Slot(rsa, kN));
    ZYN_RSA_free(zyn(), rsa);
  }
  EXPECT_EQ(moduli[0], moduli[1]);

  // Without the seeds of q only p is derived.
  RSA *half = ZYN_RSA_new(zyn());
  // A result of 2 means a partly derived key, against 1 for a complete one. n needs both primes,
  // so its slot stays empty while p is set.
  EXPECT_EQ(ZYN_RSA_X931_derive_ex(zyn(), half, nullptr, nullptr, nullptr, nullptr, BnHex(kXp1), BnHex(kXp2),
                                   BnHex(kXp), nullptr, nullptr, nullptr, BnWord(65537), nullptr),
            2);
  EXPECT_NE(Slot(half, kP), nullptr);
  EXPECT_EQ(Slot(half, kN), nullptr);
  ZYN_RSA_free(zyn(), half);
}

// Many threads on one object whose EVP key is not built yet: the first
// uses race to fill the cache, and every result must still be right.
TEST_P(RsaTest, ConcurrentUsersOfOneObjectAgree) {
  RSA *shared = CopyOfSlots(kN, kIqmp);
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while threads run. The body must not use
    // helpers such as BnHex or ModExp, which append to owned_ without a lock.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // i stays below 16, so t * 16 + i differs for each of the 80 rounds and peaks at 121,
        // which fits a byte. A result mixed up between threads would not match its data.
        Bytes data = Pattern(20, static_cast<unsigned char>(t * 16 + i));
        Bytes sig = Primitive(ZYN_RSA_private_encrypt, data, shared, RSA_PKCS1_PADDING);
        if (!sig.empty() && Primitive(ZYN_RSA_public_decrypt, sig, shared, RSA_PKCS1_PADDING) == data) ++good;
      }
    });
  }
  for (std::thread &thread : threads) thread.join();
  EXPECT_EQ(good.load(), 80);
}

TEST_P(RsaTest, BadArgumentsFailCleanly) {
  Bytes buf(kSize);
  unsigned int len = 0;
  EXPECT_EQ(ZYN_RSA_size(zyn(), nullptr), 0);
  // A null key gives -1, while a key that is present but wrong gives 0, as the corrupted prime
  // test expects.
  EXPECT_EQ(ZYN_RSA_check_key(zyn(), nullptr), -1);
  EXPECT_EQ(ZYN_RSA_public_encrypt(zyn(), 10, buf.data(), buf.data(), nullptr, RSA_PKCS1_PADDING), -1);
  EXPECT_EQ(ZYN_RSA_private_decrypt(zyn(), kSize, nullptr, buf.data(), rsa_, RSA_PKCS1_PADDING), -1);
  EXPECT_EQ(ZYN_RSA_private_encrypt(zyn(), -1, buf.data(), buf.data(), rsa_, RSA_NO_PADDING), -1);
  EXPECT_EQ(ZYN_RSA_public_encrypt(zyn(), 10, buf.data(), buf.data(), rsa_, 99), -1);
  EXPECT_EQ(ZYN_RSA_sign(zyn(), NID_sha256, nullptr, 32, buf.data(), &len, rsa_), 0);
  EXPECT_EQ(ZYN_RSA_sign(zyn(), NID_undef, buf.data(), 32, buf.data(), &len, rsa_), 0);
  EXPECT_EQ(ZYN_i2d_RSAPublicKey(zyn(), nullptr, nullptr), -1);
  EXPECT_EQ(ZYN_EVP_PKEY_get1_RSA(zyn(), nullptr), nullptr);
  EXPECT_EQ(ZYN_EVP_PKEY_set1_RSA(zyn(), nullptr, rsa_), 0);
  EXPECT_EQ(ZYN_EVP_PKEY_id(zyn(), nullptr), 0);
  RSA *empty = ZYN_RSA_new(zyn());
  // The object exists but its slots were never filled, so there is no modulus to work with.
  EXPECT_EQ(ZYN_RSA_public_encrypt(zyn(), 10, buf.data(), buf.data(), empty, RSA_PKCS1_PADDING), -1);
  EXPECT_EQ(ZYN_RSA_generate_key(zyn(), 100, 65537, nullptr, nullptr), nullptr);
  // An even exponent cannot work: it shares the factor 2 with p - 1 and so has no inverse to serve
  // as d.
  EXPECT_EQ(ZYN_RSA_generate_key(zyn(), kBits, 4, nullptr, nullptr), nullptr);
  // These calls return nothing to compare. The test only requires that an empty key and a null
  // pointer are tolerated.
  ZYN_RSA_blinding_off(zyn(), empty);
  ZYN_RSA_blinding_off(zyn(), nullptr);
  ZYN_RSA_free(zyn(), empty);
  ZYN_RSA_free(zyn(), nullptr);
}

// Each test runs once per module generation, and GenerationName supplies the suffix, as in
// Modules/RsaTest.BadArgumentsFailCleanly/New.
INSTANTIATE_TEST_SUITE_P(Modules, RsaTest, testing::Values(Generation::kNew, Generation::kLegacy), GenerationName);

}  // namespace
