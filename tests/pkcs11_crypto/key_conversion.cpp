// Key objects to library keys and back, on a facade context of their own.
#include <gtest/gtest.h>

#include <string>

#include "hex.h"
#include "objects/records.h"
#include "operations/key_convert.h"

namespace {

// Checks the conversion between token object records and the crypto library's RSA, EC and DH
// structures. Each test gets its own facade context from the fixture, fills objects with
// attributes, converts them and compares the result with the source or with known sizes. Objects
// made through the fixture are released by it, whereas library keys and encoded buffers are freed
// by the test that obtained them.
constexpr int kNidP256 = 415;

class KeyConversion : public ::testing::Test {
 protected:
  void SetUp() override {
    StatusRecord status;
    ctx_ = ZYN_Init(&status, ZYN_LIB_DIR);
    ZYN_SetValue(ctx_, &status, ZYN_FIPS_APPROVED_MODE, "off");
    int attached = ZYN_Attach(ctx_, &status);
    // Results 0 and 1 both count as attached; with another result the test body is skipped.
    // TearDown still runs after a skip, so the context is cleaned up either way.
    if (attached != 0 && attached != 1) GTEST_SKIP() << "no crypto module attaches: " << status.description;
  }
  void TearDown() override {
    // The records are released while the context still exists.
    for (ObjectRecord *o : objects_) ObjectRelease(o);
    StatusRecord status;
    ZYN_Cleanup(ctx_, &status);
  }

  // The fixture keeps the object in objects_, so tests pass it around without releasing it.
  ObjectRecord *Object(CK_OBJECT_CLASS cls, CK_KEY_TYPE type) {
    ObjectRecord *o = ObjectNew();
    objects_.push_back(o);
    ObjectAppendAttribute(o, CKA_CLASS, &cls, sizeof(cls));
    ObjectAppendAttribute(o, CKA_KEY_TYPE, &type, sizeof(type));
    return o;
  }
  Bytes Value(ObjectRecord *o, CK_ATTRIBUTE_TYPE type) {
    AttributeRecord *a = ObjectFindAttribute(o, type);
    // A missing attribute and an empty one look the same in this result, so a test for absence has
    // to call ObjectFindAttribute itself.
    if (a == nullptr) return {};
    auto *p = static_cast<const unsigned char *>(a->value);
    return Bytes(p, p + a->length);
  }

  // A generated RSA key's eight components, as attributes of a new object.
  ObjectRecord *RsaObject(CK_OBJECT_CLASS cls, int bits, bool with_coefficient = true) {
    RSA *rsa = ZYN_RSA_generate_key(ctx_, bits, 65537, nullptr, nullptr);
    ObjectRecord *o = Object(cls, CKK_RSA);
    EXPECT_EQ(SetRsaPrivateAttributes(ctx_, o, rsa), 1);
    ZYN_RSA_free(ctx_, rsa);
    // Blanking the coefficient leaves a private key with seven usable components, the case the
    // conversion must refuse.
    if (!with_coefficient) SetObjectAttribute(o, CKA_COEFFICIENT, nullptr, 0);
    return o;
  }

