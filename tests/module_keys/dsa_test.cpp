// DSA through the facade: the module's own DSA object with p, q, g, public
// and private value at slots 1 to 5; parameter and key generation, DER
// signatures, DER forms of parameters and keys, conversion to DH.
#include <openssl/evp.h>

#include "keys_fixture.h"

namespace {

// The slot order differs from the DH object, where slot 2 is g and q sits at slot 8, so the
// constants of the two tests cannot be swapped.
constexpr int kP = 1, kQ = 2, kG = 3, kPub = 4, kPriv = 5;

void CountStages(int, int, void *arg) { ++*static_cast<int *>(arg); }

// Each test starts with fresh 1024-bit parameters and a key in dsa_. The other DSA objects are
// collected in made_ and freed after the test.
class DsaTest : public KeysTest {
 protected:
  void SetUp() override {
    KeysTest::SetUp();
    // A failed ASSERT in the base SetUp only leaves that function, so the check here stops this
    // one from going on without a working facade.
    if (HasFatalFailure()) return;
    Bytes seed(32, 0x5a);
    // counter_, h_ and stages_ are filled by this call and judged later by the first test.
    dsa_ = ZYN_DSA_generate_parameters(zyn(), 1024, seed.data(), 32, &counter_, &h_, CountStages, &stages_);
    ASSERT_NE(dsa_, nullptr);
    ASSERT_EQ(ZYN_DSA_generate_key(zyn(), dsa_), 1);
  }
  void TearDown() override {
    // The objects go before the base class tears down. dsa_ is null if SetUp stopped early, which
    // ZYN_DSA_free accepts.
    for (DSA *d : made_) ZYN_DSA_free(zyn(), d);
    ZYN_DSA_free(zyn(), dsa_);
    KeysTest::TearDown();
  }

  // A new DSA object holding copies of dsa_'s components at the given slots.
  DSA *CopyOfSlots(std::initializer_list<int> slots) {
    DSA *copy = ZYN_DSA_new(zyn());
    made_.push_back(copy);
    // Each number is copied, so the two objects share nothing: a test can change a slot of the
    // copy without touching dsa_, and both can be freed.
    for (int k : slots) Slot(copy, k) = Copy(Slot(dsa_, k));
    return copy;
  }

  Bytes Sign(const Bytes &digest, DSA *dsa) {
    // The buffer has the largest possible size. For a 160-bit q that is 48: two INTEGERs of 2 + 21
    // bytes and a 2-byte SEQUENCE header. The real signature is often shorter, so it is cut to len
    // afterwards.
    Bytes sig(static_cast<size_t>(ZYN_DSA_size(zyn(), dsa)));
    unsigned int len = 0;
    // An empty result stands for a refused signature, as with a key that has no private value.
    if (ZYN_DSA_sign(zyn(), 0, digest.data(), static_cast<int>(digest.size()), sig.data(), &len, dsa) != 1) return {};
    sig.resize(len);
    return sig;
  }
  // Returns 1 for a match, 0 for a well-formed signature that does not match and -1 for one that
  // cannot be parsed.
  int Verify(const Bytes &digest, const Bytes &sig, DSA *dsa) {
    return ZYN_DSA_verify(zyn(), 0, digest.data(), static_cast<int>(digest.size()), sig.data(),
                          static_cast<int>(sig.size()), dsa);
  }

