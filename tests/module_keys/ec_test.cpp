// Elliptic curves through the facade: ECDSA and ECDH on P-256, P-384 and
// P-521, the encodings of keys, points and parameters, point arithmetic and
// a binary-field curve.
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <algorithm>

#include "keys_fixture.h"

namespace {

// degree is the field size in bits, from which the tests derive the byte lengths of coordinates
// and secrets.
struct Curve {
  const char *name;
  int nid;
  int degree;
};
constexpr Curve kCurves[] = {
    {"P-256", NID_X9_62_prime256v1, 256}, {"P-384", NID_secp384r1, 384}, {"P-521", NID_secp521r1, 521}};
constexpr int kUncompressed = 4;  // POINT_CONVERSION_UNCOMPRESSED

// Fixture that owns keys, points and groups in three lists and one scratch BN_CTX. Only objects
// the caller must free are tracked; pointers from get0 calls belong to their parent object.
class EcTest : public KeysTest {
 protected:
  void TearDown() override {
    for (EC_KEY *k : keys_) ZYN_EC_KEY_free(zyn(), k);
    for (EC_POINT *p : points_) ZYN_EC_POINT_free(zyn(), p);
    for (EC_GROUP *g : groups_) ZYN_EC_GROUP_free(zyn(), g);
    // A test that did not call Ctx() has no scratch context to free.
    if (bn_ctx_ != nullptr) ZYN_BN_CTX_free(zyn(), bn_ctx_);
    KeysTest::TearDown();
  }

  // The two overloads let the tests wrap a creating call directly. Null is recorded too, which the
  // free functions accept.
  EC_KEY *Track(EC_KEY *key) {
    keys_.push_back(key);
    return key;
  }
  EC_POINT *Track(EC_POINT *point) {
    points_.push_back(point);
    return point;
  }
  // If the curve is unknown the key is null; generation then returns 0, which is reported here as
  // a failure.
  EC_KEY *NewKey(int nid) {
    EC_KEY *key = Track(ZYN_EC_KEY_new_by_curve_name(zyn(), nid));
    EXPECT_EQ(ZYN_EC_KEY_generate_key(zyn(), key), 1);
    return key;
  }
  // Created on first use and then shared by the calls of one test.
  BN_CTX *Ctx() { return bn_ctx_ != nullptr ? bn_ctx_ : (bn_ctx_ = ZYN_BN_CTX_new(zyn())); }
  Bytes PointBytes(const EC_GROUP *group, const EC_POINT *point) {
    // 200 bytes is enough for the largest point here: P-521 takes 1 + 2 * 66 = 133.
    Bytes out(200);
    // The encoder returns 0 on failure, so a failed call yields an empty result.
    out.resize(ZYN_EC_POINT_point2oct(zyn(), group, point, kUncompressed, out.data(), out.size(), Ctx()));
    return out;
  }

