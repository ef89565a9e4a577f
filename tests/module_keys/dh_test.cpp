// Diffie-Hellman through the facade: the module's own DH object (p 1, g 2,
// private length 3, public 4, private 5, q 8); agreement on both sides,
// parameter generation, the parameter and public-value checks, DHparams.
#include <openssl/dh.h>
#include <openssl/evp.h>

#include "keys_fixture.h"

namespace {

constexpr int kP = 1, kG = 2, kPub = 4, kPriv = 5, kQ = 8;

// The 1024-bit MODP group of RFC 2409 (section 6.2), generator 2.
const char kModp1024[] =
    "ffffffffffffffffc90fdaa22168c234c4c6628b80dc1cd129024e088a67cc74020bbea63b139b22514a08798e3404dd"
    "ef9519b3cd3a431b302b0a6df25f14374fe1356d6d51c245e485b576625e7ec6f44c42e9a637ed6b0bff5cb6f406b7ed"
    "ee386bfb5a899fa5ae9f24117c4b1fe649286651ece65381ffffffffffffffff";

// arg is the caller's int counter, handed through the generator untouched; the two progress
// numbers are ignored.
void CountStages(int, int, void *arg) { ++*static_cast<int *>(arg); }

// Test fixture that frees the DH objects handed to Track. In these tests numbers from Fresh are
// put into an object's slots, while numbers given to Owned stay outside the DH objects.
class DhTest : public KeysTest {
 protected:
  // The objects are freed through zyn(), so this has to happen before the base class tears down.
  void TearDown() override {
    for (DH *d : made_) ZYN_DH_free(zyn(), d);
    KeysTest::TearDown();
  }

  // Recording comes before the caller's null check, so made_ can hold null after a failed decode.
  // That is harmless, as ZYN_DH_free accepts null.
  DH *Track(DH *dh) {
    made_.push_back(dh);
    return dh;
  }
  // A DH object with p and g written into their slots.
  DH *Group(const char *p_hex = kModp1024, unsigned long g = 2) {
    // Only p and g are filled; the length, both key values and q stay as ZYN_DH_new left them
    // until a test sets them.
    DH *dh = Track(ZYN_DH_new(zyn()));
    Slot(dh, kP) = Fresh(p_hex);
    // The generator is cut to one byte, so g must stay below 256: 300 would become 44.
    Slot(dh, kG) = Fresh(ToHex(Bytes{static_cast<unsigned char>(g)}));
    return dh;
  }
  // Returns the agreed secret, or an empty result when the module refuses the peer value. own
  // needs its p before the call, because ZYN_DH_size answers -1 without one and that cannot serve
  // as a buffer length.
  Bytes Shared(DH *own, const BIGNUM *peer_pub) {
    Bytes secret(static_cast<size_t>(ZYN_DH_size(zyn(), own)));
    int n = ZYN_DH_compute_key(zyn(), secret.data(), peer_pub, own);
    if (n < 0) return {};
    // The result can be shorter than the modulus, since leading zero bytes are dropped, so the
    // buffer is cut to the length returned.
    secret.resize(static_cast<size_t>(n));
    return secret;
  }
  // The return value 1 only says that the check ran; the faults are bits in codes. Starting at -1
  // keeps an unwritten result from looking like 0, which means no fault.
  int CheckCodes(const DH *dh) {
    int codes = -1;
    EXPECT_EQ(ZYN_DH_check(zyn(), dh, &codes), 1);
    return codes;
  }
  // Works like CheckCodes, but judges a peer's public value against the group in dh.
  int PubCodes(const DH *dh, const BIGNUM *pub) {
    int codes = -1;
    EXPECT_EQ(ZYN_DH_check_pub_key(zyn(), dh, pub, &codes), 1);
    return codes;
  }

