// A logged-in session on a fresh token, key objects made with C_CreateObject
// from OpenSSL keys, and small wrappers over the cryptographic calls.
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/dsa.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <string>
#include <vector>

#include "hex.h"
#include "token_fixture.h"
#include "vectors.h"

// Lets tests drive a PKCS#11 module with keys made by OpenSSL. SetUp brings up a token, and
// StartSession leaves a logged-in session in h_, which the object and operation helpers then work
// on, so they need a successful StartSession first. ImportPair carries an OpenSSL key over by
// turning its numbers into attribute templates and returning the two object handles. Templates
// hold bare pointers, so what they point at is kept in members or statics until C_CreateObject has
// run.
inline Bytes Hex(const std::string &hex) { return FromHex(hex); }
inline Bytes Text(const std::string &text) { return Bytes(text.begin(), text.end()); }

struct KeyPair {
  // Zero is the invalid handle in PKCS#11, so a pair that was not filled in names no object.
  CK_OBJECT_HANDLE priv = 0, pub = 0;
};

class CryptoTest : public TokenTest {
 protected:
  void SetUp() override {
    TokenTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before f_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    CK(f_->C_Initialize(nullptr));
    StartSession(0);
  }
  void TearDown() override {
    // EVP_PKEY_free ignores null, so an entry left by a failed generation does no harm here.
    for (EVP_PKEY *k : keys_) EVP_PKEY_free(k);
    TokenTest::TearDown();
  }

  // StartSession: a token with a user on the slot, a logged-in read/write session.
  void StartSession(CK_SLOT_ID slot) {
    slot_ = slot;
    InitTokenWithUser(slot);
    // The old value of h_ is overwritten without closing that session, so a test that moves to
    // another slot closes its sessions before calling StartSession again.
    h_ = Open(slot, true);
    CK(f_->C_Login(h_, CKU_USER, Pin(kUserPin), kPinLen));
  }

  // The template is taken by value so that data() yields the non-const pointer the call wants. The
  // expectation is non-fatal: a refused template fails the test, yet the caller carries on with
  // the returned handle.
  CK_OBJECT_HANDLE Create(std::vector<CK_ATTRIBUTE> templ) {
    CK_OBJECT_HANDLE obj = 0;
    EXPECT_EQ(f_->C_CreateObject(h_, templ.data(), templ.size(), &obj), static_cast<CK_RV>(CKR_OK));
    return obj;
  }

  // SecretKey: a session secret key with every usage flag unless told otherwise.
  CK_OBJECT_HANDLE SecretKey(CK_KEY_TYPE type, const Bytes &value, bool usable = true) {
    static CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    static CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    // The attributes need non-const pointers to storage that outlives this statement, so type and
    // value go into members first. The next SecretKey call overwrites them, which is fine because
    // the object was created by then.
    key_type_ = type;
    value_ = value;
    // One flag feeds all four usage attributes, so usable = false gives a key barred from
    // encrypting, decrypting, signing and verifying alike.
    CK_BBOOL *flag = usable ? &yes : &no;
    return Create({{CKA_CLASS, &cls, sizeof(cls)},
                   {CKA_KEY_TYPE, &key_type_, sizeof(key_type_)},
                   {CKA_VALUE, value_.data(), value_.size()},
                   {CKA_ENCRYPT, flag, 1},
                   {CKA_DECRYPT, flag, 1},
                   {CKA_SIGN, flag, 1},
                   {CKA_VERIFY, flag, 1}});
  }

  // Params reads OSSL_PKEY_PARAM_* big numbers of a key as PKCS#11 big integers.
  static Bytes Param(EVP_PKEY *key, const char *name) {
    BIGNUM *bn = nullptr;
    // A null bn makes OpenSSL allocate the number, which is why it is freed below. A key without
    // this parameter gives an empty result.
    if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) return {};
    // BN_num_bytes counts no leading zero bytes, which is the form of a PKCS#11 big integer: 65537
    // becomes the three bytes 01 00 01.
    Bytes out(static_cast<size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    BN_free(bn);
    return out;
  }
  static Bytes OctetParam(EVP_PKEY *key, const char *name) {
    size_t len = 0;
    // Without a buffer the call only reports the length; the second call fills a buffer of that
    // size.
    if (EVP_PKEY_get_octet_string_param(key, name, nullptr, 0, &len) != 1) return {};
    Bytes out(len);
    EVP_PKEY_get_octet_string_param(key, name, out.data(), len, &len);
    return out;
  }