  std::vector<EC_KEY *> keys_;
  std::vector<EC_POINT *> points_;
  std::vector<EC_GROUP *> groups_;
  BN_CTX *bn_ctx_ = nullptr;
};

TEST_P(EcTest, EcdsaSignsAndVerifiesOnEachCurve) {
  const Bytes digest(32, 0xa5);
  for (const Curve &curve : kCurves) {
    SCOPED_TRACE(curve.name);
    EC_KEY *key = NewKey(curve.nid);
    EXPECT_EQ(ZYN_EC_KEY_check_key(zyn(), key), 1);
    int size = ZYN_ECDSA_size(zyn(), key);
    // A DER signature holds two numbers of about the curve's size plus headers, so it must exceed
    // their raw length, for example 64 bytes on P-256.
    ASSERT_GT(size, 2 * curve.degree / 8);
    Bytes sig(static_cast<size_t>(size));
    unsigned int sig_len = 0;
    ASSERT_EQ(ZYN_ECDSA_sign(zyn(), 0, digest.data(), 32, sig.data(), &sig_len, key), 1);
    sig.resize(sig_len);
    EXPECT_EQ(ZYN_ECDSA_verify(zyn(), 0, digest.data(), 32, sig.data(), static_cast<int>(sig_len), key), 1);
    Bytes other = digest;
    // The digest has 256 bits and no curve here has a smaller order, so its last byte still
    // counts.
    other[31] ^= 1;
    EXPECT_EQ(ZYN_ECDSA_verify(zyn(), 0, other.data(), 32, sig.data(), static_cast<int>(sig_len), key), 0);

    // The same through a precomputed (kinv, r) and the ECDSA_SIG object.
    BIGNUM *kinv = nullptr, *r = nullptr;
    // The caller receives both numbers and must free them, hence Owned below. They stand for one
    // secret nonce and may serve a single signature: using them for two digests would reveal the
    // private key.
    ASSERT_EQ(ZYN_ECDSA_sign_setup(zyn(), key, Ctx(), &kinv, &r), 1);
    ECDSA_SIG *s = ZYN_ECDSA_do_sign_ex(zyn(), digest.data(), 32, Owned(kinv), Owned(r), key);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(ZYN_ECDSA_do_verify(zyn(), digest.data(), 32, s, key), 1);
    EXPECT_EQ(ZYN_ECDSA_do_verify(zyn(), other.data(), 32, s, key), 0);
    // A signature built as an object must also pass the byte-based verification once it is
    // encoded.
    Bytes der = Der(s, ZYN_i2d_ECDSA_SIG);
    const unsigned char *cursor = der.data();
    ECDSA_SIG *parsed = ZYN_d2i_ECDSA_SIG(zyn(), nullptr, &cursor, static_cast<long>(der.size()));
    ASSERT_NE(parsed, nullptr);
    EXPECT_EQ(ZYN_ECDSA_verify(zyn(), 0, digest.data(), 32, der.data(), static_cast<int>(der.size()), key), 1);
    ZYN_ECDSA_SIG_free(zyn(), parsed);
    ZYN_ECDSA_SIG_free(zyn(), s);
  }
}

// A stand-in derivation: the secret reversed, so its use is visible.
void *ReverseKdf(const void *in, size_t in_len, void *out, size_t *out_len) {
  // out_len carries the buffer size in and the written length out. A null return tells the caller
  // that the derivation failed.
  if (*out_len < in_len) return nullptr;
  const auto *bytes = static_cast<const unsigned char *>(in);
  std::reverse_copy(bytes, bytes + in_len, static_cast<unsigned char *>(out));
  *out_len = in_len;
  return out;
}

TEST_P(EcTest, EcdhAgreesOnBothSides) {
  for (const Curve &curve : kCurves) {
    SCOPED_TRACE(curve.name);
    EC_KEY *alice = NewKey(curve.nid), *bob = NewKey(curve.nid);
    // Rounds up to whole bytes: 521 bits give (521 + 7) / 8 = 66.
    size_t field_bytes = static_cast<size_t>((curve.degree + 7) / 8);
    Bytes a(field_bytes), b(field_bytes), kdf(field_bytes);
    // The secret is the X coordinate at full field width. Leading zeros are kept, unlike in the DH
    // test, so the exact length can be required.
    ASSERT_EQ(ZYN_ECDH_compute_key(zyn(), a.data(), a.size(), ZYN_EC_KEY_get0_public_key(zyn(), bob), alice, nullptr),
              static_cast<int>(field_bytes));
    ASSERT_EQ(ZYN_ECDH_compute_key(zyn(), b.data(), b.size(), ZYN_EC_KEY_get0_public_key(zyn(), alice), bob, nullptr),
              static_cast<int>(field_bytes));
    EXPECT_EQ(a, b);
    ASSERT_EQ(
        ZYN_ECDH_compute_key(zyn(), kdf.data(), kdf.size(), ZYN_EC_KEY_get0_public_key(zyn(), bob), alice, ReverseKdf),
        static_cast<int>(field_bytes));
    // The same pair of keys gives the same secret, so the output must be a in reverse; anything
    // else means the callback was skipped or fed other data.
    EXPECT_EQ(kdf, Bytes(a.rbegin(), a.rend()));
  }
}

TEST_P(EcTest, KeysPointsAndParametersRoundTrip) {
  for (const Curve &curve : kCurves) {
    SCOPED_TRACE(curve.name);
    EC_KEY *key = NewKey(curve.nid);
    // The group belongs to key and lives only as long as it does, so it is not put into groups_.
    const EC_GROUP *group = ZYN_EC_KEY_get0_group(zyn(), key);
    EXPECT_EQ(ZYN_EC_GROUP_get_curve_name(zyn(), group), curve.nid);
    EXPECT_EQ(ZYN_EC_GROUP_get_degree(zyn(), group), curve.degree);

    // The public point as the token stores it: 04, X, Y.
    Bytes point = Der(key, ZYN_i2o_ECPublicKey);
    // One marker byte and two coordinates of fixed width: 65 bytes on P-256 and 133 on P-521.
    EXPECT_EQ(point.size(), 1 + 2 * static_cast<size_t>((curve.degree + 7) / 8));
    EXPECT_EQ(point[0], 0x04);
    Bytes params = Der(group, ZYN_i2d_ECPKParameters);
    const unsigned char *cursor = params.data();
    EC_GROUP *decoded_group = ZYN_d2i_ECPKParameters(zyn(), nullptr, &cursor, static_cast<long>(params.size()));
    ASSERT_NE(decoded_group, nullptr);
    groups_.push_back(decoded_group);
    EXPECT_EQ(ZYN_EC_GROUP_get_curve_name(zyn(), decoded_group), curve.nid);
    EC_KEY *rebuilt = Track(ZYN_EC_KEY_new(zyn()));
    // The point bytes do not name their curve, so the group has to be set before they can be
    // decoded.
    ASSERT_EQ(ZYN_EC_KEY_set_group(zyn(), rebuilt, decoded_group), 1);
    cursor = point.data();
    // The existing key is filled in place and returned, so comparing with rebuilt also shows that
    // no second object was made.
    ASSERT_EQ(ZYN_o2i_ECPublicKey(zyn(), &rebuilt, &cursor, static_cast<long>(point.size())), rebuilt);
    ASSERT_EQ(ZYN_EC_KEY_set_private_key(zyn(), rebuilt, ZYN_EC_KEY_get0_private_key(zyn(), key)), 1);
    // The two halves arrived separately, and this check confirms that the private value belongs to
    // the public point.
    EXPECT_EQ(ZYN_EC_KEY_check_key(zyn(), rebuilt), 1);
    EXPECT_EQ(Der(rebuilt, ZYN_i2o_ECPublicKey), point);

    Bytes priv = Der(key, ZYN_i2d_ECPrivateKey);
    cursor = priv.data();
    EC_KEY *from_der = Track(ZYN_d2i_ECPrivateKey(zyn(), nullptr, &cursor, static_cast<long>(priv.size())));
    ASSERT_NE(from_der, nullptr);
    EXPECT_TRUE(BnEqual(ZYN_EC_KEY_get0_private_key(zyn(), from_der), ZYN_EC_KEY_get0_private_key(zyn(), key)));
    // The public point survives the private encoding as well, so it need not be set again.
    EXPECT_EQ(Der(from_der, ZYN_i2o_ECPublicKey), point);
    EC_KEY *copy = Track(ZYN_EC_KEY_dup(zyn(), key));
    EXPECT_EQ(Der(copy, ZYN_i2d_ECPrivateKey), priv);

    Bytes ec_params = Der(key, ZYN_i2d_ECParameters);
    cursor = ec_params.data();
    // The result is a key with a group but without key values.
    EC_KEY *params_key = Track(ZYN_d2i_ECParameters(zyn(), nullptr, &cursor, static_cast<long>(ec_params.size())));
    ASSERT_NE(params_key, nullptr);
    EXPECT_EQ(ZYN_EC_GROUP_get_curve_name(zyn(), ZYN_EC_KEY_get0_group(zyn(), params_key)), curve.nid);
    cursor = point.data();
    // One byte less than the uncompressed form requires, so the length check must refuse it.
    EXPECT_EQ(ZYN_o2i_ECPublicKey(zyn(), &params_key, &cursor, static_cast<long>(point.size() - 1)), nullptr);
  }
}

TEST_P(EcTest, PointArithmeticOnAPrimeCurve) {
  EC_KEY *key = NewKey(NID_X9_62_prime256v1);
  const EC_GROUP *group = ZYN_EC_KEY_get0_group(zyn(), key);
  EXPECT_EQ(ZYN_EC_METHOD_get_field_type(zyn(), ZYN_EC_GROUP_method_of(zyn(), group)), NID_X9_62_prime_field);
  const EC_POINT *pub = ZYN_EC_KEY_get0_public_key(zyn(), key);

  // public = private * G
  EC_POINT *product = Track(ZYN_EC_POINT_new(zyn(), group));
  // The scalar after the result multiplies the curve's generator; the null pair means that no
  // second point is added.
  ASSERT_EQ(ZYN_EC_POINT_mul(zyn(), group, product, ZYN_EC_KEY_get0_private_key(zyn(), key), nullptr, nullptr, Ctx()),
            1);
  EXPECT_EQ(PointBytes(group, product), PointBytes(group, pub));

  BIGNUM *x = Owned(ZYN_BN_new(zyn())), *y = Owned(ZYN_BN_new(zyn()));
  ASSERT_EQ(ZYN_EC_POINT_get_affine_coordinates_GFp(zyn(), group, pub, x, y, Ctx()), 1);
  EC_POINT *rebuilt = Track(ZYN_EC_POINT_new(zyn(), group));
  ASSERT_EQ(ZYN_EC_POINT_set_affine_coordinates_GFp(zyn(), group, rebuilt, x, y, Ctx()), 1);
  EXPECT_EQ(ZYN_EC_POINT_is_on_curve(zyn(), group, rebuilt, Ctx()), 1);
  EXPECT_EQ(PointBytes(group, rebuilt), PointBytes(group, pub));
  // For a given x only y and p - y lie on the curve, so y + 1 misses it and the setter must refuse
  // the pair.
  ZYN_BN_add(zyn(), y, y, ZYN_BN_value_one(zyn()));
  EXPECT_EQ(ZYN_EC_POINT_set_affine_coordinates_GFp(zyn(), group, rebuilt, x, y, Ctx()), 0) << "off the curve";

  Bytes octets = PointBytes(group, pub);
  EC_POINT *parsed = Track(ZYN_EC_POINT_new(zyn(), group));
  ASSERT_EQ(ZYN_EC_POINT_oct2point(zyn(), group, parsed, octets.data(), octets.size(), Ctx()), 1);
  // The copy is a separate point that needs its own free, hence Track.
  EC_POINT *copy = Track(ZYN_EC_POINT_dup(zyn(), parsed, group));
  EXPECT_EQ(PointBytes(group, copy), octets);
  // The new public point equals the old one, so the key must still pass the check.
  ASSERT_EQ(ZYN_EC_KEY_set_public_key(zyn(), key, copy), 1);
  EXPECT_EQ(ZYN_EC_KEY_check_key(zyn(), key), 1);

  // order * G is the point at infinity.
  BIGNUM *order = Owned(ZYN_BN_new(zyn()));
  ASSERT_EQ(ZYN_EC_GROUP_get_order(zyn(), group, order, Ctx()), 1);
  EXPECT_EQ(ZYN_BN_num_bits(zyn(), order), 256);
  EXPECT_EQ(ZYN_EC_POINT_is_at_infinity(zyn(), group, ZYN_EC_GROUP_get0_generator(zyn(), group)), 0);
  // product is reused here and its earlier value is overwritten.
  ASSERT_EQ(ZYN_EC_POINT_mul(zyn(), group, product, order, nullptr, nullptr, Ctx()), 1);
  EXPECT_EQ(ZYN_EC_POINT_is_at_infinity(zyn(), group, product), 1);
  BIGNUM *p = Owned(ZYN_BN_new(zyn())), *a = Owned(ZYN_BN_new(zyn())), *b = Owned(ZYN_BN_new(zyn()));
  ASSERT_EQ(ZYN_EC_GROUP_get_curve_GFp(zyn(), group, p, a, b, Ctx()), 1);
  EXPECT_EQ(ZYN_BN_num_bits(zyn(), p), 256);
}

TEST_P(EcTest, BinaryFieldCurve) {
  EC_KEY *key = NewKey(NID_sect233k1);
  // The steps mirror the prime-curve test with the GF2m calls, since the two field types have
  // separate coordinate functions.
  const EC_GROUP *group = ZYN_EC_KEY_get0_group(zyn(), key);
  EXPECT_EQ(ZYN_EC_METHOD_get_field_type(zyn(), ZYN_EC_GROUP_method_of(zyn(), group)),
            NID_X9_62_characteristic_two_field);
  const EC_POINT *pub = ZYN_EC_KEY_get0_public_key(zyn(), key);
  BIGNUM *x = Owned(ZYN_BN_new(zyn())), *y = Owned(ZYN_BN_new(zyn()));
  ASSERT_EQ(ZYN_EC_POINT_get_affine_coordinates_GF2m(zyn(), group, pub, x, y, Ctx()), 1);
  EC_POINT *rebuilt = Track(ZYN_EC_POINT_new(zyn(), group));
  ASSERT_EQ(ZYN_EC_POINT_set_affine_coordinates_GF2m(zyn(), group, rebuilt, x, y, Ctx()), 1);
  EXPECT_EQ(PointBytes(group, rebuilt), PointBytes(group, pub));
  BIGNUM *poly = Owned(ZYN_BN_new(zyn())), *a = Owned(ZYN_BN_new(zyn())), *b = Owned(ZYN_BN_new(zyn()));
  ASSERT_EQ(ZYN_EC_GROUP_get_curve_GF2m(zyn(), group, poly, a, b, Ctx()), 1);
  // The field polynomial has degree 233 and therefore 234 bits, one more than the degree reported
  // below.
  EXPECT_EQ(ZYN_BN_num_bits(zyn(), poly), 234) << "x^233 + x^74 + 1";
  EXPECT_EQ(ZYN_EC_GROUP_get_degree(zyn(), group), 233);
}

TEST_P(EcTest, BuiltinCurvesAndEvpKey) {
  // Without an array the call only returns the number of curves, which sizes the vector for the
  // second call.
  size_t count = ZYN_EC_get_builtin_curves(zyn(), nullptr, 0);
  ASSERT_GT(count, 3u);
  std::vector<ZYN_EC_builtin_curve> curves(count);
  ASSERT_EQ(ZYN_EC_get_builtin_curves(zyn(), curves.data(), count), count);
  for (const Curve &curve : kCurves) {
    EXPECT_TRUE(std::any_of(curves.begin(), curves.end(), [&](const ZYN_EC_builtin_curve &c) {
      return c.nid == curve.nid && c.comment != nullptr;
    })) << curve.name;
  }

  EC_KEY *key = NewKey(NID_secp384r1);
  EVP_PKEY *pkey = ZYN_EVP_PKEY_new(zyn());
  ASSERT_EQ(ZYN_EVP_PKEY_set1_EC_KEY(zyn(), pkey, key), 1);
  EXPECT_EQ(ZYN_EVP_PKEY_id(zyn(), pkey), EVP_PKEY_EC);
  // The returned key is the caller's to free, apart from pkey, so it is tracked.
  EC_KEY *back = Track(ZYN_EVP_PKEY_get1_EC_KEY(zyn(), pkey));
  ASSERT_NE(back, nullptr);
  EXPECT_TRUE(BnEqual(ZYN_EC_KEY_get0_private_key(zyn(), back), ZYN_EC_KEY_get0_private_key(zyn(), key)));
  EXPECT_EQ(ZYN_EVP_PKEY_get1_DH(zyn(), pkey), nullptr);
  ZYN_EVP_PKEY_free(zyn(), pkey);
}

// The failure value depends on the call: ZYN_ECDSA_size gives 0, whereas the DH and DSA size
// functions give -1.
TEST_P(EcTest, BadArgumentsFailCleanly) {
  Bytes buf(200);
  unsigned int len = 0;
  EXPECT_EQ(ZYN_EC_KEY_new_by_curve_name(zyn(), NID_undef), nullptr);
  EXPECT_EQ(ZYN_EC_KEY_generate_key(zyn(), nullptr), 0);
  // A key without a group separates the missing-curve cases from the null-key ones.
  EC_KEY *no_group = Track(ZYN_EC_KEY_new(zyn()));
  EXPECT_EQ(ZYN_EC_KEY_generate_key(zyn(), no_group), 0);
  EXPECT_EQ(ZYN_ECDSA_sign(zyn(), 0, buf.data(), 32, buf.data(), &len, nullptr), 0);
  EXPECT_EQ(ZYN_ECDSA_verify(zyn(), 0, buf.data(), 32, nullptr, 10, no_group), -1);
  EXPECT_EQ(ZYN_ECDSA_size(zyn(), nullptr), 0);
  EXPECT_EQ(ZYN_EC_KEY_get0_group(zyn(), nullptr), nullptr);
  EXPECT_EQ(ZYN_EC_POINT_new(zyn(), nullptr), nullptr);
  EXPECT_EQ(ZYN_ECDH_compute_key(zyn(), buf.data(), 32, nullptr, no_group, nullptr), -1);
  EXPECT_EQ(ZYN_i2o_ECPublicKey(zyn(), no_group, nullptr), 0);
  EXPECT_EQ(ZYN_o2i_ECPublicKey(zyn(), nullptr, nullptr, 10), nullptr);
  EXPECT_EQ(ZYN_d2i_ECPKParameters(zyn(), nullptr, nullptr, 10), nullptr);
  const unsigned char junk[] = {0x06, 0x03, 0x2b, 0x06, 0x01};
  const unsigned char *cursor = junk;
  EXPECT_EQ(ZYN_d2i_ECPKParameters(zyn(), nullptr, &cursor, sizeof(junk)), nullptr);
  cursor = junk;
  EXPECT_EQ(ZYN_d2i_ECPrivateKey(zyn(), nullptr, &cursor, sizeof(junk)), nullptr);
  EXPECT_EQ(ZYN_EVP_PKEY_get1_EC_KEY(zyn(), nullptr), nullptr);
  EXPECT_EQ(ZYN_EC_POINT_point2oct(zyn(), nullptr, nullptr, kUncompressed, buf.data(), buf.size(), nullptr), 0u);
  // These calls return nothing, so the test only requires that they come back when given null.
  ZYN_EC_GROUP_set_asn1_flag(zyn(), nullptr, 1);
  ZYN_EC_KEY_free(zyn(), nullptr);
  ZYN_EC_POINT_free(zyn(), nullptr);
  ZYN_EC_GROUP_free(zyn(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Modules, EcTest, testing::Values(Generation::kNew, Generation::kLegacy), GenerationName);

}  // namespace
