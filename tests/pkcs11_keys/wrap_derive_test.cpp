// C_WrapKey, C_UnwrapKey and C_DeriveKey against OpenSSL: secret keys and
// PKCS #8 private keys wrapped one way unwrap the other, ECDH and DH secrets
// agree with OpenSSL's on the same peer key, and what the new objects carry.
#include <openssl/dh.h>
#include <openssl/x509.h>

#include "keys_fixture.h"

namespace {

// Checks the token's key transport and key agreement by doing the same work a second time in
// OpenSSL. For wrapping, Kek puts a key of known bytes in the token, so that OpensslCipher can
// open what the token sealed and seal what the token must open. For derivation the two sides start
// from opposite ends: the token has its own private key and the peer's public one, OpenSSL the
// reverse. The Unwrap and Ecdh helpers set the handle to a nonzero value first, so a zero after a
// refusal shows that the call cleared it.
constexpr CK_MECHANISM_TYPE kAesKeyWrap = 0x2109, kAesKeyWrapPad = 0x210A;
// Template entries need addresses, so these common values live in variables. They are shared by
// all the tests here and must keep their values.
CK_BBOOL g_yes = CK_TRUE, g_no = CK_FALSE;
CK_OBJECT_CLASS g_secret = CKO_SECRET_KEY, g_private = CKO_PRIVATE_KEY;
CK_KEY_TYPE g_aes = CKK_AES, g_generic = CKK_GENERIC_SECRET, g_des2 = CKK_DES2, g_rsa = CKK_RSA, g_ec = CKK_EC;

// OpenSSL's side of every wrapping mechanism: cipher name and IV.
struct WrapCase {
  const char *what;
  CK_MECHANISM_TYPE mechanism;
  // OpensslCipher fetches by this name and also looks for "ECB" in it to decide about padding.
  const char *cipher;
  // True if the mechanism takes the 16-byte iv_ as its parameter. For the key wrap modes, false
  // leaves both sides on the default initial value.
  bool iv;
};
// The ciphers are all AES-256 because Kek makes a 32-byte key. OpenSSL gets the key without a
// length, so another key size would need other names here.
const WrapCase kWrapCases[] = {
    {"AES key wrap", kAesKeyWrap, "AES-256-WRAP", false},
    {"AES key wrap with padding", kAesKeyWrapPad, "AES-256-WRAP-PAD", false},
    {"AES-CBC-PAD", CKM_AES_CBC_PAD, "AES-256-CBC", true},
    {"AES-ECB", CKM_AES_ECB, "AES-256-ECB", false},
};

// Runs one whole encryption or decryption and returns empty bytes on failure, so a comparison with
// a real key value then fails too.
Bytes OpensslCipher(const char *name, const Bytes &key, const Bytes &iv, const Bytes &in, bool encrypt) {
  EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  // OpenSSL wants this flag set before it initialises a key wrap cipher; the other modes don't
  // depend on it.
  EVP_CIPHER_CTX_set_flags(ctx, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
  // Room for what wrapping adds: a 32-byte key grows to 40 bytes under key wrap and to 48 under
  // padded CBC.
  Bytes out(in.size() + 32);
  int len = 0, tail = 0;
  bool ok =
      EVP_CipherInit_ex2(ctx, cipher, key.data(), iv.empty() ? nullptr : iv.data(), encrypt ? 1 : 0, nullptr) == 1;
  // OpenSSL pads block modes by default, which would turn 32 bytes into 48 under ECB and fail on
  // the token's unpadded output. CBC keeps its padding, as CKM_AES_CBC_PAD needs it. The context
  // must have its cipher before this is set.
  if (ok && strstr(name, "ECB") != nullptr) EVP_CIPHER_CTX_set_padding(ctx, 0);
  ok = ok && EVP_CipherUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size())) == 1 &&
       EVP_CipherFinal_ex(ctx, out.data() + len, &tail) == 1;
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  out.resize(ok ? static_cast<size_t>(len + tail) : 0);
  return out;
}

