// C_GenerateKey and C_GenerateKeyPair: key sizes at and beyond each
// mechanism's limits, missing and forbidden template attributes, what a
// generated object carries, keys OpenSSL accepts, and token objects that a
// new process finds.
#include "keys_fixture.h"

namespace {

// Storage for the lengths used in templates. A CK_ATTRIBUTE holds only a pointer, so each number
// needs an address that lives as long as the tables pointing at it.
CK_ULONG g_len[] = {0, 1, 3, 4, 5, 15, 16, 20, 24, 32, 33, 56, 57, 128, 129, 256, 257, 300};
// Returns a reference into g_len, so &Len(16) stays valid for the whole run. A number missing from
// the array falls back to its first element, 0, and a case using it would silently ask for length
// 0; add new lengths to g_len first.
CK_ULONG &Len(CK_ULONG n) {
  for (CK_ULONG &v : g_len) {
    if (v == n) return v;
  }
  return g_len[0];
}
// These have static storage for the same reason as g_len: templates keep their addresses.
CK_BBOOL g_yes = CK_TRUE, g_no = CK_FALSE;
CK_KEY_TYPE g_des = CKK_DES, g_aes = CKK_AES;
CK_OBJECT_CLASS g_public = CKO_PUBLIC_KEY;
CK_BYTE g_value[16] = {};

struct SecretCase {
  const char *what;
  CK_MECHANISM_TYPE mechanism;
  std::vector<CK_ATTRIBUTE> templ;  // besides CKA_SENSITIVE FALSE, so the value can be read
  CK_RV expected;
  size_t value_len;  // when generated
};

// Two kinds of refusal are told apart. A CKA_VALUE_LEN that is absent, zero or not 8 bytes wide
// gives CKR_TEMPLATE_INCONSISTENT, while a readable length the cipher cannot use gives
// CKR_KEY_SIZE_RANGE. AES 20 lies between the limits of 16 and 32 and is still refused. CAST128
// needs the attribute but ignores its number: 5 yields 16 bytes. DES3 refuses the attribute even
// with the right value, 24. The row claiming CKA_LOCAL false is accepted, but the test below
// expects the token's own values in the object.
const SecretCase kSecretCases[] = {
    {"AES 16", CKM_AES_KEY_GEN, {{CKA_VALUE_LEN, &Len(16), 8}}, CKR_OK, 16},
    {"AES 24", CKM_AES_KEY_GEN, {{CKA_VALUE_LEN, &Len(24), 8}}, CKR_OK, 24},
    {"AES 32", CKM_AES_KEY_GEN, {{CKA_VALUE_LEN, &Len(32), 8}}, CKR_OK, 32},
    {"AES below the minimum", CKM_AES_KEY_GEN, {{CKA_VALUE_LEN, &Len(15), 8}}, CKR_KEY_SIZE_RANGE, 0},
    {"AES within range, no AES size", CKM_AES_KEY_GEN, {{CKA_VALUE_LEN, &Len(20), 8}}, CKR_KEY_SIZE_RANGE, 0},
    {"AES above the maximum", CKM_AES_KEY_GEN, {{CKA_VALUE_LEN, &Len(33), 8}}, CKR_KEY_SIZE_RANGE, 0},
    {"AES beyond the key buffer", CKM_AES_KEY_GEN, {{CKA_VALUE_LEN, &Len(300), 8}}, CKR_KEY_SIZE_RANGE, 0},
    {"AES length 0", CKM_AES_KEY_GEN, {{CKA_VALUE_LEN, &Len(0), 8}}, CKR_TEMPLATE_INCONSISTENT, 0},
    {"AES without CKA_VALUE_LEN", CKM_AES_KEY_GEN, {}, CKR_TEMPLATE_INCONSISTENT, 0},
    {"AES length of 4 bytes", CKM_AES_KEY_GEN, {{CKA_VALUE_LEN, &Len(16), 4}}, CKR_TEMPLATE_INCONSISTENT, 0},
    {"AES with a value",
     CKM_AES_KEY_GEN,
     {{CKA_VALUE_LEN, &Len(16), 8}, {CKA_VALUE, g_value, 16}},
     CKR_TEMPLATE_INCONSISTENT,
     0},
    {"AES with another key type",
     CKM_AES_KEY_GEN,
     {{CKA_VALUE_LEN, &Len(16), 8}, {CKA_KEY_TYPE, &g_des, 8}},
     CKR_TEMPLATE_INCONSISTENT,
     0},
    {"AES with its own key type",
     CKM_AES_KEY_GEN,
     {{CKA_VALUE_LEN, &Len(16), 8}, {CKA_KEY_TYPE, &g_aes, 8}},
     CKR_OK,
     16},
    {"AES claiming not local, always sensitive",
     CKM_AES_KEY_GEN,
     {{CKA_VALUE_LEN, &Len(16), 8}, {CKA_LOCAL, &g_no, 1}, {CKA_ALWAYS_SENSITIVE, &g_yes, 1}},
     CKR_OK,
     16},
    {"AES as a public key",
     CKM_AES_KEY_GEN,
     {{CKA_VALUE_LEN, &Len(16), 8}, {CKA_CLASS, &g_public, 8}},
     CKR_TEMPLATE_INCONSISTENT,
     0},
    {"AES with an RSA attribute",
     CKM_AES_KEY_GEN,
     {{CKA_VALUE_LEN, &Len(16), 8}, {CKA_MODULUS_BITS, &Len(16), 8}},
     CKR_TEMPLATE_INCONSISTENT,
     0},
    {"RC4 1", CKM_RC4_KEY_GEN, {{CKA_VALUE_LEN, &Len(1), 8}}, CKR_OK, 1},
    {"RC4 256", CKM_RC4_KEY_GEN, {{CKA_VALUE_LEN, &Len(256), 8}}, CKR_OK, 256},
    {"RC4 257", CKM_RC4_KEY_GEN, {{CKA_VALUE_LEN, &Len(257), 8}}, CKR_KEY_SIZE_RANGE, 0},
    {"RC2 128", CKM_RC2_KEY_GEN, {{CKA_VALUE_LEN, &Len(128), 8}}, CKR_OK, 128},
    {"RC2 129", CKM_RC2_KEY_GEN, {{CKA_VALUE_LEN, &Len(129), 8}}, CKR_KEY_SIZE_RANGE, 0},
    {"Blowfish 3", CKM_BLOWFISH_KEY_GEN, {{CKA_VALUE_LEN, &Len(3), 8}}, CKR_KEY_SIZE_RANGE, 0},
    {"Blowfish 4", CKM_BLOWFISH_KEY_GEN, {{CKA_VALUE_LEN, &Len(4), 8}}, CKR_OK, 4},
    {"Blowfish 57", CKM_BLOWFISH_KEY_GEN, {{CKA_VALUE_LEN, &Len(57), 8}}, CKR_KEY_SIZE_RANGE, 0},
    {"Camellia 32", CKM_CAMELLIA_KEY_GEN, {{CKA_VALUE_LEN, &Len(32), 8}}, CKR_OK, 32},
    {"CAST128 is always 16", CKM_CAST128_KEY_GEN, {{CKA_VALUE_LEN, &Len(5), 8}}, CKR_OK, 16},
    {"CAST128 without CKA_VALUE_LEN", CKM_CAST128_KEY_GEN, {}, CKR_TEMPLATE_INCONSISTENT, 0},
    {"DES", CKM_DES_KEY_GEN, {}, CKR_OK, 8},
    {"DES3", CKM_DES3_KEY_GEN, {}, CKR_OK, 24},
    {"DES3 with CKA_VALUE_LEN", CKM_DES3_KEY_GEN, {{CKA_VALUE_LEN, &Len(24), 8}}, CKR_TEMPLATE_INCONSISTENT, 0},
    {"generic secret", CKM_GENERIC_SECRET_KEY_GEN, {{CKA_VALUE_LEN, &Len(16), 8}}, CKR_MECHANISM_INVALID, 0},
    {"two-key DES", CKM_DES2_KEY_GEN, {}, CKR_MECHANISM_INVALID, 0},
    {"a signing mechanism", CKM_SHA256_RSA_PKCS, {}, CKR_TEMPLATE_INCONSISTENT, 0},
};

// DES keeps a parity bit in each key byte, so each byte must have an odd number of set bits: 0x01
// passes with one, 0x03 fails with two. An empty key passes, which is why the length is checked
// separately.
bool OddParity(const Bytes &key) {
  for (CK_BYTE b : key) {
    if (__builtin_popcount(b) % 2 == 0) return false;
  }
  return true;
}

class KeyGenTest : public KeysTest {};

// Runs each row through GenerateKey. Refused rows must leave the object count unchanged and the
// handle zero; accepted rows are read back and their attributes compared with what the token
// should have set itself.
TEST_F(KeyGenTest, SecretKeysBySizeAndTemplate) {
  for (const SecretCase &c : kSecretCases) {
    SCOPED_TRACE(c.what);
    std::vector<CK_ATTRIBUTE> templ = c.templ;
    // Added to a copy of the row's template. Without it the key value might not be readable, and
    // its length and parity could not be checked.
    templ.push_back({CKA_SENSITIVE, &g_no, 1});
    // A handle that is not zero beforehand, so the zero expected after a refusal must have been
    // written by the call.
    CK_OBJECT_HANDLE key = 0x1234;
    size_t before = ObjectCount();
    ASSERT_EQ(GenerateKey(c.mechanism, templ, &key), c.expected);
    if (c.expected != CKR_OK) {
      EXPECT_EQ(key, 0u);
      EXPECT_EQ(ObjectCount(), before);
      continue;
    }
    Bytes value = Attr(key, CKA_VALUE);
    EXPECT_EQ(value.size(), c.value_len);
    EXPECT_EQ(Ulong(key, CKA_CLASS), static_cast<CK_ULONG>(CKO_SECRET_KEY));
    EXPECT_EQ(Bool(key, CKA_LOCAL), CK_TRUE);
    EXPECT_EQ(Ulong(key, CKA_KEY_GEN_MECHANISM), c.mechanism);
    // The key was created with CKA_SENSITIVE false, so it cannot have always been sensitive, even
    // in the row whose template claims so.
    EXPECT_EQ(Bool(key, CKA_ALWAYS_SENSITIVE), CK_FALSE);
    // Not each key type need carry CKA_VALUE_LEN; the value is compared only where the object has
    // one.
    if (!Attr(key, CKA_VALUE_LEN).empty()) {
      EXPECT_EQ(Ulong(key, CKA_VALUE_LEN), c.value_len);
    }
    if (c.mechanism == CKM_DES_KEY_GEN || c.mechanism == CKM_DES3_KEY_GEN) {
      EXPECT_TRUE(OddParity(value));
    }
  }
}

// AES cannot do without a template because its length must be given, whereas DES3 has a fixed
// length and needs nothing.
TEST_F(KeyGenTest, SecretKeyWithoutTemplate) {
  CK_OBJECT_HANDLE key = 0x1234;
  EXPECT_EQ(GenerateKey(CKM_AES_KEY_GEN, {}, &key), static_cast<CK_RV>(CKR_TEMPLATE_INCONSISTENT));
  EXPECT_EQ(key, 0u);
  CK(GenerateKey(CKM_DES3_KEY_GEN, {}, &key));
  EXPECT_EQ(Ulong(key, CKA_KEY_TYPE), static_cast<CK_ULONG>(CKK_DES3));
  EXPECT_EQ(Bool(key, CKA_LOCAL), CK_TRUE);
}

// A sensitive, unextractable key stays so, and records that it always was.
TEST_F(KeyGenTest, SensitiveKeyIsAlwaysSensitiveAndNeverExtractable) {
  CK_OBJECT_HANDLE key = 0;
  CK(GenerateKey(CKM_AES_KEY_GEN,
                 {{CKA_VALUE_LEN, &Len(32), 8}, {CKA_SENSITIVE, &g_yes, 1}, {CKA_EXTRACTABLE, &g_no, 1}}, &key));
  CK_RV rv = CKR_OK;
  // The value returned is ignored; only the status matters, and it must say that the attribute is
  // sensitive and not that it is missing.
  Attr(key, CKA_VALUE, &rv);
  EXPECT_EQ(rv, static_cast<CK_RV>(CKR_ATTRIBUTE_SENSITIVE));
  EXPECT_EQ(Bool(key, CKA_ALWAYS_SENSITIVE), CK_TRUE);
  EXPECT_EQ(Bool(key, CKA_NEVER_EXTRACTABLE), CK_TRUE);
}

// Generates DSA and DH domain parameters as objects, reads their numbers back and feeds them into
// the templates of key pairs. This mirrors how an application uses them, since the pair is
// generated from the numbers and not from the parameter object's handle.
TEST_F(KeyGenTest, DomainParametersAndKeyPairsFromThem) {
  CK_ULONG bits = 1024;
  CK_OBJECT_HANDLE dsa_params = 0, dh_params = 0;
  CK(GenerateKey(CKM_DSA_PARAMETER_GEN, {{CKA_PRIME_BITS, &bits, 8}}, &dsa_params));
  EXPECT_EQ(Ulong(dsa_params, CKA_CLASS), static_cast<CK_ULONG>(CKO_DOMAIN_PARAMETERS));
  // 1024 bits make 1024 / 8 = 128 bytes.
  EXPECT_EQ(Attr(dsa_params, CKA_PRIME).size(), 128u);
  // One bit below the 512 that is accepted a few lines further down.
  CK_ULONG small = 511;
  CK_OBJECT_HANDLE refused = 0;
  EXPECT_EQ(GenerateKey(CKM_DH_PKCS_PARAMETER_GEN, {{CKA_PRIME_BITS, &small, 8}}, &refused),
            static_cast<CK_RV>(CKR_ATTRIBUTE_VALUE_INVALID));
  CK_ULONG dh_bits = 512;
  CK(GenerateKey(CKM_DH_PKCS_PARAMETER_GEN, {{CKA_PRIME_BITS, &dh_bits, 8}}, &dh_params));
  // The generator is stored as a single byte without leading zeros.
  EXPECT_EQ(Attr(dh_params, CKA_BASE), Bytes{5});
  CK_ULONG subprime_bits = 160;
  CK_OBJECT_HANDLE x942 = 0;
  EXPECT_EQ(GenerateKey(CKM_X9_42_DH_PARAMETER_GEN,
                        {{CKA_PRIME_BITS, &dh_bits, 8}, {CKA_SUBPRIME_BITS, &subprime_bits, 8}}, &x942),
            static_cast<CK_RV>(CKR_MECHANISM_INVALID));  // the slots do not list it

  // DSA: a key pair on the generated parameters signs what OpenSSL verifies.
  Bytes p = Attr(dsa_params, CKA_PRIME), q = Attr(dsa_params, CKA_SUBPRIME), g = Attr(dsa_params, CKA_BASE);
  KeyPair dsa;
  // The templates point into p, q and g, so these must stay alive and unchanged until the call
  // returns.
  CK(GeneratePair(CKM_DSA_KEY_PAIR_GEN,
                  {{CKA_PRIME, p.data(), p.size()},
                   {CKA_SUBPRIME, q.data(), q.size()},
                   {CKA_BASE, g.data(), g.size()},
                   {CKA_VERIFY, &g_yes, 1}},
                  {{CKA_SIGN, &g_yes, 1}}, &dsa));
  // The private template names no parameters, so the token must have copied the prime over from
  // the public one.
  EXPECT_EQ(Attr(dsa.priv, CKA_PRIME), p);
  Bytes data = Text("signed by a generated DSA key"), sig;
  CK(SignParts({CKM_DSA_SHA1, nullptr, 0}, dsa.priv, data, 7, &sig));
  CK(VerifyParts({CKM_DSA_SHA1, nullptr, 0}, dsa.pub, data, 7, sig));

  // DH: a key pair from the parameters carries them on both halves.
  Bytes dp = Attr(dh_params, CKA_PRIME), dg = Attr(dh_params, CKA_BASE);
  KeyPair dh;
  // Only the public template carries the prime and base, as with DSA, and the private half must
  // end up with the prime too.
  CK(GeneratePair(CKM_DH_PKCS_KEY_PAIR_GEN, {{CKA_PRIME, dp.data(), dp.size()}, {CKA_BASE, dg.data(), dg.size()}},
                  {{CKA_DERIVE, &g_yes, 1}}, &dh));
  EXPECT_EQ(Attr(dh.priv, CKA_PRIME), dp);
  EXPECT_FALSE(Attr(dh.pub, CKA_VALUE).empty());
}

// Templates for both halves of an RSA pair. Since each row is expected to be refused, there is no
// field for a result to compare.
struct PairCase {
  const char *what;
  std::vector<CK_ATTRIBUTE> pub, priv;
  CK_RV expected;
};

// 512 bits is the smallest modulus the rows treat as valid; 511 and 8193 each lie just outside the
// limits.
CK_ULONG g_bits_min = 512, g_bits_low = 511, g_bits_high = 8193;
CK_BYTE g_modulus[64] = {1};

// A missing or forbidden attribute gives CKR_TEMPLATE_INCONSISTENT, a modulus length out of range
// CKR_ATTRIBUTE_VALUE_INVALID. The private template is checked as well: it may not bring a modulus
// or claim to be a public key, even when the public one is in order.
TEST_F(KeyGenTest, RefusedKeyPairsLeaveNoObjectAndZeroHandles) {
  const PairCase cases[] = {
      {"modulus below the minimum",
       {{CKA_MODULUS_BITS, &g_bits_low, 8}, {CKA_PUBLIC_EXPONENT, kF4, 3}},
       {},
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"modulus above the maximum",
       {{CKA_MODULUS_BITS, &g_bits_high, 8}, {CKA_PUBLIC_EXPONENT, kF4, 3}},
       {},
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"no modulus length", {{CKA_PUBLIC_EXPONENT, kF4, 3}}, {}, CKR_TEMPLATE_INCONSISTENT},
      {"no public exponent", {{CKA_MODULUS_BITS, &g_bits_min, 8}}, {}, CKR_TEMPLATE_INCONSISTENT},
      {"modulus given",
       {{CKA_MODULUS_BITS, &g_bits_min, 8}, {CKA_PUBLIC_EXPONENT, kF4, 3}, {CKA_MODULUS, g_modulus, 64}},
       {},
       CKR_TEMPLATE_INCONSISTENT},
      {"private key with a modulus",
       {{CKA_MODULUS_BITS, &g_bits_min, 8}, {CKA_PUBLIC_EXPONENT, kF4, 3}},
       {{CKA_MODULUS, g_modulus, 64}},
       CKR_TEMPLATE_INCONSISTENT},
      {"private key as a public key",
       {{CKA_MODULUS_BITS, &g_bits_min, 8}, {CKA_PUBLIC_EXPONENT, kF4, 3}},
       {{CKA_CLASS, &g_public, 8}},
       CKR_TEMPLATE_INCONSISTENT},
      {"no public template", {}, {}, CKR_TEMPLATE_INCONSISTENT},
  };
  // Counted once and compared after the last refusal, so half a pair left behind by one of the
  // attempts shows up.
  size_t before = ObjectCount();
  for (const PairCase &c : cases) {
    SCOPED_TRACE(c.what);
    // Both handles start with different values other than zero, so the checks prove that the
    // failing call cleared each of them.
    KeyPair pair{0x1111, 0x2222};
    EXPECT_EQ(GeneratePair(CKM_RSA_PKCS_KEY_PAIR_GEN, c.pub, c.priv, &pair), c.expected);
    EXPECT_EQ(pair.pub, 0u);
    EXPECT_EQ(pair.priv, 0u);
  }
  KeyPair pair{0x1111, 0x2222};
  // No CKA_EC_PARAMS at all is a template error. The next call does supply the attribute but with
  // a curve that is refused, and that gives CKR_FUNCTION_FAILED instead.
  EXPECT_EQ(GeneratePair(CKM_EC_KEY_PAIR_GEN, {{CKA_VERIFY, &g_yes, 1}}, {}, &pair),
            static_cast<CK_RV>(CKR_TEMPLATE_INCONSISTENT));
  EXPECT_EQ(pair.pub + pair.priv, 0u);
  Bytes bad_curve = Hex("06032a0304");
  EXPECT_EQ(GeneratePair(CKM_EC_KEY_PAIR_GEN, {{CKA_EC_PARAMS, bad_curve.data(), bad_curve.size()}}, {}, &pair),
            static_cast<CK_RV>(CKR_FUNCTION_FAILED));
  EXPECT_EQ(pair.pub + pair.priv, 0u);
  EXPECT_EQ(ObjectCount(), before);
}

// Checks the attributes of a generated pair, then uses each half across the two libraries: the
// token signs and OpenSSL verifies, OpenSSL encrypts and the token decrypts.
TEST_F(KeyGenTest, RsaPairSignsAndDecryptsForOpenssl) {
  KeyPair pair = RsaPair(2048);
  EXPECT_EQ(Ulong(pair.pub, CKA_MODULUS_BITS), 2048u);
  EXPECT_EQ(Attr(pair.pub, CKA_MODULUS).size(), 256u);
  // The private object must carry the modulus too, and it must be the same number as in the public
  // one.
  EXPECT_EQ(Attr(pair.priv, CKA_MODULUS), Attr(pair.pub, CKA_MODULUS));
  // The private exponent, both primes and the three CRT values must all be present on the private
  // half.
  for (CK_ATTRIBUTE_TYPE t :
       {CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1, CKA_EXPONENT_2, CKA_COEFFICIENT}) {
    EXPECT_FALSE(Attr(pair.priv, t).empty()) << t;
  }
  for (CK_OBJECT_HANDLE k : {pair.pub, pair.priv}) {
    EXPECT_EQ(Bool(k, CKA_LOCAL), CK_TRUE);
    EXPECT_EQ(Ulong(k, CKA_KEY_GEN_MECHANISM), static_cast<CK_ULONG>(CKM_RSA_PKCS_KEY_PAIR_GEN));
  }
  EXPECT_EQ(Bool(pair.priv, CKA_NEVER_EXTRACTABLE), CK_FALSE);
  Bytes data = Text("signed by a generated RSA key"), sig;
  CK(Sign({CKM_SHA256_RSA_PKCS, nullptr, 0}, pair.priv, data, &sig));
  EVP_PKEY *pub = RsaPublic(pair.pub);
  EXPECT_TRUE(OpensslVerifies(pub, "SHA256", data, sig));

  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(pub, nullptr);
  ASSERT_EQ(EVP_PKEY_encrypt_init(ctx), 1);
  // Must match CKM_RSA_PKCS in the Decrypt call below, or the token could not remove the padding.
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  // The ciphertext is one block of the 2048-bit modulus, 256 bytes, however short the plaintext.
  Bytes secret = Text("for the token only"), ciphertext(256);
  size_t len = ciphertext.size();
  ASSERT_EQ(EVP_PKEY_encrypt(ctx, ciphertext.data(), &len, secret.data(), secret.size()), 1);
  EVP_PKEY_CTX_free(ctx);
  Bytes plain;
  CK(Decrypt({CKM_RSA_PKCS, nullptr, 0}, pair.priv, ciphertext, &plain));
  EXPECT_EQ(plain, secret);
}

// Every named curve by its OID: the point is stored as a DER OCTET STRING
// (a two-byte length for P-521) and signatures verify in OpenSSL.
TEST_F(KeyGenTest, EcPairsOnNamedCurves) {
  const struct {
    const char *group, *oid;
    // Length of the uncompressed point: one marker byte and two coordinates. P-256 has 1 + 2 * 32
    // = 65 bytes, P-521 has 1 + 2 * 66 = 133.
    size_t point_len;
  } curves[] = {
      {"P-256", "06082a8648ce3d030107", 65},
      {"P-384", "06052b81040022", 97},
      {"P-521", "06052b81040023", 133},
      {"secp256k1", "06052b8104000a", 65},
      {"brainpoolP256r1", "06092b2403030208010107", 65},
      {"brainpoolP384r1", "06092b240303020801010b", 97},
      {"brainpoolP512r1", "06092b240303020801010d", 129},
  };
  Bytes data = Text("signed by a generated EC key");
  for (const auto &curve : curves) {
    SCOPED_TRACE(curve.group);
    KeyPair pair = EcPair(Hex(curve.oid));
    Bytes point = Attr(pair.pub, CKA_EC_POINT);
    // The first 0x04 is the OCTET STRING tag, the last one marks an uncompressed point. DER writes
    // lengths above 127 with an extra 0x81, so P-521 starts 04 81 85 04 and P-256 starts 04 41 04.
    // brainpoolP512r1, with 129 bytes, needs the long form as well.
    Bytes header = curve.point_len > 127 ? Bytes{0x04, 0x81, static_cast<CK_BYTE>(curve.point_len), 0x04}
                                         : Bytes{0x04, static_cast<CK_BYTE>(curve.point_len), 0x04};
    // The point's own marker byte is counted both in header and in point_len, hence the - 1. For
    // P-256 this gives 3 - 1 + 65 = 67, for P-521 4 - 1 + 133 = 136.
    ASSERT_EQ(point.size(), header.size() - 1 + curve.point_len);
    EXPECT_EQ(Bytes(point.begin(), point.begin() + header.size()), header);
    EXPECT_EQ(Attr(pair.pub, CKA_EC_PARAMS), Hex(curve.oid));
    // The private object must name the curve as well, though signing with it is checked separately
    // below.
    EXPECT_EQ(Attr(pair.priv, CKA_EC_PARAMS), Hex(curve.oid));
    // CKM_ECDSA takes any finished digest, so a constant 32-byte value serves for all the curves.
    Bytes digest(32, 0x5a), sig;
    CK(Sign({CKM_ECDSA, nullptr, 0}, pair.priv, digest, &sig));
    CK(Verify({CKM_ECDSA, nullptr, 0}, pair.pub, digest, sig));
    Bytes sha1_sig;
    // The SHA1 form hashes inside the token and is signed in parts, which lets OpenSSL check the
    // signature against the plain data.
    CK(SignParts({CKM_ECDSA_SHA1, nullptr, 0}, pair.priv, data, 7, &sha1_sig));
    EXPECT_TRUE(OpensslVerifies(EcPublic(pair.pub, curve.group), "SHA1", data, sha1_sig));
  }
}

// The token loads a crypto module whose generator fails on request: a key
// that cannot be drawn is an error and leaves no object.
class FailingRandomTest : public KeysTest {
 protected:
  // Both variables must be in the environment before the base set-up runs. The failure switch is
  // not set here, so set-up itself still has working random numbers.
  void SetUp() override {
    setenv("ZYN_DISABLE_AUTOPATH", "1", 1);
    setenv("LD_LIBRARY_PATH", ZYN_FAILING_RANDOM_MODULES, 1);
    KeysTest::SetUp();
  }
  void TearDown() override {
    // Cleared before the base tear-down so that neither it nor a later test in this process runs
    // with the failing generator.
    unsetenv("ZYN_FIXTURE_RANDOM_FAILS");
    KeysTest::TearDown();
  }
};

TEST_F(FailingRandomTest, GeneratorFailureFailsTheKey) {
  size_t before = ObjectCount();
  // Set only after set-up and the first object count, so just the two key generations meet the
  // failure.
  setenv("ZYN_FIXTURE_RANDOM_FAILS", "1", 1);
  for (CK_MECHANISM_TYPE mechanism : {CKM_AES_KEY_GEN, CKM_DES3_KEY_GEN}) {
    SCOPED_TRACE(mechanism);
    CK_OBJECT_HANDLE key = 0x1234;
    std::vector<CK_ATTRIBUTE> templ;
    // AES needs a length while DES3 refuses one. With the wrong template the call would stop at
    // the template check and never reach the generator.
    if (mechanism == CKM_AES_KEY_GEN) templ.push_back({CKA_VALUE_LEN, &Len(32), 8});
    EXPECT_EQ(GenerateKey(mechanism, templ, &key), static_cast<CK_RV>(CKR_FUNCTION_FAILED));
    EXPECT_EQ(key, 0u);
  }
  // With the switch off the same session must generate a key again: the failure may not stick.
  unsetenv("ZYN_FIXTURE_RANDOM_FAILS");
  EXPECT_EQ(ObjectCount(), before);
  CK_OBJECT_HANDLE key = 0;
  CK(GenerateKey(CKM_AES_KEY_GEN, {{CKA_VALUE_LEN, &Len(32), 8}}, &key));
}

// The security officer alone may generate public keys on a login-required
// token; a private one (the default for secret keys) needs the user, as
// C_CreateObject does, or the key would be made unusable.
TEST_F(KeyGenTest, SecurityOfficerGeneratesPublicKeys) {
  // The user has to be logged out first, because a token has one login state at a time and the
  // security officer cannot log in beside the user.
  CK(f_->C_Logout(h_));
  CK(f_->C_Login(h_, CKU_SO, Pin(kSoPin), kPinLen));
  CK_OBJECT_HANDLE key = 0;
  CK(GenerateKey(CKM_AES_KEY_GEN, {{CKA_VALUE_LEN, &Len(16), 8}, {CKA_PRIVATE, &g_no, 1}}, &key));
  EXPECT_EQ(Bool(key, CKA_PRIVATE), CK_FALSE);
  // The earlier call left a real handle here; it is overwritten so that the zero expected after
  // the refusal is meaningful.
  key = 0x1234;
  EXPECT_EQ(GenerateKey(CKM_AES_KEY_GEN, {{CKA_VALUE_LEN, &Len(16), 8}}, &key),
            static_cast<CK_RV>(CKR_USER_NOT_LOGGED_IN));
  EXPECT_EQ(key, 0u);
  CK(f_->C_Logout(h_));
  // The last check needs a token that demands a login; on one that does not, the test ends here.
  // Where it runs, nobody is logged in, and even a key with CKA_PRIVATE false is refused.
  if ((TokenFlags(0) & CKF_LOGIN_REQUIRED) == 0) return;
  EXPECT_EQ(GenerateKey(CKM_AES_KEY_GEN, {{CKA_VALUE_LEN, &Len(16), 8}, {CKA_PRIVATE, &g_no, 1}}, &key),
            static_cast<CK_RV>(CKR_USER_NOT_LOGGED_IN));
}

// Token keys are in the keystore when the call returns: a new process finds
// and uses them.
TEST_F(KeyGenTest, TokenKeysReachTheKeystore) {
  KeyPair pair = RsaPair(1024, true);
  CK_OBJECT_HANDLE aes = 0;
  // An array and not a string literal, since the attribute takes a non-const pointer. The length 8
  // leaves out the terminating zero.
  char label[] = "kept aes";
  CK(GenerateKey(
      CKM_AES_KEY_GEN,
      {{CKA_VALUE_LEN, &Len(16), 8}, {CKA_TOKEN, &g_yes, 1}, {CKA_LABEL, label, 8}, {CKA_ENCRYPT, &g_yes, 1}}, &aes));
  ASSERT_NE(pair.priv, 0u);
  // Runs the test below in a child process, where nothing of this process's memory can help to
  // find the keys. A result of 0 means that it passed.
  EXPECT_EQ(RunChild("KeptKeysTest.DISABLED_FindsTokenKeys"), 0);
}

// The next process: the token as the last one left it, the user logged in.
class KeptKeysTest : public KeysTest {
 protected:
  // Calls TokenTest::SetUp directly and so passes over KeysTest::SetUp, doing only the steps
  // needed to open the existing token.
  void SetUp() override {
    TokenTest::SetUp();
    // A skip or fatal failure in the base set-up only returns from that function, so it has to be
    // checked here before f_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    CK(f_->C_Initialize(nullptr));
    h_ = Open(0, true);
    // Private objects are hidden from a search until the user has logged in, and the test below
    // looks for a private key.
    CK(f_->C_Login(h_, CKU_USER, Pin(kUserPin), kPinLen));
  }
};

// The DISABLED_ prefix keeps this out of normal runs, where no earlier process has left the keys
// it looks for; the test above starts it by name.
TEST_F(KeptKeysTest, DISABLED_FindsTokenKeys) {
  EXPECT_EQ(FindByLabel(h_, "kept aes").size(), 1u);
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE templ[] = {{CKA_CLASS, &cls, sizeof(cls)}};
  CK(f_->C_FindObjectsInit(h_, templ, 1));
  CK_OBJECT_HANDLE priv = 0;
  CK_ULONG n = 0;
  // At most one handle is requested, so n is 1 when a private key is found and 0 when there is
  // none.
  CK(f_->C_FindObjects(h_, &priv, 1, &n));
  // Ends the search, since a session can hold only one at a time.
  CK(f_->C_FindObjectsFinal(h_));
  ASSERT_EQ(n, 1u);
  Bytes data = Text("signed in another process"), sig;
  // The key must not only be found but also work: signing needs its private value to have come
  // back from the keystore.
  CK(Sign({CKM_SHA256_RSA_PKCS, nullptr, 0}, priv, data, &sig));
}

}  // namespace
