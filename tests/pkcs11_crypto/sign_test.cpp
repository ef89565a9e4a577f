// Signing and verification through the token: HMAC and CMAC answers of RFC
// 4231 and SP 800-38B, RSA, DSA and ECDSA signatures checked by OpenSSL both
// ways, both signature encodings, and the family-specific refusals.
#include <openssl/rsa.h>

#include <algorithm>

#include "crypto_fixture.h"

namespace {

class SignTest : public CryptoTest {};

// The cast is needed because CK_MECHANISM holds a non-const pointer. Only the address is stored,
// so the parameter must outlive each call that uses the mechanism.
CK_MECHANISM Mech(CK_MECHANISM_TYPE type, const void *param = nullptr, CK_ULONG len = 0) {
  return {type, const_cast<void *>(param), len};
}

// Each vector is signed and compared byte for byte, and the full-length ones are also verified in
// parts. Entries with a "truncate" field take the _GENERAL mechanism and are compared with the
// leading bytes of the expected MAC.
TEST_F(SignTest, HmacAndCmacPublishedAnswers) {
  const std::pair<const char *, CK_MECHANISM_TYPE> hmacs[] = {{"SHA224", CKM_SHA224_HMAC},
                                                              {"SHA256", CKM_SHA256_HMAC},
                                                              {"SHA384", CKM_SHA384_HMAC},
                                                              {"SHA512", CKM_SHA512_HMAC}};
  for (const Vector &v : LoadVectors("hmac_rfc4231.txt")) {
    SCOPED_TRACE("HMAC " + v.at("digest") + " case " + v.at("case"));
    CK_MECHANISM_TYPE type = 0;
    // Keeps the previous value when the name does not match, so type stays 0 for a digest outside
    // the table.
    for (const auto &h : hmacs) type = v.at("digest") == h.first ? h.second : type;
    Bytes mac = Hex(v.at("mac")), data = Hex(v.at("data")), sig;
    CK_OBJECT_HANDLE key = SecretKey(CKK_GENERIC_SECRET, Hex(v.at("key")));
    if (v.count("truncate") != 0) {
      CK_MAC_GENERAL_PARAMS length = std::stoul(v.at("truncate"));
      // Relies on each _GENERAL HMAC being numbered one above its plain form, as CKM_SHA256_HMAC
      // 0x251 and CKM_SHA256_HMAC_GENERAL 0x252 are. The length counts bytes, not bits.
      CK_MECHANISM general = Mech(type + 1, &length, sizeof(length));
      ASSERT_EQ(SignParts(general, key, data, 7, &sig), CKR_OK);
      EXPECT_EQ(ToHex(sig), ToHex(Bytes(mac.begin(), mac.begin() + length)));
      continue;
    }
    ASSERT_EQ(Sign(Mech(type), key, data, &sig), CKR_OK);
    EXPECT_EQ(ToHex(sig), ToHex(mac));
    EXPECT_EQ(VerifyParts(Mech(type), key, data, 13, mac), CKR_OK);
    // Flipping one bit of the last byte keeps the length right, so the refusal must come from
    // comparing the whole MAC and not just its start.
    mac.back() ^= 1;
    EXPECT_EQ(Verify(Mech(type), key, data, mac), static_cast<CK_RV>(CKR_SIGNATURE_INVALID));
  }
  for (const Vector &v : LoadVectors("cmac_sp800_38b.txt")) {
    SCOPED_TRACE("CMAC " + v.at("cipher") + " " + v.at("msg"));
    Bytes mac = Hex(v.at("mac")), msg = Hex(v.at("msg")), sig;
    CK_OBJECT_HANDLE key = SecretKey(CKK_AES, Hex(v.at("key")));
    // CKM_AES_MAC is held to the CMAC answers at their full length, so a plain CBC-MAC or a halved
    // result would fail here.
    ASSERT_EQ(Sign(Mech(CKM_AES_MAC), key, msg, &sig), CKR_OK);
    EXPECT_EQ(ToHex(sig), ToHex(mac));
    EXPECT_EQ(VerifyParts(Mech(CKM_AES_MAC), key, msg, 5, mac), CKR_OK);
    CK_MAC_GENERAL_PARAMS eight = 8;
    ASSERT_EQ(Sign(Mech(CKM_AES_MAC_GENERAL, &eight, sizeof(eight)), key, msg, &sig), CKR_OK);
    // The shortened form must be the first 8 bytes of the same CMAC.
    EXPECT_EQ(ToHex(sig), ToHex(Bytes(mac.begin(), mac.begin() + 8)));
  }
}

// Follows one MAC through the length query, a buffer that is too small and the final result, then
// tries the parameters, lengths and keys that must be refused.
TEST_F(SignTest, GeneralLengthsAndLengthProtocol) {
  CK_OBJECT_HANDLE key = SecretKey(CKK_GENERIC_SECRET, Bytes(32, 0x0b));
  CK_MAC_GENERAL_PARAMS sixteen = 16, forty = 40, zero = 0;
  CK_MECHANISM general = Mech(CKM_SHA256_HMAC_GENERAL, &sixteen, sizeof(sixteen));
  Bytes data = Text("general"), sig(64, 0xee);
  CK(f_->C_SignInit(h_, &general, key));
  CK_ULONG len = 0;
  // With no buffer C_Sign reports 32, the full SHA-256 size, although the mechanism asks for 16.
  // The query must leave the operation active, since the next two calls go on with it.
  CK(f_->C_Sign(h_, data.data(), data.size(), nullptr, &len));
  EXPECT_EQ(len, 32u);
  // One byte short of the 16 needed. The call now reports the exact length and again keeps the
  // operation alive for the retry.
  len = 15;
  EXPECT_EQ(f_->C_Sign(h_, data.data(), data.size(), sig.data(), &len), static_cast<CK_RV>(CKR_BUFFER_TOO_SMALL));
  EXPECT_EQ(len, 16u);
  len = 64;
  CK(f_->C_Sign(h_, data.data(), data.size(), sig.data(), &len));
  EXPECT_EQ(len, 16u);
  // The buffer was filled with 0xee, so this shows that nothing was written past the 16 bytes
  // reported.
  EXPECT_EQ(sig[16], 0xee);
  CK(f_->C_SignInit(h_, &general, key));
  CK(f_->C_SignUpdate(h_, data.data(), data.size()));
  // In the multi-part form the length query answers 16 and not the 32 that C_Sign gave. No
  // signature is fetched, so the signing operation stays open, and the C_SignInit calls below must
  // still answer with their own errors.
  CK(f_->C_SignFinal(h_, nullptr, &len));
  EXPECT_EQ(len, 16u);
  // A signature of 15 bytes is refused for its length, with a different code from one of 16 wrong
  // bytes.
  Bytes short_sig(sig.begin(), sig.begin() + 15);
  EXPECT_EQ(Verify(general, key, data, short_sig), static_cast<CK_RV>(CKR_SIGNATURE_LEN_RANGE));
  // 40 exceeds the 32 bytes SHA-256 yields and 0 asks for nothing; both are refused at Init,
  // before any data.
  for (CK_MAC_GENERAL_PARAMS *bad : {&forty, &zero}) {
    CK_MECHANISM m = Mech(CKM_SHA256_HMAC_GENERAL, bad, sizeof(*bad));
    EXPECT_EQ(f_->C_SignInit(h_, &m, key), static_cast<CK_RV>(CKR_MECHANISM_PARAM_INVALID));
  }
  // The value pointed at is a valid 16, so only the parameter size is at fault: 4 bytes where a
  // CK_ULONG is expected.
  CK_MECHANISM missing = Mech(CKM_SHA256_HMAC_GENERAL, &sixteen, 4);
  EXPECT_EQ(f_->C_SignInit(h_, &missing, key), static_cast<CK_RV>(CKR_MECHANISM_PARAM_INVALID));
  CK_MECHANISM hmac = Mech(CKM_SHA256_HMAC);
  CK(f_->C_VerifyInit(h_, &hmac, key));
  EXPECT_EQ(f_->C_Verify(h_, data.data(), data.size(), nullptr, 32), static_cast<CK_RV>(CKR_ARGUMENTS_BAD));
  CK_OBJECT_HANDLE unusable = SecretKey(CKK_GENERIC_SECRET, Bytes(32, 0x0b), false);
  // The same key is refused with one code for signing and another for verifying. Both are pinned,
  // so a change that unifies them shows up here.
  EXPECT_EQ(f_->C_SignInit(h_, &hmac, unusable), static_cast<CK_RV>(CKR_DATA_INVALID));
  EXPECT_EQ(f_->C_VerifyInit(h_, &hmac, unusable), static_cast<CK_RV>(CKR_KEY_FUNCTION_NOT_PERMITTED));
}

// Signs with the token and verifies with OpenSSL, and the reverse.
struct AsymCase {
  const char *what;
  CK_MECHANISM_TYPE mech;
  // The address of the digest's getter, such as EVP_sha256, which the helpers call when they need
  // the digest.
  const EVP_MD *(*md)();
  int padding;  // RSA padding for OpenSSL, 0 for DSA and ECDSA
};

// The key itself selects RSA, DSA or ECDSA, and c.mech is not used. The result is true only for a
// return of 1, so a malformed signature, which may give a negative value, counts as a plain
// failure.
bool OpenSslVerify(EVP_PKEY *key, const AsymCase &c, const Bytes &data, const Bytes &sig) {
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX *pctx = nullptr;
  EVP_DigestVerifyInit(ctx, &pctx, c.md(), nullptr, key);
  // pctx exists only after the Init call and belongs to ctx, so the padding is set at this point
  // and pctx is not freed on its own.
  if (c.padding != 0) EVP_PKEY_CTX_set_rsa_padding(pctx, c.padding);
  bool ok = EVP_DigestVerify(ctx, sig.data(), sig.size(), data.data(), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

Bytes OpenSslSign(EVP_PKEY *key, const AsymCase &c, const Bytes &data) {
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX *pctx = nullptr;
  EVP_DigestSignInit(ctx, &pctx, c.md(), nullptr, key);
  if (c.padding != 0) EVP_PKEY_CTX_set_rsa_padding(pctx, c.padding);
  size_t len = 0;
  // The first call gives an upper bound for the length. A DER signature from DSA or ECDSA can be
  // shorter than that, so the buffer is cut to the length the second call returns.
  EVP_DigestSign(ctx, nullptr, &len, data.data(), data.size());
  Bytes sig(len);
  EVP_DigestSign(ctx, sig.data(), &len, data.data(), data.size());
  sig.resize(len);
  EVP_MD_CTX_free(ctx);
  return sig;
}

// For each case the token signs and OpenSSL verifies, then OpenSSL signs and the token verifies.
// The PSS rows pass no parameters and the helpers set no salt length, so both sides must cope with
// the other's default.
TEST_F(SignTest, RsaSignaturesInteroperate) {
  EVP_PKEY *rsa = Generate("RSA", nullptr, nullptr, 2048);
  KeyPair pair = ImportPair(rsa);
  const AsymCase cases[] = {
      {"SHA1 PKCS#1", CKM_SHA1_RSA_PKCS, EVP_sha1, RSA_PKCS1_PADDING},
      {"SHA256 PKCS#1", CKM_SHA256_RSA_PKCS, EVP_sha256, RSA_PKCS1_PADDING},
      {"SHA512 PKCS#1", CKM_SHA512_RSA_PKCS, EVP_sha512, RSA_PKCS1_PADDING},
      {"SHA3-256 PKCS#1", CKM_SHA3_256_RSA_PKCS, EVP_sha3_256, RSA_PKCS1_PADDING},
      {"MD5 PKCS#1", CKM_MD5_RSA_PKCS, EVP_md5, RSA_PKCS1_PADDING},
      {"SHA256 PSS", CKM_SHA256_RSA_PKCS_PSS, EVP_sha256, RSA_PKCS1_PSS_PADDING},
      {"SHA384 PSS", CKM_SHA384_RSA_PKCS_PSS, EVP_sha384, RSA_PKCS1_PSS_PADDING},
  };
  Bytes data(300);
  // The pattern wraps after 256 bytes: data[255] is 255 and data[256] is 0 again.
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<CK_BYTE>(i);
  for (const AsymCase &c : cases) {
    SCOPED_TRACE(c.what);
    Bytes sig;
    ASSERT_EQ(SignParts(Mech(c.mech), pair.priv, data, 100, &sig), CKR_OK);
    // A 2048-bit modulus gives 2048 / 8 = 256 bytes whatever the digest or padding.
    EXPECT_EQ(sig.size(), 256u);
    EXPECT_TRUE(OpenSslVerify(rsa, c, data, sig));
    Bytes theirs = OpenSslSign(rsa, c, data);
    EXPECT_EQ(Verify(Mech(c.mech), pair.pub, data, theirs), CKR_OK);
    theirs[10] ^= 1;
    EXPECT_EQ(VerifyParts(Mech(c.mech), pair.pub, data, 64, theirs), static_cast<CK_RV>(CKR_SIGNATURE_INVALID));
  }
  // PSS with an explicit salt length.
  CK_RSA_PKCS_PSS_PARAMS pss = {CKM_SHA256, CKG_MGF1_SHA256, 32};
  Bytes sig;
  ASSERT_EQ(Sign(Mech(CKM_SHA256_RSA_PKCS_PSS, &pss, sizeof(pss)), pair.priv, data, &sig), CKR_OK);
  // cases[5] is the SHA256 PSS row; this index must follow if rows are added before it or
  // reordered.
  EXPECT_TRUE(OpenSslVerify(rsa, cases[5], data, sig));
  // The contents are valid but the stated size of 8 is less than the three-field struct, so Init
  // refuses it.
  CK_MECHANISM short_param = Mech(CKM_SHA256_RSA_PKCS_PSS, &pss, 8);
  EXPECT_EQ(f_->C_SignInit(h_, &short_param, pair.priv), static_cast<CK_RV>(CKR_MECHANISM_PARAM_INVALID));
}

// Covers the two RSA mechanisms that do no hashing. CKM_RSA_X_509 fills the block with leading
// zeros, 128 - 10 = 118 of them for this data, while CKM_RSA_PKCS adds PKCS #1 padding.
TEST_F(SignTest, RawRsa) {
  EVP_PKEY *rsa = Generate("RSA", nullptr, nullptr, 1024);
  KeyPair pair = ImportPair(rsa);
  Bytes data = Text("ten bytes!"), sig;
  ASSERT_EQ(Sign(Mech(CKM_RSA_X_509), pair.priv, data, &sig), CKR_OK);
  ASSERT_EQ(sig.size(), 128u);
  // The signature is the RSA block of 118 zero bytes followed by the data.
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(rsa, nullptr);
  EVP_PKEY_verify_recover_init(ctx);
  // Without padding OpenSSL returns the whole 128-byte block, so the zeros in front can be
  // compared as well as the data.
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING);
  Bytes block(128);
  size_t block_len = block.size();
  ASSERT_EQ(EVP_PKEY_verify_recover(ctx, block.data(), &block_len, sig.data(), sig.size()), 1);
  EVP_PKEY_CTX_free(ctx);
  Bytes expected(118 + data.size(), 0);
  std::copy(data.begin(), data.end(), expected.begin() + 118);
  EXPECT_EQ(block, expected);
  EXPECT_EQ(Verify(Mech(CKM_RSA_X_509), pair.pub, data, sig), CKR_OK);
  ASSERT_EQ(Sign(Mech(CKM_RSA_PKCS), pair.priv, data, &sig), CKR_OK);
  EXPECT_EQ(Verify(Mech(CKM_RSA_PKCS), pair.pub, data, sig), CKR_OK);
  // One byte short of the modulus length gives the length error, not the mismatch error of the
  // next check.
  EXPECT_EQ(Verify(Mech(CKM_RSA_PKCS), pair.pub, data, Bytes(sig.begin(), sig.begin() + 127)),
            static_cast<CK_RV>(CKR_SIGNATURE_LEN_RANGE));
  EXPECT_EQ(Verify(Mech(CKM_RSA_PKCS), pair.pub, Text("ten bytes?"), sig), static_cast<CK_RV>(CKR_SIGNATURE_INVALID));
  // 129 bytes cannot fit a 128-byte block, so the data itself is refused.
  EXPECT_EQ(Sign(Mech(CKM_RSA_X_509), pair.priv, Bytes(129, 1), &sig), static_cast<CK_RV>(CKR_DATA_INVALID));
  CK_MECHANISM raw = Mech(CKM_RSA_PKCS);
  CK(f_->C_SignInit(h_, &raw, pair.priv));
  // The raw mechanism passes Init but takes its data only through C_Sign; C_SignUpdate is where it
  // is refused.
  EXPECT_EQ(f_->C_SignUpdate(h_, data.data(), data.size()), static_cast<CK_RV>(CKR_MECHANISM_INVALID));
}

// A session reuses its last converted key only while the key is the same:
// another key in the same session, also one made after the first was
// destroyed, signs with its own value.
TEST_F(SignTest, EachKeySignsWithItsOwnValue) {
  EVP_PKEY *first = Generate("EC", OSSL_PKEY_PARAM_GROUP_NAME, "P-256");
  EVP_PKEY *second = Generate("EC", OSSL_PKEY_PARAM_GROUP_NAME, "P-256");
  // Only the digest of this case is used. CKM_ECDSA signs the SHA-1 value it is handed, so OpenSSL
  // can check the result by hashing the original data with SHA-1.
  const AsymCase sha1 = {"", 0, EVP_sha1, 0};
  Bytes data = Text("which key?"), digest(20), sig;
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &n, EVP_sha1(), nullptr);
  KeyPair a = ImportPair(first);
  // The second round signs with an unchanged key, the case where a kept conversion may be reused.
  for (int i = 0; i < 2; i++) {
    ASSERT_EQ(Sign(Mech(CKM_ECDSA), a.priv, digest, &sig), CKR_OK);
    EXPECT_TRUE(OpenSslVerify(first, sha1, data, sig));
  }
  // Destroying the key before importing the next one means that a cache which went by handle alone
  // could give the new key the old value, should the handle be reused.
  CK(f_->C_DestroyObject(h_, a.priv));
  KeyPair b = ImportPair(second);
  ASSERT_EQ(Sign(Mech(CKM_ECDSA), b.priv, digest, &sig), CKR_OK);
  EXPECT_TRUE(OpenSslVerify(second, sha1, data, sig));
  EXPECT_FALSE(OpenSslVerify(first, sha1, data, sig));
  // Only the private half was destroyed, so the first public key is still there to reject the
  // second key's signature.
  EXPECT_EQ(Verify(Mech(CKM_ECDSA), a.pub, digest, sig), static_cast<CK_RV>(CKR_SIGNATURE_INVALID));
  EXPECT_EQ(Verify(Mech(CKM_ECDSA), b.pub, digest, sig), CKR_OK);
}

// DSA and ECDSA in both encodings: DER by default, r || s when asked for.
TEST_F(SignTest, DsaAndEcdsaInteroperateInBothEncodings) {
  EVP_PKEY *ec = Generate("EC", OSSL_PKEY_PARAM_GROUP_NAME, "P-256");
  EVP_PKEY *dsa = GenerateDsa(2048);
  KeyPair ec_pair = ImportPair(ec), dsa_pair = ImportPair(dsa);
  Bytes data = Text("signed by the token"), digest(20);
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &n, EVP_sha1(), nullptr);
  const AsymCase sha1 = {"", 0, EVP_sha1, 0};
  for (bool pkcs11 : {false, true}) {
    SCOPED_TRACE(pkcs11 ? "r || s" : "DER");
    // Set after the first pass has already signed, so the token must take up the setting while
    // running and not keep what it saw at its first signature.
    if (pkcs11) setenv("ZYN_P11_SIGNATURE_FORMAT", "pkcs11", 1);
    for (const KeyPair *pair : {&ec_pair, &dsa_pair}) {
      const bool is_ec = pair == &ec_pair;
      EVP_PKEY *key = is_ec ? ec : dsa;
      // Each of r and s takes the size of the group order: 32 bytes for P-256, and for DSA
      // whatever size q has in the generated parameters.
      const size_t half = is_ec ? 32 : Param(dsa, OSSL_PKEY_PARAM_FFC_Q).size();
      Bytes sig, one_shot;
      ASSERT_EQ(SignParts(Mech(is_ec ? CKM_ECDSA_SHA1 : CKM_DSA_SHA1), pair->priv, data, 4, &sig), CKR_OK);
      ASSERT_EQ(Sign(Mech(is_ec ? CKM_ECDSA : CKM_DSA), pair->priv, digest, &one_shot), CKR_OK);
      for (Bytes *s : {&sig, &one_shot}) {
        if (pkcs11) {
          ASSERT_EQ(s->size(), 2 * half);
          // Back to DER for OpenSSL.
          ECDSA_SIG *parsed = ECDSA_SIG_new();
          // ECDSA_SIG_set0 takes over both numbers, so freeing parsed frees them too. The same
          // type serves DSA, because both signatures are a DER sequence of two integers.
          ECDSA_SIG_set0(parsed, BN_bin2bn(s->data(), half, nullptr), BN_bin2bn(s->data() + half, half, nullptr));
          unsigned char *der = nullptr;
          int der_len = i2d_ECDSA_SIG(parsed, &der);
          EXPECT_TRUE(OpenSslVerify(key, sha1, data, Bytes(der, der + der_len)));
          OPENSSL_free(der);
          ECDSA_SIG_free(parsed);
        } else {
          EXPECT_TRUE(OpenSslVerify(key, sha1, data, *s));
        }
      }
      EXPECT_EQ(VerifyParts(Mech(is_ec ? CKM_ECDSA_SHA1 : CKM_DSA_SHA1), pair->pub, data, 3, sig), CKR_OK);
      EXPECT_EQ(Verify(Mech(is_ec ? CKM_ECDSA : CKM_DSA), pair->pub, digest, one_shot), CKR_OK);
      // A wrong signature: SHA1 forms differ between DSA and ECDSA.
      sig[sig.size() - 3] ^= 1;
      // The third byte from the end lies inside s in both encodings. The DER structure and the
      // length stay intact and only the value is wrong.
      one_shot[one_shot.size() - 3] ^= 1;
      EXPECT_EQ(VerifyParts(Mech(is_ec ? CKM_ECDSA_SHA1 : CKM_DSA_SHA1), pair->pub, data, 3, sig),
                static_cast<CK_RV>(is_ec ? CKR_SIGNATURE_INVALID : CKR_FUNCTION_FAILED));
      EXPECT_EQ(Verify(Mech(is_ec ? CKM_ECDSA : CKM_DSA), pair->pub, digest, one_shot),
                static_cast<CK_RV>(CKR_SIGNATURE_INVALID));
      // OpenSSL produces DER, which fits only the pass without the pkcs11 setting.
      if (!pkcs11) {
        Bytes theirs = OpenSslSign(key, sha1, data);
        EXPECT_EQ(VerifyParts(Mech(is_ec ? CKM_ECDSA_SHA1 : CKM_DSA_SHA1), pair->pub, data, 5, theirs), CKR_OK);
      }
    }
  }
  unsetenv("ZYN_P11_SIGNATURE_FORMAT");
  CK_MECHANISM ecdsa = Mech(CKM_ECDSA), ecdsa_sha1 = Mech(CKM_ECDSA_SHA1);
  CK(f_->C_SignInit(h_, &ecdsa, ec_pair.priv));
  // The plain form takes a finished digest in a single call, so feeding it in parts is refused,
  // with a different code from raw RSA above.
  EXPECT_EQ(f_->C_SignUpdate(h_, data.data(), data.size()), static_cast<CK_RV>(CKR_FUNCTION_REJECTED));
  CK(f_->C_SignInit(h_, &ecdsa_sha1, ec_pair.priv));
  CK_ULONG len = 128;
  Bytes sig(128);
  // The hashing form is the reverse: it refuses the one-shot C_Sign. That is why the loop above
  // uses SignParts for the SHA1 mechanisms and Sign for the plain ones.
  EXPECT_EQ(f_->C_Sign(h_, data.data(), data.size(), sig.data(), &len), static_cast<CK_RV>(CKR_MECHANISM_INVALID));
  // A mechanism of another key type.
  CK_MECHANISM rsa = Mech(CKM_SHA256_RSA_PKCS);
  EXPECT_EQ(f_->C_SignInit(h_, &rsa, ec_pair.priv), static_cast<CK_RV>(CKR_KEY_TYPE_INCONSISTENT));
}

}  // namespace