class WrapTest : public KeysTest {
 protected:
  // A session AES-256 key of known value that wraps and unwraps.
  CK_OBJECT_HANDLE Kek() {
    // The bytes stay in kek_ so that the tests can give OpensslCipher the same key.
    kek_ = Bytes(32, 0x4b);
    return Create({{CKA_CLASS, &g_secret, sizeof(g_secret)},
                   {CKA_KEY_TYPE, &g_aes, sizeof(g_aes)},
                   {CKA_VALUE, kek_.data(), kek_.size()},
                   {CKA_WRAP, &g_yes, 1},
                   {CKA_UNWRAP, &g_yes, 1},
                   {CKA_ENCRYPT, &g_yes, 1},
                   {CKA_DECRYPT, &g_yes, 1}});
  }
  // A generated AES key whose value can be read.
  CK_OBJECT_HANDLE ReadableAes(CK_ULONG len, bool extractable = true) {
    // The template points at len_, not at a value of its own. With extractable false the key can't
    // be wrapped, which the refusal test uses.
    len_ = len;
    CK_OBJECT_HANDLE key = 0;
    EXPECT_EQ(
        GenerateKey(
            CKM_AES_KEY_GEN,
            {{CKA_VALUE_LEN, &len_, 8}, {CKA_SENSITIVE, &g_no, 1}, {CKA_EXTRACTABLE, extractable ? &g_yes : &g_no, 1}},
            &key),
        static_cast<CK_RV>(CKR_OK));
    return key;
  }
  CK_RV Wrap(CK_MECHANISM mech, CK_OBJECT_HANDLE kek, CK_OBJECT_HANDLE key, Bytes *out) {
    CK_ULONG len = 0;
    // With no output buffer this only asks for the length. A refusal ends here and leaves the
    // caller's buffer as it was.
    CK_RV rv = f_->C_WrapKey(h_, &mech, kek, key, nullptr, &len);
    if (rv != CKR_OK) return rv;
    out->assign(len, 0);
    rv = f_->C_WrapKey(h_, &mech, kek, key, out->data(), &len);
    // The length query may answer with more than is needed, so the buffer is cut to what the
    // second call reports, or emptied if that call failed.
    out->resize(rv == CKR_OK ? len : 0);
    return rv;
  }
  CK_RV Unwrap(CK_MECHANISM mech, CK_OBJECT_HANDLE kek, const Bytes &wrapped, std::vector<CK_ATTRIBUTE> templ,
               CK_OBJECT_HANDLE *out) {
    *out = 0x1234;
    // The PKCS #11 prototype takes a non-const pointer for the wrapped input, hence the cast.
    return f_->C_UnwrapKey(h_, &mech, kek, const_cast<CK_BYTE *>(wrapped.data()), wrapped.size(),
                           templ.empty() ? nullptr : templ.data(), templ.size(), out);
  }
  // Names no length and no CKA_EXTRACTABLE, so a test can see what the token fills in: the length
  // from the unwrapped bytes, and its own default.
  std::vector<CK_ATTRIBUTE> SecretTemplate() {
    return {{CKA_CLASS, &g_secret, sizeof(g_secret)}, {CKA_KEY_TYPE, &g_aes, sizeof(g_aes)}, {CKA_SENSITIVE, &g_no, 1}};
  }

  Bytes kek_;
  Bytes iv_ = Bytes(16, 0x1c);
  CK_ULONG len_ = 0;
};

// Each mechanism is tried in both directions with a new key, since a token that only undoes its
// own wrapping could have the format wrong both ways and still agree with itself.
TEST_F(WrapTest, SecretKeysRoundTripWithOpenssl) {
  CK_OBJECT_HANDLE kek = Kek();
  for (const WrapCase &c : kWrapCases) {
    SCOPED_TRACE(c.what);
    CK_MECHANISM mech = {c.mechanism, c.iv ? iv_.data() : nullptr, c.iv ? 16ul : 0ul};
    Bytes iv = c.iv ? iv_ : Bytes{};
    CK_OBJECT_HANDLE key = ReadableAes(32);
    Bytes value = Attr(key, CKA_VALUE), wrapped;
    CK(Wrap(mech, kek, key, &wrapped));
    EXPECT_EQ(OpensslCipher(c.cipher, kek_, iv, wrapped, false), value);

    // 32 bytes suit every mechanism in the table: ECB without padding needs a multiple of 16,
    // plain key wrap a multiple of 8.
    Bytes theirs(32, 0x3d);
    Bytes their_wrapped = OpensslCipher(c.cipher, kek_, iv, theirs, true);
    CK_OBJECT_HANDLE unwrapped = 0;
    CK(Unwrap(mech, kek, their_wrapped, SecretTemplate(), &unwrapped));
    EXPECT_EQ(Attr(unwrapped, CKA_VALUE), theirs);
    EXPECT_EQ(Ulong(unwrapped, CKA_VALUE_LEN), 32u);
    EXPECT_EQ(Bool(unwrapped, CKA_EXTRACTABLE), CK_TRUE);
    // The value has existed outside the token, so the key can claim neither that it was always
    // sensitive nor that it was never extractable. CKA_LOCAL is false as well, because the key was
    // not generated here.
    EXPECT_EQ(Bool(unwrapped, CKA_ALWAYS_SENSITIVE), CK_FALSE);
    EXPECT_EQ(Bool(unwrapped, CKA_NEVER_EXTRACTABLE), CK_FALSE);
    EXPECT_EQ(Bool(unwrapped, CKA_LOCAL), CK_FALSE);
  }
}

