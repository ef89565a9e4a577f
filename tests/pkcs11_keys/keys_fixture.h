// The crypto fixture plus what key-management tests read back: attribute
// values, the objects a session sees, generated key pairs and OpenSSL keys
// made from their public halves.
#pragma once

#include <openssl/param_build.h>

#include "crypto_fixture.h"

// Lets a test question the token about its objects and hand the answers to OpenSSL. Attribute
// reads go through Attr, whose bytes Ulong and Bool narrow to one number, and RsaPublic and
// EcPublic pass them to FromParams to get a key that OpensslVerifies can use. RsaPair and EcPair
// go through GeneratePair, on the same inherited session h_ as the reads. A template entry holds
// an address, not a value, so what it points to must live until the call returns.
class KeysTest : public CryptoTest {
 protected:
  // Attr reads one attribute; rv gets the call's answer.
  Bytes Attr(CK_OBJECT_HANDLE obj, CK_ATTRIBUTE_TYPE type, CK_RV *rv = nullptr) {
    // The null pointer makes the first call a length query; the second fills a buffer of that
    // size. A refused query skips the second call, so a sensitive attribute gives empty bytes,
    // with the error in rv.
    CK_ATTRIBUTE a = {type, nullptr, 0};
    CK_RV got = f_->C_GetAttributeValue(h_, obj, &a, 1);
    Bytes out;
    if (got == CKR_OK) {
      out.resize(a.ulValueLen);
      a.pValue = out.data();
      got = f_->C_GetAttributeValue(h_, obj, &a, 1);
    }
    if (rv != nullptr) *rv = got;
    return out;
  }
  CK_ULONG Ulong(CK_OBJECT_HANDLE obj, CK_ATTRIBUTE_TYPE type) {
    Bytes b = Attr(obj, type);
    // All ones marks an attribute that could not be read or has another size, so a failed read
    // can't pass for 0.
    CK_ULONG v = ~CK_ULONG{0};
    if (b.size() == sizeof(v)) memcpy(&v, b.data(), sizeof(v));
    return v;
  }
  int Bool(CK_OBJECT_HANDLE obj, CK_ATTRIBUTE_TYPE type) {
    Bytes b = Attr(obj, type);
    // -1 keeps a failed read apart from CK_FALSE, which a check for false would otherwise accept.
    return b.size() == 1 ? b[0] : -1;
  }

  // Objects the session sees (its own and the token's).
  size_t ObjectCount() {
    size_t count = 0;
    EXPECT_EQ(f_->C_FindObjectsInit(h_, nullptr, 0), static_cast<CK_RV>(CKR_OK));
    CK_OBJECT_HANDLE batch[64];
    CK_ULONG n = 0;
    do {
      // A full batch may have more behind it: 64 objects take a second call that finds 0, and 70
      // come as 64 and 6.
      EXPECT_EQ(f_->C_FindObjects(h_, batch, 64, &n), static_cast<CK_RV>(CKR_OK));
      count += n;
    } while (n == 64);
    f_->C_FindObjectsFinal(h_);
    return count;
  }

  CK_RV GenerateKey(CK_MECHANISM_TYPE type, std::vector<CK_ATTRIBUTE> templ, CK_OBJECT_HANDLE *out) {
    CK_MECHANISM mech = {type, nullptr, 0};
    return f_->C_GenerateKey(h_, &mech, templ.empty() ? nullptr : templ.data(), templ.size(), out);
  }
  CK_RV GeneratePair(CK_MECHANISM_TYPE type, std::vector<CK_ATTRIBUTE> pub, std::vector<CK_ATTRIBUTE> priv,
                     KeyPair *out) {
    CK_MECHANISM mech = {type, nullptr, 0};
    return f_->C_GenerateKeyPair(h_, &mech, pub.empty() ? nullptr : pub.data(), pub.size(),
                                 priv.empty() ? nullptr : priv.data(), priv.size(), &out->pub, &out->priv);
  }