  // Runs one key generation, taking an RSA size through bits and one named string setting, such as
  // an EC group, through param_name and param. The settings come after keygen_init because they
  // belong to the operation it starts. The key goes into keys_, so callers must not free it.
  EVP_PKEY *Generate(const char *type, const char *param_name = nullptr, const char *param = nullptr,
                     unsigned bits = 0) {
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
    EVP_PKEY *key = nullptr;
    EVP_PKEY_keygen_init(ctx);
    if (bits != 0) EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, static_cast<int>(bits));
    if (param_name != nullptr) {
      OSSL_PARAM params[] = {OSSL_PARAM_utf8_string(param_name, const_cast<char *>(param), 0), OSSL_PARAM_END};
      EVP_PKEY_CTX_set_params(ctx, params);
    }
    EVP_PKEY_generate(ctx, &key);
    EVP_PKEY_CTX_free(ctx);
    keys_.push_back(key);
    return key;
  }
  // DSA takes two stages: p, q and g are generated first, then a second context made from them
  // produces the key pair. The parameters are freed here, while the returned key joins keys_ and
  // lives until TearDown.
  EVP_PKEY *GenerateDsa(unsigned bits) {
    EVP_PKEY_CTX *pctx = EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr);
    EVP_PKEY *params = nullptr, *key = nullptr;
    EVP_PKEY_paramgen_init(pctx);
    EVP_PKEY_CTX_set_dsa_paramgen_bits(pctx, static_cast<int>(bits));
    EVP_PKEY_paramgen(pctx, &params);
    EVP_PKEY_CTX *kctx = EVP_PKEY_CTX_new_from_pkey(nullptr, params, nullptr);
    EVP_PKEY_keygen_init(kctx);
    EVP_PKEY_keygen(kctx, &key);
    EVP_PKEY_CTX_free(kctx);
    EVP_PKEY_CTX_free(pctx);
    EVP_PKEY_free(params);
    keys_.push_back(key);
    return key;
  }

  // ImportPair creates the private and public key objects of an OpenSSL key.
  KeyPair ImportPair(EVP_PKEY *key) {
    static CK_OBJECT_CLASS priv_class = CKO_PRIVATE_KEY, pub_class = CKO_PUBLIC_KEY;
    static CK_BBOOL yes = CK_TRUE;
    held_.emplace_back();
    // The reference stays valid because held_ does not grow again before both objects are created.
    Held &h = held_.back();
    // Both templates store the address of h.type while it is still 0. The branch below sets it
    // before Create runs, so the two objects get the same, final key type.
    std::vector<CK_ATTRIBUTE> priv = {{CKA_CLASS, &priv_class, sizeof(priv_class)},
                                      {CKA_KEY_TYPE, &h.type, sizeof(h.type)},
                                      {CKA_SIGN, &yes, 1},
                                      {CKA_DECRYPT, &yes, 1}};
    std::vector<CK_ATTRIBUTE> pub = {{CKA_CLASS, &pub_class, sizeof(pub_class)},
                                     {CKA_KEY_TYPE, &h.type, sizeof(h.type)},
                                     {CKA_VERIFY, &yes, 1},
                                     {CKA_ENCRYPT, &yes, 1}};
    auto add = [&](std::vector<CK_ATTRIBUTE> &t, CK_ATTRIBUTE_TYPE type, Bytes value) {
      // The value is stored before its address is taken, since the parameter dies with this call.
      // When h.values grows, its elements are moved but their heap buffers stay put, so pointers
      // already in a template remain good through all ten values of an RSA key.
      h.values.push_back(std::move(value));
      t.push_back({type, h.values.back().data(), h.values.back().size()});
    };
    if (EVP_PKEY_is_a(key, "RSA")) {
      h.type = CKK_RSA;
      const std::pair<CK_ATTRIBUTE_TYPE, const char *> parts[] = {{CKA_MODULUS, OSSL_PKEY_PARAM_RSA_N},
                                                                  {CKA_PUBLIC_EXPONENT, OSSL_PKEY_PARAM_RSA_E},
                                                                  {CKA_PRIVATE_EXPONENT, OSSL_PKEY_PARAM_RSA_D},
                                                                  {CKA_PRIME_1, OSSL_PKEY_PARAM_RSA_FACTOR1},
                                                                  {CKA_PRIME_2, OSSL_PKEY_PARAM_RSA_FACTOR2},
                                                                  {CKA_EXPONENT_1, OSSL_PKEY_PARAM_RSA_EXPONENT1},
                                                                  {CKA_EXPONENT_2, OSSL_PKEY_PARAM_RSA_EXPONENT2},
                                                                  {CKA_COEFFICIENT, OSSL_PKEY_PARAM_RSA_COEFFICIENT1}};
      for (const auto &p : parts) add(priv, p.first, Param(key, p.second));
      // Of the eight RSA numbers only these two are public; they are read again for the other
      // template.
      add(pub, CKA_MODULUS, Param(key, OSSL_PKEY_PARAM_RSA_N));
      add(pub, CKA_PUBLIC_EXPONENT, Param(key, OSSL_PKEY_PARAM_RSA_E));
    } else if (EVP_PKEY_is_a(key, "DSA")) {
      h.type = CKK_DSA;
      // Both DSA objects carry p, q and g. CKA_VALUE differs between them: the secret x in the
      // private object, y = g^x mod p in the public one.
      for (auto *t : {&priv, &pub}) {
        add(*t, CKA_PRIME, Param(key, OSSL_PKEY_PARAM_FFC_P));
        add(*t, CKA_SUBPRIME, Param(key, OSSL_PKEY_PARAM_FFC_Q));
        add(*t, CKA_BASE, Param(key, OSSL_PKEY_PARAM_FFC_G));
      }
      add(priv, CKA_VALUE, Param(key, OSSL_PKEY_PARAM_PRIV_KEY));
      add(pub, CKA_VALUE, Param(key, OSSL_PKEY_PARAM_PUB_KEY));
    } else {
      // A key that is neither RSA nor DSA is taken to be an EC key on a named curve.
      h.type = CKK_EC;
      char curve[64] = {};
      size_t len = 0;
      EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, curve, sizeof(curve), &len);
      Bytes params = CurveParams(curve);
      add(priv, CKA_EC_PARAMS, params);
      add(pub, CKA_EC_PARAMS, params);
      add(priv, CKA_VALUE, Param(key, OSSL_PKEY_PARAM_PRIV_KEY));
      // An EC public key is a point rather than a single number, so it is read as an octet string.
      Bytes point = OctetParam(key, OSSL_PKEY_PARAM_PUB_KEY);
      Bytes encoded = {0x04, static_cast<CK_BYTE>(point.size())};
      encoded.insert(encoded.end(), point.begin(), point.end());
      add(pub, CKA_EC_POINT, encoded);
    }
    // Braced initializers are evaluated left to right, so the private object is created first, in
    // the field order of KeyPair.
    return {Create(priv), Create(pub)};
  }

  // CurveParams: the DER OID of a named curve, as CKA_EC_PARAMS holds it.
  static Bytes CurveParams(const std::string &curve) {
    // Either name of a curve is accepted, and an unlisted curve gives empty parameters. The second
    // byte counts those after it: 08 for P-256, ten bytes altogether.
    if (curve == "prime256v1" || curve == "P-256") return Hex("06082a8648ce3d030107");
    if (curve == "secp384r1" || curve == "P-384") return Hex("06052b81040022");
    if (curve == "secp521r1" || curve == "P-521") return Hex("06052b81040023");
    return {};
  }

  // ---- One-call wrappers: the result code, and the output through out ----
  CK_RV Encrypt(CK_MECHANISM mech, CK_OBJECT_HANDLE key, const Bytes &in, Bytes *out, bool encrypt = true) {
    // The mechanism struct is a copy, but its parameter pointer still leads to the caller's
    // buffer, such as an IV, which must stay alive during the call.
    CK_RV rv = encrypt ? f_->C_EncryptInit(h_, &mech, key) : f_->C_DecryptInit(h_, &mech, key);
    if (rv != CKR_OK) return rv;
    CK_ULONG len = 0;
    // Both functions have the same signature, so one pointer serves either direction.
    auto call = encrypt ? f_->C_Encrypt : f_->C_Decrypt;
    // A null output buffer asks for the length and leaves the operation active for the real call.
    // A failure here or at init returns with out untouched.
    rv = call(h_, const_cast<CK_BYTE *>(in.data()), in.size(), nullptr, &len);
    if (rv != CKR_OK) return rv;
    out->assign(len, 0);
    rv = call(h_, const_cast<CK_BYTE *>(in.data()), in.size(), out->data(), &len);
    // The length reported first may exceed what is written, for instance when decryption strips
    // padding, so the buffer is cut to the final length. On failure it is emptied, so its zero
    // filler cannot pass for output.
    out->resize(rv == CKR_OK ? len : 0);
    return rv;
  }
  CK_RV Decrypt(CK_MECHANISM mech, CK_OBJECT_HANDLE key, const Bytes &in, Bytes *out) {
    return Encrypt(mech, key, in, out, false);
  }
  // Follows the same steps as Encrypt: init, length query, real call, with sig emptied if the last
  // one fails.
  CK_RV Sign(CK_MECHANISM mech, CK_OBJECT_HANDLE key, const Bytes &data, Bytes *sig) {
    CK_RV rv = f_->C_SignInit(h_, &mech, key);
    if (rv != CKR_OK) return rv;
    CK_ULONG len = 0;
    rv = f_->C_Sign(h_, const_cast<CK_BYTE *>(data.data()), data.size(), nullptr, &len);
    if (rv != CKR_OK) return rv;
    sig->assign(len, 0);
    rv = f_->C_Sign(h_, const_cast<CK_BYTE *>(data.data()), data.size(), sig->data(), &len);
    sig->resize(rv == CKR_OK ? len : 0);
    return rv;
  }
  CK_RV Verify(CK_MECHANISM mech, CK_OBJECT_HANDLE key, const Bytes &data, const Bytes &sig) {
    CK_RV rv = f_->C_VerifyInit(h_, &mech, key);
    if (rv != CKR_OK) return rv;
    // The signature is input here, so no length query is needed, and a mismatch shows up as the
    // returned code.
    return f_->C_Verify(h_, const_cast<CK_BYTE *>(data.data()), data.size(), const_cast<CK_BYTE *>(sig.data()),
                        sig.size());
  }
  // Multi-part signing and verification, the data fed in pieces of step bytes.
  CK_RV SignParts(CK_MECHANISM mech, CK_OBJECT_HANDLE key, const Bytes &data, size_t step, Bytes *sig) {
    CK_RV rv = f_->C_SignInit(h_, &mech, key);
    // Ten bytes with step 4 go in as 4, 4 and 2. Empty data skips the loop and goes straight to
    // the final call. The step must not be 0, or the loop would not advance.
    for (size_t at = 0; rv == CKR_OK && at < data.size(); at += step) {
      rv = f_->C_SignUpdate(h_, const_cast<CK_BYTE *>(data.data() + at), std::min(step, data.size() - at));
    }
    if (rv != CKR_OK) return rv;
    CK_ULONG len = 0;
    // The null buffer again only fetches the length, keeping the operation open for the second
    // C_SignFinal.
    if ((rv = f_->C_SignFinal(h_, nullptr, &len)) != CKR_OK) return rv;
    sig->assign(len, 0);
    rv = f_->C_SignFinal(h_, sig->data(), &len);
    sig->resize(rv == CKR_OK ? len : 0);
    return rv;
  }
  CK_RV VerifyParts(CK_MECHANISM mech, CK_OBJECT_HANDLE key, const Bytes &data, size_t step, const Bytes &sig) {
    CK_RV rv = f_->C_VerifyInit(h_, &mech, key);
    // The step need not match the one used for signing, since the signature covers the joined data
    // and not the pieces.
    for (size_t at = 0; rv == CKR_OK && at < data.size(); at += step) {
      rv = f_->C_VerifyUpdate(h_, const_cast<CK_BYTE *>(data.data() + at), std::min(step, data.size() - at));
    }
    if (rv != CKR_OK) return rv;
    return f_->C_VerifyFinal(h_, const_cast<CK_BYTE *>(sig.data()), sig.size());
  }

  CK_SLOT_ID slot_ = 0;
  // The session the wrappers use; StartSession replaces it.
  CK_SESSION_HANDLE h_ = 0;
  CK_KEY_TYPE key_type_ = 0;
  Bytes value_;
  // One imported key's type and attribute bytes, shared by its private and public templates.
  struct Held {
    CK_KEY_TYPE type = 0;
    std::vector<Bytes> values;
  };
  std::vector<Held> held_;  // storage the templates point into (never reallocated under them)
  // Owns the keys from Generate and GenerateDsa.
  std::vector<EVP_PKEY *> keys_;
};