// RSA and EC private keys travel as PKCS #8 under AES-CBC-PAD, both ways.
TEST_F(WrapTest, PrivateKeysAsPkcs8BothWays) {
  CK_OBJECT_HANDLE kek = Kek();
  CK_MECHANISM mech = {CKM_AES_CBC_PAD, iv_.data(), 16};
  KeyPair rsa = RsaPair(1024);
  Bytes wrapped;
  CK(Wrap(mech, kek, rsa.priv, &wrapped));
  Bytes der = OpensslCipher("AES-256-CBC", kek_, iv_, wrapped, false);
  // d2i_AutoPrivateKey moves the pointer it is given past what it read, so it gets a copy.
  const unsigned char *cursor = der.data();
  EVP_PKEY *theirs = d2i_AutoPrivateKey(nullptr, &cursor, static_cast<long>(der.size()));
  ASSERT_NE(theirs, nullptr);
  keys_.push_back(theirs);
  // Equal moduli show that the decrypted DER holds the generated key and not just some key that
  // parses.
  EXPECT_EQ(Param(theirs, OSSL_PKEY_PARAM_RSA_N), Attr(rsa.pub, CKA_MODULUS));

  // The digest and the signing mechanism of a row must name the same hash, because the token signs
  // with one and OpenSSL verifies with the other. The type is a pointer because it goes into the
  // template and is compared by address below.
  struct {
    EVP_PKEY *key;
    CK_KEY_TYPE *type;
    const char *digest;
    CK_MECHANISM_TYPE sign;
  } keys[] = {{Generate("RSA", nullptr, nullptr, 1024), &g_rsa, "SHA256", CKM_SHA256_RSA_PKCS},
              {Generate("EC", OSSL_PKEY_PARAM_GROUP_NAME, "P-256"), &g_ec, "SHA1", CKM_ECDSA_SHA1}};
  for (const auto &k : keys) {
    SCOPED_TRACE(*k.type);
    Bytes pkcs8;
    PKCS8_PRIV_KEY_INFO *info = EVP_PKEY2PKCS8(k.key);
    // The first call only returns the DER length. The second writes the bytes and moves its
    // pointer along, so it works on out and not on the buffer itself.
    int len = i2d_PKCS8_PRIV_KEY_INFO(info, nullptr);
    pkcs8.resize(static_cast<size_t>(len));
    unsigned char *out = pkcs8.data();
    i2d_PKCS8_PRIV_KEY_INFO(info, &out);
    PKCS8_PRIV_KEY_INFO_free(info);
    Bytes sealed = OpensslCipher("AES-256-CBC", kek_, iv_, pkcs8, true);
    CK_OBJECT_HANDLE priv = 0;
    CK(Unwrap(mech, kek, sealed,
              {{CKA_CLASS, &g_private, sizeof(g_private)},
               {CKA_KEY_TYPE, k.type, sizeof(CK_KEY_TYPE)},
               {CKA_SIGN, &g_yes, 1}},
              &priv));
    Bytes data = Text("signed with an unwrapped key"), sig;
    CK(SignParts({k.sign, nullptr, 0}, priv, data, 9, &sig));
    // The original OpenSSL key verifies what the unwrapped one signed, so the private value
    // arrived whole.
    EXPECT_TRUE(OpensslVerifies(k.key, k.digest, data, sig));
    // The key inside must be the kind the template names.
    CK_KEY_TYPE *other = k.type == &g_rsa ? &g_ec : &g_rsa;
    // The sealed bytes are the ones that just unwrapped, so the type in the template is the only
    // reason left to refuse.
    EXPECT_EQ(Unwrap(mech, kek, sealed,
                     {{CKA_CLASS, &g_private, sizeof(g_private)}, {CKA_KEY_TYPE, other, sizeof(CK_KEY_TYPE)}}, &priv),
              static_cast<CK_RV>(CKR_TEMPLATE_INCONSISTENT));
    EXPECT_EQ(priv, 0u);
  }
}