  DSA *dsa_ = nullptr;
  std::vector<DSA *> made_;
  // The start values lie outside the expected results, so the first test notices if generation
  // leaves an output unwritten.
  int counter_ = -1, stages_ = 0;
  unsigned long h_ = 0;
};

// 20 bytes match the 160-bit q, so the whole digest takes part in the signature and a change to
// any bit counts.
const Bytes kDigest(20, 0x3c);

TEST_P(DsaTest, GeneratedParametersAndKeyAreConsistent) {
  EXPECT_EQ(ZYN_BN_num_bits(zyn(), Slot(dsa_, kP)), 1024);
  EXPECT_EQ(ZYN_BN_num_bits(zyn(), Slot(dsa_, kQ)), 160);
  EXPECT_GE(counter_, 0);
  EXPECT_GE(h_, 2u);
  EXPECT_GT(stages_, 0);
  BIGNUM *expected_pub = Owned(ZYN_BN_new(zyn()));
  BN_CTX *ctx = ZYN_BN_CTX_new(zyn());
  // Recomputes the public value as g^x mod p, independently of key generation.
  ZYN_BN_mod_exp(zyn(), expected_pub, Slot(dsa_, kG), Slot(dsa_, kPriv), Slot(dsa_, kP), ctx);
  ZYN_BN_CTX_free(zyn(), ctx);
  EXPECT_TRUE(BnEqual(expected_pub, Slot(dsa_, kPub)));
  // Two 21-byte INTEGERs in a SEQUENCE.
  EXPECT_EQ(ZYN_DSA_size(zyn(), dsa_), 48);

  // The bytes are saved first because generating again changes what the private slot holds.
  Bytes first_priv = BnBytes(Slot(dsa_, kPriv));
  ASSERT_EQ(ZYN_DSA_generate_key(zyn(), dsa_), 1);
  EXPECT_NE(BnBytes(Slot(dsa_, kPriv)), first_priv);
}

TEST_P(DsaTest, SignatureVerifiesAndRejectsChanges) {
  Bytes sig = Sign(kDigest, dsa_);
  ASSERT_FALSE(sig.empty());
  EXPECT_EQ(sig[0], 0x30);
  EXPECT_EQ(Verify(kDigest, sig, dsa_), 1);
  Bytes other_digest = kDigest;
  other_digest[0] ^= 1;
  EXPECT_EQ(Verify(other_digest, sig, dsa_), 0);
  Bytes bad = sig;
  // The last byte belongs to the value of s, so the DER stays well formed and the answer is 0.
  // Cutting that byte off breaks the encoded length instead, which gives -1.
  bad[bad.size() - 1] ^= 1;
  EXPECT_EQ(Verify(kDigest, bad, dsa_), 0);
  EXPECT_EQ(Verify(kDigest, Bytes(sig.begin(), sig.end() - 1), dsa_), -1);

  // The signature is a DSA_SIG in DER.
  const unsigned char *cursor = sig.data();
  DSA_SIG *parsed = ZYN_d2i_DSA_SIG(zyn(), nullptr, &cursor, static_cast<long>(sig.size()));
  ASSERT_NE(parsed, nullptr);
  // DER has one encoding per value, so encoding the parsed object must give the same bytes.
  EXPECT_EQ(Der(parsed, ZYN_i2d_DSA_SIG), sig);
  ZYN_DSA_SIG_free(zyn(), parsed);
}

// The token fills p, q, g and one key value by writing the slots.
TEST_P(DsaTest, KeysWrittenIntoTheSlotsSignAndVerify) {
  DSA *public_key = CopyOfSlots({kP, kQ, kG, kPub});
  // Signing does not need the public value, so slot 4 is left empty here.
  DSA *private_key = CopyOfSlots({kP, kQ, kG, kPriv});
  EXPECT_EQ(Verify(kDigest, Sign(kDigest, dsa_), public_key), 1);
  EXPECT_EQ(Verify(kDigest, Sign(kDigest, private_key), dsa_), 1);
  EXPECT_TRUE(Sign(kDigest, public_key).empty());

  // A public value changed in place is used by the next verification.
  Bytes sig = Sign(kDigest, dsa_);
  ASSERT_EQ(Verify(kDigest, sig, public_key), 1);
  // The earlier verification with this object succeeded, so a module that kept the old public
  // value from it would wrongly accept sig again.
  ZYN_BN_add(zyn(), Slot(public_key, kPub), Slot(public_key, kPub), ZYN_BN_value_one(zyn()));
  EXPECT_EQ(Verify(kDigest, sig, public_key), 0);
}

TEST_P(DsaTest, DerFormsRoundTrip) {
  // One row per encoding. The function types are taken from the parameter functions, so the four
  // pairs must share those signatures; slots lists the components that the encoding carries.
  struct Form {
    const char *name;
    decltype(&ZYN_i2d_DSAparams) encode;
    decltype(&ZYN_d2i_DSAparams) decode;
    std::vector<int> slots;
  };
  const Form forms[] = {
      {"params", ZYN_i2d_DSAparams, ZYN_d2i_DSAparams, {kP, kQ, kG}},
      {"public", ZYN_i2d_DSAPublicKey, ZYN_d2i_DSAPublicKey, {kP, kQ, kG, kPub}},
      {"private", ZYN_i2d_DSAPrivateKey, ZYN_d2i_DSAPrivateKey, {kP, kQ, kG, kPub, kPriv}},
      {"SubjectPublicKeyInfo", ZYN_i2d_DSA_PUBKEY, ZYN_d2i_DSA_PUBKEY, {kP, kQ, kG, kPub}},
  };
  for (const Form &form : forms) {
    SCOPED_TRACE(form.name);
    Bytes der = Der(dsa_, form.encode);
    ASSERT_FALSE(der.empty());
    const unsigned char *cursor = der.data();
    DSA *decoded = nullptr;
    // decoded starts as null, so the call creates the object and stores it there. It is then freed
    // through made_.
    ASSERT_NE(form.decode(zyn(), &decoded, &cursor, static_cast<long>(der.size())), nullptr);
    made_.push_back(decoded);
    EXPECT_EQ(cursor, der.data() + der.size());
    for (int k : form.slots) EXPECT_TRUE(BnEqual(Slot(decoded, k), Slot(dsa_, k))) << "slot " << k;
    EXPECT_EQ(Der(decoded, form.encode), der);
    // A truncated encoding gives nothing and leaves the cursor.
    cursor = der.data();
    EXPECT_EQ(form.decode(zyn(), nullptr, &cursor, static_cast<long>(der.size() - 1)), nullptr);
    EXPECT_EQ(cursor, der.data());
  }
  DSA *params_only = CopyOfSlots({kP, kQ, kG});
  // The null output only asks for the length, yet even that fails without a public value.
  EXPECT_LT(ZYN_i2d_DSA_PUBKEY(zyn(), params_only, nullptr), 0);
}

TEST_P(DsaTest, EvpKeyAndDhConversionCarryTheComponents) {
  EVP_PKEY *pkey = ZYN_EVP_PKEY_new(zyn());
  ASSERT_EQ(ZYN_EVP_PKEY_set1_DSA(zyn(), pkey, dsa_), 1);
  EXPECT_EQ(ZYN_EVP_PKEY_id(zyn(), pkey), EVP_PKEY_DSA);
  // Asking for another key type gives null instead of a converted key.
  EXPECT_EQ(ZYN_EVP_PKEY_get1_RSA(zyn(), pkey), nullptr);
  DSA *back = ZYN_EVP_PKEY_get1_DSA(zyn(), pkey);
  ASSERT_NE(back, nullptr);
  made_.push_back(back);
  // The loop relies on the slot constants running from 1 to 5 without a gap.
  for (int k = kP; k <= kPriv; ++k) EXPECT_TRUE(BnEqual(Slot(back, k), Slot(dsa_, k))) << "slot " << k;
  ZYN_EVP_PKEY_free(zyn(), pkey);

  DH *dh = ZYN_DSA_dup_DH(zyn(), dsa_);
  ASSERT_NE(dh, nullptr);
  // Pairs of DH slot and DSA slot: g moves from 3 to 2 and q from 2 to 8, while p and the two key
  // values keep their numbers.
  const std::pair<int, int> dh_from_dsa[] = {{1, kP}, {2, kG}, {8, kQ}, {4, kPub}, {5, kPriv}};
  for (auto [dh_slot, dsa_slot] : dh_from_dsa) {
    EXPECT_TRUE(BnEqual(Slot(dh, dh_slot), Slot(dsa_, dsa_slot))) << "DH slot " << dh_slot;
  }
  // made_ only holds DSA objects, so the DH is freed by hand.
  ZYN_DH_free(zyn(), dh);
  DSA *private_only = CopyOfSlots({kP, kQ, kG, kPriv});
  // The conversion needs the public value and does not derive it from the private one.
  EXPECT_EQ(ZYN_DSA_dup_DH(zyn(), private_only), nullptr);
}

TEST_P(DsaTest, BadArgumentsFailCleanly) {
  Bytes buf(64);
  unsigned int len = 0;
  DSA *empty = ZYN_DSA_new(zyn());
  made_.push_back(empty);
  EXPECT_EQ(ZYN_DSA_size(zyn(), nullptr), -1);
  EXPECT_EQ(ZYN_DSA_size(zyn(), empty), -1);
  EXPECT_EQ(ZYN_DSA_sign(zyn(), 0, kDigest.data(), 20, buf.data(), &len, empty), 0);
  EXPECT_EQ(ZYN_DSA_sign(zyn(), 0, nullptr, 20, buf.data(), &len, dsa_), 0);
  // A missing signature counts as an error, -1, and not as a mismatch, 0.
  EXPECT_EQ(ZYN_DSA_verify(zyn(), 0, kDigest.data(), 20, nullptr, 40, dsa_), -1);
  EXPECT_EQ(ZYN_DSA_generate_key(zyn(), empty), 0);
  EXPECT_EQ(ZYN_DSA_generate_key(zyn(), nullptr), 0);
  EXPECT_EQ(ZYN_i2d_DSAparams(zyn(), empty, nullptr), -1);
  EXPECT_EQ(ZYN_d2i_DSAparams(zyn(), nullptr, nullptr, 10), nullptr);
  // A well-formed SEQUENCE holding just the INTEGER 1, so decoding fails on the missing components
  // and not on broken DER.
  const unsigned char junk[] = {0x30, 0x03, 0x02, 0x01, 0x01};
  const unsigned char *cursor = junk;
  EXPECT_EQ(ZYN_d2i_DSAPrivateKey(zyn(), nullptr, &cursor, sizeof(junk)), nullptr);
  EXPECT_EQ(ZYN_EVP_PKEY_get1_DSA(zyn(), nullptr), nullptr);
  EXPECT_EQ(ZYN_DSA_dup_DH(zyn(), nullptr), nullptr);
  ZYN_DSA_free(zyn(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Modules, DsaTest, testing::Values(Generation::kNew, Generation::kLegacy), GenerationName);

}  // namespace