  std::vector<DH *> made_;
};

TEST_P(DhTest, BothSidesAgree) {
  DH *alice = Group(), *bob = Group();
  ASSERT_EQ(ZYN_DH_generate_key(zyn(), alice), 1);
  ASSERT_EQ(ZYN_DH_generate_key(zyn(), bob), 1);
  EXPECT_EQ(ZYN_DH_size(zyn(), alice), 128);
  Bytes a = Shared(alice, Slot(bob, kPub)), b = Shared(bob, Slot(alice, kPub));
  // The secret has at most 128 bytes. Allowing for 8 dropped zero bytes makes a chance failure
  // about as likely as 1 in 2^64.
  ASSERT_GE(a.size(), 120u);
  EXPECT_EQ(a, b);
  EXPECT_NE(a[0], 0) << "the secret carries no leading zero";
}

// A private value written into slot 5 gives the public value g^x mod p, and
// the next agreement uses it; the length in slot 3 bounds a generated one.
TEST_P(DhTest, SlotsDriveKeyGenerationAndAgreement) {
  DH *alice = Group(), *bob = Group();
  // With slot 5 already filled, key generation keeps the private value and only computes the
  // public one, which the test recomputes below.
  Slot(alice, kPriv) = Fresh("0123456789abcdef0123456789abcdef");
  ASSERT_EQ(ZYN_DH_generate_key(zyn(), alice), 1);
  BIGNUM *expected = Owned(ZYN_BN_new(zyn()));
  BN_CTX *ctx = ZYN_BN_CTX_new(zyn());
  ZYN_BN_mod_exp(zyn(), expected, Slot(alice, kG), Slot(alice, kPriv), Slot(alice, kP), ctx);
  EXPECT_TRUE(BnEqual(expected, Slot(alice, kPub)));

  // The length must be set before generation, which reads it to choose the private value. The
  // result may have fewer than 160 bits, hence the upper bound below.
  DhLengthSlot(bob) = 160;
  ASSERT_EQ(ZYN_DH_generate_key(zyn(), bob), 1);
  EXPECT_LE(ZYN_BN_num_bits(zyn(), Slot(bob, kPriv)), 160);
  Bytes before = Shared(alice, Slot(bob, kPub));
  EXPECT_EQ(before, Shared(bob, Slot(alice, kPub)));

  // The number is changed in place, so the slot still holds the same pointer. A module that kept
  // results derived from the old value would return the old secret below.
  ZYN_BN_set_word(zyn(), Slot(alice, kPriv), 12345);
  ZYN_BN_mod_exp(zyn(), expected, Slot(alice, kG), Slot(alice, kPriv), Slot(alice, kP), ctx);
  ZYN_BN_CTX_free(zyn(), ctx);
  Bytes after = Shared(alice, Slot(bob, kPub));
  EXPECT_NE(after, before);
  // Slot 4 of alice still holds the public value of the old private one, so bob's side uses the
  // recomputed value instead.
  EXPECT_EQ(after, Shared(bob, expected));
}

TEST_P(DhTest, ChecksReportTheFaults) {
  EXPECT_EQ(CheckCodes(Group()), 0);
  // A generator of 1 only ever yields 1. The result is masked because only this flag matters here.
  EXPECT_EQ(CheckCodes(Group(kModp1024, 1)) & DH_NOT_SUITABLE_GENERATOR, DH_NOT_SUITABLE_GENERATOR);
  // p - 2 of the group is odd but not prime.
  DH *composite = Group();
  ZYN_BN_sub(zyn(), Slot(composite, kP), Slot(composite, kP), BnWord(2));
  EXPECT_EQ(CheckCodes(composite) & DH_CHECK_P_NOT_PRIME, DH_CHECK_P_NOT_PRIME);

  DH *group = Group();
  ASSERT_EQ(ZYN_DH_generate_key(zyn(), group), 1);
  BIGNUM *p_minus_1 = Owned(ZYN_BN_new(zyn()));
  // Acceptable public values run from 2 to p - 2. The tests below take 1 and p - 1, the nearest
  // values outside that range on either side.
  ZYN_BN_sub(zyn(), p_minus_1, Slot(group, kP), ZYN_BN_value_one(zyn()));
  EXPECT_EQ(PubCodes(group, Slot(group, kPub)), 0);
  EXPECT_EQ(PubCodes(group, BnWord(1)), DH_CHECK_PUBKEY_TOO_SMALL);
  EXPECT_EQ(PubCodes(group, p_minus_1), DH_CHECK_PUBKEY_TOO_LARGE);
  // Agreement applies the same range check itself, so a bad peer value fails even if the caller
  // skipped ZYN_DH_check_pub_key.
  EXPECT_TRUE(Shared(group, BnWord(1)).empty());
  EXPECT_TRUE(Shared(group, p_minus_1).empty());
}

TEST_P(DhTest, GeneratedParametersPassTheCheck) {
  int stages = 0;
  // 512 bits keeps the search for a prime short. The callback arguments show that progress reports
  // reach the caller with its own pointer.
  DH *dh = Track(ZYN_DH_generate_parameters(zyn(), 512, 5, CountStages, &stages));
  ASSERT_NE(dh, nullptr);
  EXPECT_GT(stages, 0);
  EXPECT_EQ(ZYN_BN_num_bits(zyn(), Slot(dh, kP)), 512);
  EXPECT_EQ(ZYN_BN_get_word(zyn(), Slot(dh, kG)), 5u);
  EXPECT_EQ(CheckCodes(dh), 0);
  ASSERT_EQ(ZYN_DH_generate_key(zyn(), dh), 1);
  // A 100-bit modulus is refused with null, so there is nothing to track.
  EXPECT_EQ(ZYN_DH_generate_parameters(zyn(), 100, 5, nullptr, nullptr), nullptr);
}

TEST_P(DhTest, DhParamsRoundTripWithThePrivateLength) {
  DH *dh = Group();
  // 224 is 0xe0, whose top bit is set, so DER stores it as 02 02 00 e0, four bytes in total.
  DhLengthSlot(dh) = 224;
  Bytes der = Der(dh, ZYN_i2d_DHparams);
  ASSERT_FALSE(der.empty());
  const unsigned char *cursor = der.data();
  DH *decoded = Track(ZYN_d2i_DHparams(zyn(), nullptr, &cursor, static_cast<long>(der.size())));
  ASSERT_NE(decoded, nullptr);
  EXPECT_EQ(cursor, der.data() + der.size());
  EXPECT_TRUE(BnEqual(Slot(decoded, kP), Slot(dh, kP)));
  EXPECT_TRUE(BnEqual(Slot(decoded, kG), Slot(dh, kG)));
  EXPECT_EQ(DhLengthSlot(decoded), 224);
  DhLengthSlot(dh) = 0;
  // A length of 0 is left out of the encoding. The content shrinks from 139 to 135 bytes, and both
  // need the same two-byte length form, so exactly the four bytes of the INTEGER go.
  EXPECT_EQ(Der(dh, ZYN_i2d_DHparams).size(), der.size() - 4);
  // The successful decode moved the cursor to the end, so it is reset before trying a cut of 10
  // bytes, which ends inside p.
  cursor = der.data();
  EXPECT_EQ(ZYN_d2i_DHparams(zyn(), nullptr, &cursor, 10), nullptr);
}

TEST_P(DhTest, EvpKeyCarriesTheComponents) {
  DH *dh = Group();
  ASSERT_EQ(ZYN_DH_generate_key(zyn(), dh), 1);
  EVP_PKEY *pkey = ZYN_EVP_PKEY_new(zyn());
  ASSERT_EQ(ZYN_EVP_PKEY_set1_DH(zyn(), pkey, dh), 1);
  EXPECT_EQ(ZYN_EVP_PKEY_id(zyn(), pkey), EVP_PKEY_DH);
  // get1 hands the caller a DH to free, separate from the one held by pkey, so it is tracked as
  // well.
  DH *back = Track(ZYN_EVP_PKEY_get1_DH(zyn(), pkey));
  ASSERT_NE(back, nullptr);
  for (int k : {kP, kG, kPub, kPriv}) EXPECT_TRUE(BnEqual(Slot(back, k), Slot(dh, k))) << "slot " << k;
  EXPECT_EQ(ZYN_EVP_PKEY_get1_DSA(zyn(), pkey), nullptr);
  ZYN_EVP_PKEY_free(zyn(), pkey);
}

// Entries 291 to 294 exist in the new module only.
TEST_P(DhTest, SubgroupParametersAndAccessors) {
  DH *dh = Group();
  // The legacy module lacks these entries, so the facade itself answers: null for pointers and -3
  // for status results.
  if (GetParam() == Generation::kLegacy) {
    EXPECT_EQ(ZYN_DH_get_PrivateKey(zyn(), dh), nullptr);
    EXPECT_EQ(ZYN_DH_set0_pqg(zyn(), dh, nullptr, nullptr, nullptr), -3);
    EXPECT_EQ(ZYN_dh_builtin_genparams_with_q(zyn(), dh, 1024, 160, nullptr), -3);
    return;
  }
  // This replaces the group written by Group() with a new p, q and g.
  ASSERT_EQ(ZYN_dh_builtin_genparams_with_q(zyn(), dh, 1024, 160, nullptr), 1);
  EXPECT_EQ(ZYN_BN_num_bits(zyn(), Slot(dh, kP)), 1024);
  EXPECT_EQ(ZYN_BN_num_bits(zyn(), Slot(dh, kQ)), 160);
  EXPECT_EQ(CheckCodes(dh), 0);
  ASSERT_EQ(ZYN_DH_generate_key(zyn(), dh), 1);
  // With q present the private value is drawn below it, so 160 bits is the limit although slot 3
  // was not set.
  EXPECT_LE(ZYN_BN_num_bits(zyn(), Slot(dh, kPriv)), 160);
  // These compare pointers, not values: the accessors return the number in the slot and not a
  // copy, so the caller must not free it.
  EXPECT_EQ(ZYN_DH_get_PublicKey(zyn(), dh), Slot(dh, kPub));
  EXPECT_EQ(ZYN_DH_get_PrivateKey(zyn(), dh), Slot(dh, kPriv));
  EXPECT_EQ(PubCodes(dh, Slot(dh, kPub)), 0);
  EXPECT_EQ(PubCodes(dh, BnWord(2)), DH_CHECK_PUBKEY_INVALID) << "2 is not in the subgroup of order q";

  const BIGNUM *p = nullptr, *q = nullptr, *g = nullptr;
  ZYN_DH_get0_pqg(zyn(), dh, &p, &q, &g);
  EXPECT_EQ(p, Slot(dh, kP));
  EXPECT_EQ(q, Slot(dh, kQ));
  EXPECT_EQ(g, Slot(dh, kG));
  // q wrong for p: the check sees it.
  BIGNUM *new_q = Fresh("ffffffffffffffffffffffffffffffffffffffd1");
  // Null arguments leave p and g as they are. The object takes over new_q itself, as the next line
  // shows, so new_q must not be passed to Owned.
  ASSERT_EQ(ZYN_DH_set0_pqg(zyn(), dh, nullptr, new_q, nullptr), 1);
  EXPECT_EQ(Slot(dh, kQ), new_q);
  EXPECT_NE(CheckCodes(dh) & DH_CHECK_INVALID_Q_VALUE, 0);
  DH *empty = Track(ZYN_DH_new(zyn()));
  // Null is only accepted for a part that is already set, and an empty object has no p or g.
  EXPECT_EQ(ZYN_DH_set0_pqg(zyn(), empty, nullptr, nullptr, nullptr), 0);
}

// Failure values differ by call: -1 where a length is returned, 0 where a status is returned and
// null where an object is returned.
TEST_P(DhTest, BadArgumentsFailCleanly) {
  DH *empty = Track(ZYN_DH_new(zyn()));
  int codes = 0;
  Bytes buf(128);
  EXPECT_EQ(ZYN_DH_size(zyn(), nullptr), -1);
  EXPECT_EQ(ZYN_DH_size(zyn(), empty), -1);
  EXPECT_EQ(ZYN_DH_generate_key(zyn(), empty), 0);
  EXPECT_EQ(ZYN_DH_check(zyn(), empty, &codes), 0);
  EXPECT_EQ(ZYN_DH_check(zyn(), nullptr, &codes), 0);
  EXPECT_EQ(ZYN_DH_check_pub_key(zyn(), empty, BnWord(5), &codes), 0);
  EXPECT_EQ(ZYN_DH_compute_key(zyn(), buf.data(), BnWord(5), empty), -1);
  // The group is complete here, so the missing peer value is the only possible cause of the
  // failure.
  EXPECT_EQ(ZYN_DH_compute_key(zyn(), buf.data(), nullptr, Group()), -1);
  EXPECT_EQ(ZYN_i2d_DHparams(zyn(), empty, nullptr), -1);
  EXPECT_EQ(ZYN_EVP_PKEY_get1_DH(zyn(), nullptr), nullptr);
  EXPECT_EQ(ZYN_DH_get_PublicKey(zyn(), nullptr), nullptr);
  ZYN_DH_free(zyn(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Modules, DhTest, testing::Values(Generation::kNew, Generation::kLegacy), GenerationName);

}  // namespace