// Most refusals differ in one point from a call that works, so the error can be put down to that
// point. The successful calls in between show that kek and key are usable.
TEST_F(WrapTest, RefusedWrapsAndUnwraps) {
  CK_OBJECT_HANDLE kek = Kek();
  CK_OBJECT_HANDLE key = ReadableAes(16);
  CK_MECHANISM ecb = {CKM_AES_ECB, nullptr, 0}, sha = {CKM_SHA256, nullptr, 0};
  // An arbitrary start value: if it is still there after the refused mechanism, the call did not
  // write the length.
  CK_ULONG len = 77;
  EXPECT_EQ(f_->C_WrapKey(h_, &sha, kek, key, nullptr, &len), static_cast<CK_RV>(CKR_MECHANISM_INVALID));
  EXPECT_EQ(len, 77u);
  EXPECT_EQ(f_->C_WrapKey(h_, &ecb, kek, ReadableAes(16, false), nullptr, &len),
            static_cast<CK_RV>(CKR_KEY_UNEXTRACTABLE));
  Bytes other(16, 1);
  // This key differs from kek in having CKA_WRAP false. The token is expected to answer with
  // CKR_MECHANISM_INVALID, not with an error about the key.
  CK_OBJECT_HANDLE no_wrap = Create({{CKA_CLASS, &g_secret, sizeof(g_secret)},
                                     {CKA_KEY_TYPE, &g_aes, 8},
                                     {CKA_VALUE, other.data(), other.size()},
                                     {CKA_WRAP, &g_no, 1}});
  EXPECT_EQ(f_->C_WrapKey(h_, &ecb, no_wrap, key, nullptr, &len), static_cast<CK_RV>(CKR_MECHANISM_INVALID));
  EXPECT_EQ(f_->C_WrapKey(h_, &ecb, kek, 0, nullptr, &len), static_cast<CK_RV>(CKR_OBJECT_HANDLE_INVALID));

  // A length query leaves no operation running.
  CK(f_->C_WrapKey(h_, &ecb, kek, key, nullptr, &len));
  // Only a lower bound, because a length query may answer with more than the 16 bytes the ECB
  // output takes.
  EXPECT_GE(len, 16u);
  CK_BYTE buf[16];
  CK_ULONG buf_len = sizeof(buf);
  // There was no C_EncryptInit, so this must fail. It would succeed if the wrap had left its
  // encryption active on the session.
  EXPECT_NE(f_->C_Encrypt(h_, buf, 16, buf, &buf_len), static_cast<CK_RV>(CKR_OK));

  Bytes wrapped;
  CK(Wrap(ecb, kek, key, &wrapped));
  CK_OBJECT_HANDLE out = 0;
  std::vector<CK_ATTRIBUTE> no_class = {{CKA_KEY_TYPE, &g_aes, sizeof(g_aes)}};
  EXPECT_EQ(Unwrap(ecb, kek, wrapped, no_class, &out), static_cast<CK_RV>(CKR_TEMPLATE_INCOMPLETE));
  EXPECT_EQ(out, 0u);
  // The 16 wrapped bytes would also fit a two-key DES key, so their length is not what makes the
  // token refuse.
  std::vector<CK_ATTRIBUTE> des2 = {{CKA_CLASS, &g_secret, sizeof(g_secret)}, {CKA_KEY_TYPE, &g_des2, 8}};
  EXPECT_EQ(Unwrap(ecb, kek, wrapped, des2, &out), static_cast<CK_RV>(CKR_TEMPLATE_INCONSISTENT));
  EXPECT_EQ(out, 0u);
  // What the template asks is kept: a sensitive, private unwrapped key.
  std::vector<CK_ATTRIBUTE> guarded = {{CKA_CLASS, &g_secret, sizeof(g_secret)},
                                       {CKA_KEY_TYPE, &g_aes, 8},
                                       {CKA_SENSITIVE, &g_yes, 1},
                                       {CKA_PRIVATE, &g_yes, 1},
                                       {CKA_EXTRACTABLE, &g_no, 1}};
  CK(Unwrap(ecb, kek, wrapped, guarded, &out));
  CK_RV rv = CKR_OK;
  // The bytes are dropped; only the error of the read matters.
  Attr(out, CKA_VALUE, &rv);
  EXPECT_EQ(rv, static_cast<CK_RV>(CKR_ATTRIBUTE_SENSITIVE));
  EXPECT_EQ(Bool(out, CKA_EXTRACTABLE), CK_FALSE);
  EXPECT_EQ(Bool(out, CKA_PRIVATE), CK_TRUE);
}