  FacadeContext *ctx_ = nullptr;
  std::vector<ObjectRecord *> objects_;
};

TEST_F(KeyConversion, RsaNeedsEveryPrivateComponentButAPublicKeyOnlyTwo) {
  ObjectRecord *complete = RsaObject(CKO_PRIVATE_KEY, 1024);
  EVP_PKEY *key = ObjectToLibraryKey(ctx_, complete);
  ASSERT_NE(key, nullptr);
  // 1024 bits are 128 bytes.
  EXPECT_EQ(ZYN_EVP_PKEY_size(ctx_, key), 128);
  // Back again: the same eight values.
  RSA *rsa = ZYN_EVP_PKEY_get1_RSA(ctx_, key);
  ObjectRecord *copy = Object(CKO_PRIVATE_KEY, CKK_RSA);
  ASSERT_EQ(SetRsaPrivateAttributes(ctx_, copy, rsa), 1);
  for (CK_ATTRIBUTE_TYPE t : {CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2,
                              CKA_EXPONENT_1, CKA_EXPONENT_2, CKA_COEFFICIENT}) {
    EXPECT_EQ(ToHex(Value(copy, t)), ToHex(Value(complete, t))) << t;
  }
  ZYN_RSA_free(ctx_, rsa);
  ZYN_EVP_PKEY_free(ctx_, key);

  ObjectRecord *partial = RsaObject(CKO_PRIVATE_KEY, 1024, false);
  EXPECT_EQ(ObjectToLibraryKey(ctx_, partial), nullptr);
  CK_OBJECT_CLASS pub = CKO_PUBLIC_KEY;
  // The same object is relabelled as public. Its missing coefficient no longer matters, because
  // the modulus and public exponent are enough for a public key.
  SetObjectAttribute(partial, CKA_CLASS, &pub, sizeof(pub));
  EVP_PKEY *public_key = ObjectToLibraryKey(ctx_, partial);
  EXPECT_NE(public_key, nullptr);
  ZYN_EVP_PKEY_free(ctx_, public_key);

  // A secret key has no asymmetric counterpart, so the conversion gives null.
  EXPECT_EQ(ObjectToLibraryKey(ctx_, Object(CKO_SECRET_KEY, CKK_AES)), nullptr);
}

TEST_F(KeyConversion, EcPointsAndPrivateScalars) {
  EC_KEY *ec = ZYN_EC_KEY_new_by_curve_name(ctx_, kNidP256);
  ASSERT_EQ(ZYN_EC_KEY_generate_key(ctx_, ec), 1);
  // With no output pointer only the length is returned. For P-256 it is 67: two header bytes, the
  // uncompressed-point marker 04 and two 32-byte coordinates.
  EXPECT_EQ(EncodeEcPoint(ctx_, ec, nullptr), 67);
  unsigned char *encoded = nullptr;
  ASSERT_EQ(EncodeEcPoint(ctx_, ec, &encoded), 67);
  EXPECT_EQ(encoded[0], 0x04);
  // 0x41 is 65, the length of the bare point after the two header bytes.
  EXPECT_EQ(encoded[1], 0x41);
  EXPECT_EQ(encoded[2], 0x04);
  // Both the encoded form and the bare point decode to the same point.
  for (size_t skip : {0, 2}) {
    EC_KEY *target = ZYN_EC_KEY_new_by_curve_name(ctx_, kNidP256);
    ASSERT_NE(DecodeEcPoint(ctx_, &target, encoded + skip, 67 - skip), nullptr) << skip;
    unsigned char *again = nullptr;
    EncodeEcPoint(ctx_, target, &again);
    EXPECT_EQ(ToHex(again, 67), ToHex(encoded, 67));
    free(again);
    ZYN_EC_KEY_free(ctx_, target);
  }
  // The private side: parameters and scalar, then a key that signs.
  ObjectRecord *priv = Object(CKO_PRIVATE_KEY, CKK_EC);
  ASSERT_EQ(SetEcPrivateAttributes(ctx_, priv, ec), static_cast<CK_RV>(CKR_OK));
  EXPECT_EQ(ToHex(Value(priv, CKA_EC_PARAMS)), "06082a8648ce3d030107");
  ObjectRecord *pub = Object(CKO_PUBLIC_KEY, CKK_EC);
  // The temporary from Value lives until the end of this statement, so its data pointer is good
  // for the call. 10 is the length of the parameters checked above.
  SetObjectAttribute(pub, CKA_EC_PARAMS, Value(priv, CKA_EC_PARAMS).data(), 10);
  SetObjectAttribute(pub, CKA_EC_POINT, encoded, 67);
  EVP_PKEY *signer = ObjectToLibraryKey(ctx_, priv), *verifier = ObjectToLibraryKey(ctx_, pub);
  ASSERT_NE(signer, nullptr);
  ASSERT_NE(verifier, nullptr);
  EC_KEY *s = ZYN_EVP_PKEY_get1_EC_KEY(ctx_, signer), *v = ZYN_EVP_PKEY_get1_EC_KEY(ctx_, verifier);
  unsigned char digest[32] = {1, 2, 3}, sig[80];
  unsigned int sig_len = sizeof(sig);
  ASSERT_EQ(ZYN_ECDSA_sign(ctx_, 0, digest, 32, sig, &sig_len, s), 1);
  // The signer was built from the scalar and the verifier from the point, so a valid signature
  // proves that both halves survived conversion and still belong together.
  EXPECT_EQ(ZYN_ECDSA_verify(ctx_, 0, digest, 32, sig, static_cast<int>(sig_len), v), 1);
  for (EC_KEY *k : {s, v, ec}) ZYN_EC_KEY_free(ctx_, k);
  ZYN_EVP_PKEY_free(ctx_, signer);
  ZYN_EVP_PKEY_free(ctx_, verifier);
  free(encoded);
}

TEST_F(KeyConversion, BignumsLoseTheirLeadingZeros) {
  // The value is 255, so one byte is expected back and the zero in front is gone.
  const unsigned char padded[] = {0x00, 0xff};
  BIGNUM *bn = ZYN_BN_bin2bn(ctx_, padded, 2, nullptr);
  ObjectRecord *o = Object(CKO_DATA, 0);
  SetAttributeFromBignum(ctx_, o, CKA_VALUE, bn);
  EXPECT_EQ(ToHex(Value(o, CKA_VALUE)), "ff");
  // A null number must add no attribute, not even an empty one.
  SetAttributeFromBignum(ctx_, o, CKA_LABEL, nullptr);
  EXPECT_EQ(ObjectFindAttribute(o, CKA_LABEL), nullptr);
  ZYN_BN_clear_free(ctx_, bn);
}

TEST_F(KeyConversion, DhParametersAreGeneratedIntoTheObject) {
  ObjectRecord *o = Object(CKO_DOMAIN_PARAMETERS, CKK_DH);
  CK_ULONG bits = 512;
  // The requested size is the only input. 512 bits give the 64-byte prime checked below, which is
  // written back into the object along with the base.
  ObjectAppendAttribute(o, CKA_PRIME_BITS, &bits, sizeof(bits));
  DH *dh = DhParametersFromObject(ctx_, o);
  ASSERT_NE(dh, nullptr);
  EXPECT_EQ(Value(o, CKA_PRIME).size(), 64u);
  EXPECT_EQ(ToHex(Value(o, CKA_BASE)), "05");
  ZYN_DH_free(ctx_, dh);
  // With the prime present nothing is generated: the object's values are used.
  DH *again = DhParametersFromObject(ctx_, o);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(ZYN_BN_num_bits(ctx_, KeyComponent(again, key_slots::kDhP)), 512);
  ZYN_DH_free(ctx_, again);
  // With neither a prime nor a prime size there is nothing to use or generate, so the result is
  // null.
  EXPECT_EQ(DhParametersFromObject(ctx_, Object(CKO_DOMAIN_PARAMETERS, CKK_DH)), nullptr);
}

}  // namespace