  // An RSA key pair with every usage a test needs; bits and token object as told.
  KeyPair RsaPair(CK_ULONG bits, bool token = false) {
    bits_ = bits;
    token_ = token ? CK_TRUE : CK_FALSE;
    KeyPair pair;
    EXPECT_EQ(GeneratePair(CKM_RSA_PKCS_KEY_PAIR_GEN,
                           {{CKA_MODULUS_BITS, &bits_, sizeof(bits_)},
                            {CKA_PUBLIC_EXPONENT, kF4, 3},
                            {CKA_TOKEN, &token_, 1},
                            {CKA_VERIFY, &kYes, 1},
                            {CKA_ENCRYPT, &kYes, 1},
                            {CKA_WRAP, &kYes, 1}},
                           {{CKA_TOKEN, &token_, 1},
                            {CKA_SIGN, &kYes, 1},
                            {CKA_DECRYPT, &kYes, 1},
                            {CKA_UNWRAP, &kYes, 1},
                            {CKA_EXTRACTABLE, &kYes, 1},
                            {CKA_SENSITIVE, &kNo, 1}},
                           &pair),
              static_cast<CK_RV>(CKR_OK));
    return pair;
  }
  // An EC key pair on the curve of params (DER), usable for signing and derivation.
  KeyPair EcPair(const Bytes &params) {
    ec_params_ = params;
    KeyPair pair;
    EXPECT_EQ(GeneratePair(
                  CKM_EC_KEY_PAIR_GEN, {{CKA_EC_PARAMS, ec_params_.data(), ec_params_.size()}, {CKA_VERIFY, &kYes, 1}},
                  {{CKA_SIGN, &kYes, 1}, {CKA_DERIVE, &kYes, 1}, {CKA_EXTRACTABLE, &kYes, 1}, {CKA_SENSITIVE, &kNo, 1}},
                  &pair),
              static_cast<CK_RV>(CKR_OK));
    return pair;
  }

  // OpenSSL public keys built from a token public key object.
  EVP_PKEY *RsaPublic(CK_OBJECT_HANDLE pub) {
    Bytes n = Attr(pub, CKA_MODULUS), e = Attr(pub, CKA_PUBLIC_EXPONENT);
    BIGNUM *bn_n = BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr);
    BIGNUM *bn_e = BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr);
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    // The builder only refers to the numbers, so they may be freed only after FromParams has
    // turned it into a parameter array.
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn_n);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, bn_e);
    EVP_PKEY *key = FromParams("RSA", bld);
    BN_free(bn_n);
    BN_free(bn_e);
    return key;
  }
  EVP_PKEY *EcPublic(CK_OBJECT_HANDLE pub, const char *group) {
    Bytes point = Attr(pub, CKA_EC_POINT);
    // The attribute is a DER OCTET STRING. A 65-byte P-256 point has the header 04 41, so 2 bytes
    // are skipped; a 133-byte P-521 point has 04 81 85, so 3 are.
    size_t skip = point.size() > 1 && point[1] == 0x81 ? 3 : 2;
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, group, 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data() + skip, point.size() - skip);
    return FromParams("EC", bld);
  }
  // Frees the builder, so callers must not touch it afterwards. A finished key is also listed in
  // keys_; on failure the result is null, which OpensslVerifies answers with false.
  EVP_PKEY *FromParams(const char *type, OSSL_PARAM_BLD *bld) {
    OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
    EVP_PKEY *key = nullptr;
    EVP_PKEY_fromdata_init(ctx);
    EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    if (key != nullptr) keys_.push_back(key);
    return key;
  }
  static bool OpensslVerifies(EVP_PKEY *key, const char *digest, const Bytes &data, const Bytes &sig) {
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    bool ok = key != nullptr && EVP_DigestVerifyInit_ex(md, nullptr, digest, nullptr, nullptr, key, nullptr) == 1 &&
              EVP_DigestVerify(md, sig.data(), sig.size(), data.data(), data.size()) == 1;
    EVP_MD_CTX_free(md);
    return ok;
  }

  // Not const, because pValue in an attribute is a plain void pointer. The tests share these, so
  // nothing may write through a template.
  static inline CK_BBOOL kYes = CK_TRUE, kNo = CK_FALSE;
  static inline CK_BYTE kF4[3] = {0x01, 0x00, 0x01};
  CK_ULONG bits_ = 0;
  CK_BBOOL token_ = CK_FALSE;
  Bytes ec_params_;
};