// A wrapping key's CKA_WRAP_TEMPLATE is honoured when it carries its values
// after its entries; a bare array of a client's pointers matches nothing.
TEST_F(WrapTest, WrapTemplates) {
  CK_OBJECT_HANDLE key = ReadableAes(16);
  CK_ULONG sixteen = 16, twenty_four = 24;
  // Lays out one entry followed by its value, with a null pointer in the entry. With 8-byte longs
  // and pointers that is 24 bytes of entry and 8 of value, 32 in all.
  auto stored = [](CK_ATTRIBUTE_TYPE type, const CK_ULONG *value) {
    Bytes blob(sizeof(CK_ATTRIBUTE) + sizeof(CK_ULONG));
    CK_ATTRIBUTE entry = {type, nullptr, sizeof(CK_ULONG)};
    memcpy(blob.data(), &entry, sizeof(entry));
    memcpy(blob.data() + sizeof(entry), value, sizeof(CK_ULONG));
    return blob;
  };
  Bytes value(16, 0x22), matching = stored(CKA_VALUE_LEN, &sixteen);
  // The key to be wrapped is 16 bytes long. A template asking for 16 lets it through and one
  // asking for 24 refuses it. The third case cuts the blob after the entry, so there is no value
  // to compare and the wrap is refused as well.
  struct {
    const char *what;
    Bytes templ;
    CK_RV expected;
  } cases[] = {
      {"value matches", matching, CKR_OK},
      {"value differs", stored(CKA_VALUE_LEN, &twenty_four), CKR_KEY_HANDLE_INVALID},
      {"values missing", Bytes(matching.begin(), matching.begin() + sizeof(CK_ATTRIBUTE)), CKR_KEY_HANDLE_INVALID},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    CK_OBJECT_HANDLE kek = Create({{CKA_CLASS, &g_secret, sizeof(g_secret)},
                                   {CKA_KEY_TYPE, &g_aes, 8},
                                   {CKA_VALUE, value.data(), 16},
                                   {CKA_WRAP, &g_yes, 1},
                                   {CKA_ENCRYPT, &g_yes, 1},
                                   {CKA_WRAP_TEMPLATE, const_cast<CK_BYTE *>(c.templ.data()), c.templ.size()}});
    CK_MECHANISM ecb = {CKM_AES_ECB, nullptr, 0};
    CK_ULONG len = 0;
    // The template is already judged on a length query, so no output buffer is needed.
    EXPECT_EQ(f_->C_WrapKey(h_, &ecb, kek, key, nullptr, &len), c.expected);
  }
}

class DeriveTest : public KeysTest {
 protected:
  // Derive with ECDH1 from base against the peer's public point.
  CK_RV Ecdh(CK_OBJECT_HANDLE base, const Bytes &peer_point, CK_ULONG kdf, std::vector<CK_ATTRIBUTE> templ,
             CK_OBJECT_HANDLE *out, CK_BYTE *shared = nullptr, CK_ULONG shared_len = 0) {
    CK_ECDH1_DERIVE_PARAMS params = {kdf, shared_len, shared, peer_point.size(),
                                     const_cast<CK_BYTE *>(peer_point.data())};
    CK_MECHANISM mech = {CKM_ECDH1_DERIVE, &params, sizeof(params)};
    *out = 0x1234;
    // A refused derivation has to replace the 0x1234 set above with 0, which RefusedDerivations
    // checks.
    return f_->C_DeriveKey(h_, &mech, base, templ.data(), templ.size(), out);
  }
  // Does the agreement with OpenSSL's private key in own and the public key in peer. The first
  // derive call gives the size, the second the secret.
  static Bytes OpensslDerive(EVP_PKEY *own, EVP_PKEY *peer, bool pad = false) {
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(own, nullptr);
    size_t len = 0;
    EVP_PKEY_derive_init(ctx);
    // Without padding OpenSSL drops leading zero bytes from a DH secret; with it the result is as
    // long as the prime.
    if (pad) EVP_PKEY_CTX_set_dh_pad(ctx, 1);
    EVP_PKEY_derive_set_peer(ctx, peer);
    EVP_PKEY_derive(ctx, nullptr, &len);
    Bytes out(len);
    EVP_PKEY_derive(ctx, out.data(), &len);
    EVP_PKEY_CTX_free(ctx);
    out.resize(len);
    return out;
  }
  // The derived key is readable, so that its value can be compared. If len is null, no length is
  // asked for; otherwise the entry keeps the pointer, and the number must outlive the derivation.
  std::vector<CK_ATTRIBUTE> Generic(CK_ULONG *len = nullptr) {
    std::vector<CK_ATTRIBUTE> t = {{CKA_CLASS, &g_secret, sizeof(g_secret)},
                                   {CKA_KEY_TYPE, &g_generic, sizeof(g_generic)},
                                   {CKA_SENSITIVE, &g_no, 1},
                                   {CKA_EXTRACTABLE, &g_yes, 1}};
    if (len != nullptr) t.push_back({CKA_VALUE_LEN, len, sizeof(CK_ULONG)});
    return t;
  }
};

TEST_F(DeriveTest, EcdhAgreesWithOpenssl) {
  KeyPair own = EcPair(CurveParams("P-256"));
  EVP_PKEY *peer = Generate("EC", OSSL_PKEY_PARAM_GROUP_NAME, "P-256");
  Bytes peer_point = OctetParam(peer, OSSL_PKEY_PARAM_PUB_KEY);
  Bytes secret = OpensslDerive(peer, EcPublic(own.pub, "P-256"));
  // The cases below slice this secret, so a wrong size has to stop the test. For P-256 it is the
  // 32-byte x coordinate.
  ASSERT_EQ(secret.size(), 32u);
  // The DER header of an OCTET STRING of 0x41 = 65 bytes, which is 1 format byte and two 32-byte
  // coordinates. The token has to take the point with and without it.
  Bytes encoded = {0x04, 0x41};
  encoded.insert(encoded.end(), peer_point.begin(), peer_point.end());
  Bytes sha256(32);
  SHA256(secret.data(), secret.size(), sha256.data());

  CK_ULONG sixteen = 16, forty = 40;
  // A raw secret is cut from the end, so 16 bytes are its first 16. A digest is cut from the
  // front, so 16 bytes are its last 16, and a request for 40 gives the 32 digest bytes and then 8
  // zeros.
  struct {
    const char *what;
    CK_ULONG kdf;
    CK_ULONG *len;
    Bytes expected;
  } cases[] = {
      {"raw secret, whole", CKD_NULL, nullptr, secret},
      {"raw secret, cut to 16", CKD_NULL, &sixteen, Bytes(secret.begin(), secret.begin() + 16)},
      {"SHA-256, last 16", 6, &sixteen, Bytes(sha256.begin() + 16, sha256.end())},
      {"SHA-256, 40", 6, &forty,
       [&] {
         Bytes b = sha256;
         b.resize(40, 0);
         return b;
       }()},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    for (const Bytes *point : {&peer_point, &encoded}) {
      CK_OBJECT_HANDLE key = 0;
      CK(Ecdh(own.priv, *point, c.kdf, Generic(c.len), &key));
      EXPECT_EQ(Attr(key, CKA_VALUE), c.expected);
      EXPECT_EQ(Bool(key, CKA_LOCAL), CK_FALSE);
    }
  }
  CK_OBJECT_HANDLE key = 0;
  // With no length in the template an AES key takes the whole 32-byte secret.
  CK(Ecdh(own.priv, peer_point, CKD_NULL,
          {{CKA_CLASS, &g_secret, sizeof(g_secret)}, {CKA_KEY_TYPE, &g_aes, sizeof(g_aes)}, {CKA_SENSITIVE, &g_no, 1}},
          &key));
  EXPECT_EQ(Attr(key, CKA_VALUE), secret);
  EXPECT_EQ(Ulong(key, CKA_VALUE_LEN), 32u);
}

TEST_F(DeriveTest, RefusedDerivations) {
  KeyPair own = EcPair(CurveParams("P-256"));
  EVP_PKEY *peer = Generate("EC", OSSL_PKEY_PARAM_GROUP_NAME, "P-256");
  Bytes point = OctetParam(peer, OSSL_PKEY_PARAM_PUB_KEY);
  CK_BYTE shared[4] = {1, 2, 3, 4};
  CK_ULONG forty_eight = 48, sixteen = 16;
  std::vector<CK_ATTRIBUTE> no_type = {{CKA_CLASS, &g_secret, sizeof(g_secret)}};
  std::vector<CK_ATTRIBUTE> des2 = {{CKA_CLASS, &g_secret, sizeof(g_secret)}, {CKA_KEY_TYPE, &g_des2, 8}};
  std::vector<CK_ATTRIBUTE> generic_no_len = Generic();
  // Each row has one thing wrong. Asking for 48 bytes fails on a raw secret of 32, though a digest
  // is filled up with zeros, and a digest needs a length where a raw secret does not.
  struct {
    const char *what;
    CK_ULONG kdf;
    std::vector<CK_ATTRIBUTE> templ;
    CK_BYTE *shared;
    CK_RV expected;
  } cases[] = {
      {"shared data", 6, Generic(&sixteen), shared, CKR_MECHANISM_PARAM_INVALID},
      {"unknown function", 3, Generic(&sixteen), nullptr, CKR_FUNCTION_NOT_SUPPORTED},
      {"no key type", 6, no_type, nullptr, CKR_TEMPLATE_INCOMPLETE},
      {"two-key DES", CKD_NULL, des2, nullptr, CKR_TEMPLATE_INCONSISTENT},
      {"digest without a length", 6, generic_no_len, nullptr, CKR_TEMPLATE_INCOMPLETE},
      {"raw secret too short", CKD_NULL, Generic(&forty_eight), nullptr, CKR_KEY_SIZE_RANGE},
  };
  // Counted after the first pair was made, so only what the refused calls and the second pair add
  // will show.
  size_t before = ObjectCount();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    CK_OBJECT_HANDLE key = 0;
    EXPECT_EQ(Ecdh(own.priv, point, c.kdf, c.templ, &key, c.shared, c.shared ? 4 : 0), c.expected);
    EXPECT_EQ(key, 0u);
  }
  KeyPair sign_only;
  ec_params_ = CurveParams("P-256");
  // The private template leaves out CKA_DERIVE, and the derivation below is refused for that
  // reason.
  CK(GeneratePair(CKM_EC_KEY_PAIR_GEN, {{CKA_EC_PARAMS, ec_params_.data(), ec_params_.size()}}, {{CKA_SIGN, &g_yes, 1}},
                  &sign_only));
  CK_OBJECT_HANDLE key = 0;
  EXPECT_EQ(Ecdh(sign_only.priv, point, CKD_NULL, Generic(), &key), static_cast<CK_RV>(CKR_KEY_FUNCTION_NOT_PERMITTED));
  // The two halves of the pair account for the 2; a key left behind by a refused derivation would
  // raise the count.
  EXPECT_EQ(ObjectCount(), before + 2);  // the key pair only
}

// The derived key is as protected as its template asks, else as its base.
TEST_F(DeriveTest, ProtectionFromTemplateOrBase) {
  ec_params_ = CurveParams("P-256");
  KeyPair sensitive;
  CK(GeneratePair(CKM_EC_KEY_PAIR_GEN, {{CKA_EC_PARAMS, ec_params_.data(), ec_params_.size()}},
                  {{CKA_DERIVE, &g_yes, 1}, {CKA_SENSITIVE, &g_yes, 1}, {CKA_EXTRACTABLE, &g_no, 1}}, &sensitive));
  Bytes point = OctetParam(Generate("EC", OSSL_PKEY_PARAM_GROUP_NAME, "P-256"), OSSL_PKEY_PARAM_PUB_KEY);
  CK_OBJECT_HANDLE silent = 0, open = 0;
  // The template says nothing about protection, so the flags checked next come from the sensitive,
  // unextractable base key.
  CK(Ecdh(sensitive.priv, point, CKD_NULL,
          {{CKA_CLASS, &g_secret, sizeof(g_secret)}, {CKA_KEY_TYPE, &g_aes, sizeof(g_aes)}}, &silent));
  EXPECT_EQ(Bool(silent, CKA_SENSITIVE), CK_TRUE);
  EXPECT_EQ(Bool(silent, CKA_ALWAYS_SENSITIVE), CK_TRUE);
  EXPECT_EQ(Bool(silent, CKA_NEVER_EXTRACTABLE), CK_TRUE);
  CK_RV rv = CKR_OK;
  Attr(silent, CKA_VALUE, &rv);
  EXPECT_EQ(rv, static_cast<CK_RV>(CKR_ATTRIBUTE_SENSITIVE));
  // Same base and peer, but Generic asks for a readable key and gets it. The key then can't count
  // as always sensitive.
  CK(Ecdh(sensitive.priv, point, CKD_NULL, Generic(), &open));
  EXPECT_EQ(Bool(open, CKA_ALWAYS_SENSITIVE), CK_FALSE);
  EXPECT_EQ(Attr(open, CKA_VALUE).size(), 32u);
}

// DH on token-made parameters agrees with OpenSSL, also for the secrets that
// begin with a zero byte (the value is right-aligned).
TEST_F(DeriveTest, DhAgreesWithOpensslAlsoForShortSecrets) {
  CK_ULONG bits = 512;
  CK_OBJECT_HANDLE params = 0;
  CK(GenerateKey(CKM_DH_PKCS_PARAMETER_GEN, {{CKA_PRIME_BITS, &bits, 8}}, &params));
  Bytes p = Attr(params, CKA_PRIME), g = Attr(params, CKA_BASE);
  KeyPair own;
  CK(GeneratePair(CKM_DH_PKCS_KEY_PAIR_GEN, {{CKA_PRIME, p.data(), p.size()}, {CKA_BASE, g.data(), g.size()}},
                  {{CKA_DERIVE, &g_yes, 1}}, &own));
  Bytes own_pub = Attr(own.pub, CKA_VALUE);
  // Makes an OpenSSL key on the token's prime and base. Given a public value it wraps just that;
  // given null it first builds a key of bare parameters and generates a new pair from it.
  auto dh_key = [&](const Bytes *pub) {
    BIGNUM *bp = BN_bin2bn(p.data(), static_cast<int>(p.size()), nullptr);
    BIGNUM *bg = BN_bin2bn(g.data(), static_cast<int>(g.size()), nullptr);
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_P, bp);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_G, bg);
    BIGNUM *bpub = nullptr;
    if (pub != nullptr) {
      bpub = BN_bin2bn(pub->data(), static_cast<int>(pub->size()), nullptr);
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PUB_KEY, bpub);
    }
    OSSL_PARAM *prm = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
    EVP_PKEY *key = nullptr, *params_key = nullptr;
    EVP_PKEY_fromdata_init(ctx);
    EVP_PKEY_fromdata(ctx, pub != nullptr ? &key : &params_key,
                      pub != nullptr ? EVP_PKEY_PUBLIC_KEY : EVP_PKEY_KEY_PARAMETERS, prm);
    EVP_PKEY_CTX_free(ctx);
    if (pub == nullptr) {
      EVP_PKEY_CTX *kctx = EVP_PKEY_CTX_new(params_key, nullptr);
      EVP_PKEY_keygen_init(kctx);
      EVP_PKEY_keygen(kctx, &key);
      EVP_PKEY_CTX_free(kctx);
      // The generated key has its own parameters, so the one it was made from can go.
      EVP_PKEY_free(params_key);
    }
    OSSL_PARAM_free(prm);
    OSSL_PARAM_BLD_free(bld);
    BN_free(bp);
    BN_free(bg);
    BN_free(bpub);
    keys_.push_back(key);
    return key;
  };
  EVP_PKEY *own_public = dh_key(&own_pub);
  bool short_seen = false;
  // With a 512-bit prime at least about one secret in 256 begins with a zero byte, so 4000
  // attempts miss it with a chance of roughly 2 in ten million.
  for (int attempt = 0; attempt < 4000 && !short_seen; attempt++) {
    EVP_PKEY *peer = dh_key(nullptr);
    Bytes secret = OpensslDerive(peer, own_public, true);
    // Padding makes the secret as long as the prime, so its first byte is zero exactly when the
    // number is short.
    ASSERT_EQ(secret.size(), p.size());
    short_seen = secret[0] == 0;
    if (attempt > 0 && !short_seen) continue;  // the first and a short one are checked
    Bytes peer_pub = Param(peer, OSSL_PKEY_PARAM_PUB_KEY);
    // The parameter of this mechanism is the peer's public value itself, not a structure as for
    // ECDH.
    CK_MECHANISM mech = {CKM_DH_PKCS_DERIVE, peer_pub.data(), peer_pub.size()};
    std::vector<CK_ATTRIBUTE> templ = Generic();
    CK_OBJECT_HANDLE key = 0;
    CK(f_->C_DeriveKey(h_, &mech, own.priv, templ.data(), templ.size(), &key));
    // For a short secret this fails if the token drops the leading zero and returns 63 bytes in
    // place of 64.
    EXPECT_EQ(Attr(key, CKA_VALUE), secret);
  }
  // Without this the test could pass without having met a short secret.
  EXPECT_TRUE(short_seen);
}

}  // namespace
