// Encryption and decryption through the token: published AES and GCM
// answers, the other ciphers against OpenSSL, the output-length protocol and
// the refusals.
#include <openssl/provider.h>
#include <openssl/rsa.h>

#include "crypto_fixture.h"

namespace {

// Encrypts with keys placed in the token and compares the result with published vectors or with
// OpenSSL, so a mistake shared by the token's encryption and decryption does not cancel out. A
// test creates its key, wraps the parameters with Mech, and then uses the Encrypt and Decrypt
// helpers or the Init, Update and Final calls on the current session h_. An operation belongs to
// the session: Init starts it, size queries leave it running, and a completed one-shot or final
// call ends it. These three constants are the shared AES-128 key, IV and plaintext block.
const Bytes kAesKey = Hex("2b3f4c92420bce57e3989dce43c2c7c5");
const Bytes kIv = Hex("000102030405060708090a0b0c0d0e0f");
const Bytes kBlock = Hex("6bc1bee22e409f96e93d7e117393172a");

// The mechanism keeps the pointer, not a copy, so the parameter has to live until the Init call
// has been made. The cast removes const because the PKCS #11 struct has a plain pointer. Without
// arguments it describes a mechanism that takes no parameter.
CK_MECHANISM Mech(CK_MECHANISM_TYPE type, const void *param = nullptr, CK_ULONG len = 0) {
  return {type, const_cast<void *>(param), len};
}

class CipherTest : public CryptoTest {};

// NIST SP 800-38A, first block of each AES-128 example, on both slots.
TEST_F(CipherTest, AesModesGiveThePublishedAnswers) {
  // OFB and CFB128 share one answer because in their first block both XOR the plaintext with the
  // encrypted IV; they part from the second block on. CFB8 works byte by byte, so 5 bytes are a
  // valid input.
  struct Case {
    CK_MECHANISM_TYPE mech;
    bool iv;
    Bytes in, out;
  } cases[] = {
      {CKM_AES_ECB, false, kBlock, Hex("3ad77bb40d7a3660a89ecaf32466ef97")},
      {CKM_AES_CBC, true, kBlock, Hex("7649abac8119b246cee98e9b12e9197d")},
      {CKM_AES_OFB, true, kBlock, Hex("3b3fd92eb72dad20333449f8e83cfb4a")},
      {CKM_AES_CFB128, true, kBlock, Hex("3b3fd92eb72dad20333449f8e83cfb4a")},
      {CKM_AES_CFB8, true, Hex("6bc1bee22e"), Hex("3b79424c9c")},
  };
  for (CK_SLOT_ID slot : {0, 1}) {
    if (slot == 1) {
      // Keys belong to a slot, so the move to slot 1 opens a new session there first, and the key
      // is created after it on every round.
      f_->C_CloseAllSessions(0);
      StartSession(1);
    }
    CK_OBJECT_HANDLE key = SecretKey(CKK_AES, kAesKey);
    for (const Case &c : cases) {
      SCOPED_TRACE(testing::Message() << "slot " << slot << " mechanism 0x" << std::hex << c.mech);
      CK_MECHANISM mech = c.iv ? Mech(c.mech, kIv.data(), kIv.size()) : Mech(c.mech);
      Bytes out, back;
      ASSERT_EQ(Encrypt(mech, key, c.in, &out), CKR_OK);
      EXPECT_EQ(ToHex(out), ToHex(c.out));
      ASSERT_EQ(Decrypt(mech, key, out, &back), CKR_OK);
      EXPECT_EQ(back, c.in);
    }
  }
}

// The legacy and other ciphers encrypt as OpenSSL does, one-shot and in parts.
TEST_F(CipherTest, OtherCiphersMatchOpenSsl) {
  // The legacy provider supplies DES, RC2, RC4, CAST5 and Blowfish. Loading a provider by hand
  // stops OpenSSL from loading the default one by itself, so that one is loaded as well for AES,
  // Camellia and triple DES.
  OSSL_PROVIDER *legacy = OSSL_PROVIDER_load(nullptr, "legacy");
  OSSL_PROVIDER *deflt = OSSL_PROVIDER_load(nullptr, "default");
  struct Case {
    CK_MECHANISM_TYPE mech;
    CK_KEY_TYPE key_type;
    const char *openssl;
    size_t key_len;
    bool pad;
    int param;  // 0 none, 8 or 16: an IV of that size; 1 RC2 bits; 2 RC2 bits + IV
  } cases[] = {
      {CKM_DES_ECB, CKK_DES, "DES-ECB", 8, false, 0},
      {CKM_DES_CBC, CKK_DES, "DES-CBC", 8, false, 8},
      {CKM_DES_CBC_PAD, CKK_DES, "DES-CBC", 8, true, 8},
      {CKM_DES3_ECB, CKK_DES3, "DES-EDE3", 24, false, 0},
      {CKM_DES3_CBC, CKK_DES3, "DES-EDE3-CBC", 24, false, 8},
      {CKM_DES3_CBC_PAD, CKK_DES3, "DES-EDE3-CBC", 24, true, 8},
      {CKM_DES3_CBC, CKK_DES3, "DES-EDE-CBC", 16, false, 8},  // two-key form
      {CKM_CAMELLIA_ECB, CKK_CAMELLIA, "CAMELLIA-128-ECB", 16, false, 0},
      {CKM_CAMELLIA_CBC, CKK_CAMELLIA, "CAMELLIA-256-CBC", 32, false, 16},
      {CKM_CAMELLIA_CBC_PAD, CKK_CAMELLIA, "CAMELLIA-192-CBC", 24, true, 16},
      {CKM_AES_CBC_PAD, CKK_AES, "AES-256-CBC", 32, true, 16},
      {CKM_RC2_ECB, CKK_RC2, "RC2-ECB", 16, false, 1},
      {CKM_RC2_CBC, CKK_RC2, "RC2-CBC", 16, false, 2},
      {CKM_RC2_CBC_PAD, CKK_RC2, "RC2-CBC", 16, true, 2},
      {CKM_RC4, CKK_RC4, "RC4", 16, false, 0},
      {CKM_CAST_ECB, CKK_CAST, "CAST5-ECB", 16, false, 0},
      {CKM_CAST_CBC, CKK_CAST, "CAST5-CBC", 16, false, 8},
      {CKM_CAST_CBC_PAD, CKK_CAST, "CAST5-CBC", 16, true, 8},
      {CKM_BLOWFISH_CBC, CKK_BLOWFISH, "BF-CBC", 16, false, 8},
  };
  // 64 bytes are whole blocks for both 8-byte and 16-byte ciphers, so the rows without padding can
  // take them. Padding then adds a full block, giving 72 or 80 bytes, which fits the 32 spare
  // bytes of "expected".
  Bytes key_bytes(32), data(64);
  // Multiplication goes before XOR: the first bytes are 0x11 ^ 0x5a = 0x4b and 0x22 ^ 0x5a = 0x78.
  // The bytes vary, so the three parts of a triple DES key differ from one another.
  for (size_t i = 0; i < key_bytes.size(); i++) key_bytes[i] = static_cast<CK_BYTE>(0x11 * (i + 1) ^ 0x5a);
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<CK_BYTE>(i * 7);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.openssl);
    Bytes key_value(key_bytes.begin(), key_bytes.begin() + c.key_len);
    CK_OBJECT_HANDLE key = SecretKey(c.key_type, key_value);
    // 128 effective bits match the 16-byte keys of the RC2 rows. RC2 in ECB mode takes just this
    // number as its parameter, while CBC takes the whole struct with the 8-byte IV.
    CK_RC2_CBC_PARAMS rc2{128, {}};
    memcpy(rc2.iv, kIv.data(), 8);
    CK_MECHANISM mech = c.param == 1   ? Mech(c.mech, &rc2.ulEffectiveBits, sizeof(CK_ULONG))
                        : c.param == 2 ? Mech(c.mech, &rc2, sizeof(rc2))
                        : c.param != 0 ? Mech(c.mech, kIv.data(), static_cast<CK_ULONG>(c.param))
                                       : Mech(c.mech);
    Bytes expected(data.size() + 32);
    EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, c.openssl, nullptr);
    ASSERT_NE(cipher, nullptr);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int n = 0, tail = 0;
    // The cipher is set without a key first, because the length of a variable-length key has to be
    // set before the key itself is given.
    EVP_EncryptInit_ex(ctx, cipher, nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(c.key_len));
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, key_value.data(), c.param != 0 ? kIv.data() : nullptr);
    // OpenSSL pads by default, in ECB mode too, so the rows without padding must turn it off or
    // the result would be one block longer than the token's.
    EVP_CIPHER_CTX_set_padding(ctx, c.pad ? 1 : 0);
    EVP_EncryptUpdate(ctx, expected.data(), &n, data.data(), static_cast<int>(data.size()));
    EVP_EncryptFinal_ex(ctx, expected.data() + n, &tail);
    expected.resize(static_cast<size_t>(n + tail));
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);

    Bytes out, back;
    ASSERT_EQ(Encrypt(mech, key, data, &out), CKR_OK);
    EXPECT_EQ(ToHex(out), ToHex(expected));
    ASSERT_EQ(Decrypt(mech, key, out, &back), CKR_OK);
    EXPECT_EQ(back, data);
    // The same in parts of 5 bytes, with buffers of the reported sizes.
    CK(f_->C_EncryptInit(h_, &mech, key));
    Bytes parts;
    // 64 bytes make twelve parts of 5 and a last one of 4. No part fills a block, so the token has
    // to carry bytes over from call to call.
    for (size_t at = 0; at < data.size(); at += 5) {
      CK_ULONG len = 0;
      CK_ULONG piece = std::min<size_t>(5, data.size() - at);
      // With no output buffer the call only reports a size and must not take in the data, which is
      // passed again in the next call. What is kept afterwards is the length then written, which
      // may be less than the size reported.
      CK(f_->C_EncryptUpdate(h_, data.data() + at, piece, nullptr, &len));
      Bytes buf(len);
      CK(f_->C_EncryptUpdate(h_, data.data() + at, piece, buf.data(), &len));
      parts.insert(parts.end(), buf.begin(), buf.begin() + len);
    }
    CK_ULONG len = 0;
    CK(f_->C_EncryptFinal(h_, nullptr, &len));
    Bytes buf(len);
    CK(f_->C_EncryptFinal(h_, buf.data(), &len));
    parts.insert(parts.end(), buf.begin(), buf.begin() + len);
    EXPECT_EQ(ToHex(parts), ToHex(expected));
  }
  OSSL_PROVIDER_unload(legacy);
  OSSL_PROVIDER_unload(deflt);
}

TEST_F(CipherTest, LengthProtocol) {
  CK_OBJECT_HANDLE key = SecretKey(CKK_AES, kAesKey);
  CK_MECHANISM pad = Mech(CKM_AES_CBC_PAD, kIv.data(), 16);
  // 20 bytes are padded to 32, two AES blocks.
  Bytes data(20, 0xab);
  CK(f_->C_EncryptInit(h_, &pad, key));
  CK_ULONG len = 0;
  CK(f_->C_Encrypt(h_, data.data(), data.size(), nullptr, &len));
  // The size query gives an upper bound: 48, where the call itself writes 32. A caller has to go
  // by the length returned with the data.
  EXPECT_EQ(len, 48u);
  // A short buffer is refused without using the input: the retry works and
  // the bytes past the stated length stay untouched.
  Bytes out(64, 0xee);
  len = 16;
  EXPECT_EQ(f_->C_Encrypt(h_, data.data(), data.size(), out.data(), &len), static_cast<CK_RV>(CKR_BUFFER_TOO_SMALL));
  EXPECT_EQ(len, 32u);
  EXPECT_EQ(out[16], 0xee);
  // 40 lies between the 32 bytes needed and the 48 reported by the query, and it is accepted, so
  // the buffer is judged by the real output size.
  len = 40;
  CK(f_->C_Encrypt(h_, data.data(), data.size(), out.data(), &len));
  EXPECT_EQ(len, 32u);
  EXPECT_EQ(out[32], 0xee);
  Bytes back;
  ASSERT_EQ(Decrypt(pad, key, Bytes(out.begin(), out.begin() + 32), &back), CKR_OK);
  EXPECT_EQ(back, data);

  // Decryption in parts with buffers of one block: the held-back last block
  // comes out at the next part, the padding goes at the end.
  Bytes sealed(out.begin(), out.begin() + 32), parts;
  CK(f_->C_DecryptInit(h_, &pad, key));
  for (size_t at = 0; at < sealed.size(); at += 16) {
    Bytes block(16);
    // The call replaces len with the number of bytes written, so the capacity is set again inside
    // each call. The parts give 0 and 16 bytes and the final call 4, together the 20 bytes of the
    // input.
    CK(f_->C_DecryptUpdate(h_, sealed.data() + at, 16, block.data(), &(len = 16)));
    parts.insert(parts.end(), block.begin(), block.begin() + len);
  }
  Bytes tail(16);
  CK(f_->C_DecryptFinal(h_, tail.data(), &(len = 16)));
  parts.insert(parts.end(), tail.begin(), tail.begin() + len);
  EXPECT_EQ(parts, data);

  // Without padding: 10 bytes give nothing yet, 6 more give one block.
  CK_MECHANISM cbc = Mech(CKM_AES_CBC, kIv.data(), 16);
  CK(f_->C_EncryptInit(h_, &cbc, key));
  len = 64;
  CK(f_->C_EncryptUpdate(h_, data.data(), 10, out.data(), &len));
  EXPECT_EQ(len, 0u);
  len = 64;
  CK(f_->C_EncryptUpdate(h_, data.data(), 6, out.data(), &len));
  EXPECT_EQ(len, 16u);
  // A final call with a buffer ends the operation, also when it is too small.
  CK(f_->C_EncryptUpdate(h_, data.data(), 16, out.data(), &(len = 64)));
  CK_MECHANISM padded = Mech(CKM_AES_CBC_PAD, kIv.data(), 16);
  // The CBC operation before this was never finished; a new C_EncryptInit is accepted and takes
  // its place.
  CK(f_->C_EncryptInit(h_, &padded, key));
  CK(f_->C_EncryptUpdate(h_, data.data(), 4, out.data(), &(len = 64)));
  // The 4 bytes held would be padded to a block of 16, so room for 4 is too little. Unlike the
  // one-shot call above, the operation is gone afterwards and the next update finds nothing to
  // continue.
  len = 4;
  EXPECT_EQ(f_->C_EncryptFinal(h_, out.data(), &len), static_cast<CK_RV>(CKR_BUFFER_TOO_SMALL));
  EXPECT_EQ(f_->C_EncryptUpdate(h_, data.data(), 4, out.data(), &(len = 64)),
            static_cast<CK_RV>(CKR_MECHANISM_INVALID));
}

TEST_F(CipherTest, GcmPublishedVectorsOneShotAndInPieces) {
  for (const Vector &v : LoadVectors("gcm.txt")) {
    SCOPED_TRACE("case " + v.at("case"));
    CK_OBJECT_HANDLE key = SecretKey(CKK_AES, Hex(v.at("key")));
    Bytes iv = Hex(v.at("iv")), aad = Hex(v.at("aad")), pt = Hex(v.at("pt"));
    Bytes expected = Hex(v.at("ct")), tag = Hex(v.at("tag"));
    // The token returns the ciphertext with the tag directly behind it, so the expected value is
    // put together in the same way.
    expected.insert(expected.end(), tag.begin(), tag.end());
    // Both layouts of the parameters: five fields (40 bytes) and six (48).
    CK_GCM_PARAMS five{iv.data(), iv.size(), aad.empty() ? nullptr : aad.data(), aad.size(), 128};
    // The longer layout adds the IV length in bits after the length in bytes, for example 12 and
    // 96. The two layouts are told apart by the parameter length given in the mechanism.
    struct {
      CK_BYTE_PTR pIv;
      CK_ULONG ulIvLen, ulIvBits;
      CK_BYTE_PTR pAAD;
      CK_ULONG ulAADLen, ulTagBits;
    } six{iv.data(), iv.size(), iv.size() * 8, five.pAAD, aad.size(), 128};
    for (CK_MECHANISM mech : {Mech(CKM_AES_GCM, &five, sizeof(five)), Mech(CKM_AES_GCM, &six, sizeof(six))}) {
      Bytes out, back;
      ASSERT_EQ(Encrypt(mech, key, pt, &out), CKR_OK);
      EXPECT_EQ(ToHex(out), ToHex(expected));
      ASSERT_EQ(Decrypt(mech, key, out, &back), CKR_OK);
      EXPECT_EQ(back, pt);
    }
    // Decryption fed in pieces smaller than the tag still verifies.
    for (size_t step : {1, 5, 7, 17}) {
      SCOPED_TRACE(step);
      CK_MECHANISM mech = Mech(CKM_AES_GCM, &six, sizeof(six));
      CK(f_->C_DecryptInit(h_, &mech, key));
      Bytes plain;
      for (size_t at = 0; at < expected.size(); at += step) {
        // A buffer as large as the piece is enough, because the last 16 bytes received are held
        // back as a possible tag. With steps of 5, the first three pieces give nothing and the
        // fourth gives 20 - 16 = 4 bytes.
        CK_ULONG piece = std::min(step, expected.size() - at), len = piece;
        Bytes buf(piece);
        CK(f_->C_DecryptUpdate(h_, expected.data() + at, piece, buf.data(), &len));
        plain.insert(plain.end(), buf.begin(), buf.begin() + len);
      }
      CK_ULONG len = 0;
      // One byte gives the final call a pointer that is not null, with a stated capacity of 0. A
      // null pointer would make it a size query, and the tag would not be checked.
      Bytes none(1);
      CK(f_->C_DecryptFinal(h_, none.data(), &len));
      EXPECT_EQ(plain, pt);
    }
  }
}

// What the token seals with AES-256-GCM, OpenSSL opens (tag and additional data checked).
TEST_F(CipherTest, GcmOpensWithOpenSsl) {
  Bytes key_value(32), iv(12), aad = Text("header"), data(1000);
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<CK_BYTE>(i * 13);
  for (size_t i = 0; i < 32; i++) key_value[i] = static_cast<CK_BYTE>(0xa0 + i);
  for (size_t i = 0; i < 12; i++) iv[i] = static_cast<CK_BYTE>(i);
  CK_OBJECT_HANDLE key = SecretKey(CKK_AES, key_value);
  CK_GCM_PARAMS params{iv.data(), iv.size(), aad.data(), aad.size(), 128};
  Bytes sealed;
  ASSERT_EQ(Encrypt(Mech(CKM_AES_GCM, &params, sizeof(params)), key, data, &sealed), CKR_OK);
  // The 1000 bytes of ciphertext are followed by the 16-byte tag; the OpenSSL calls below take the
  // two apart again.
  ASSERT_EQ(sealed.size(), data.size() + 16);
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  Bytes plain(data.size());
  int n = 0, tail = 0;
  EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key_value.data(), iv.data());
  // With no output buffer, OpenSSL takes the input as additional data. It has to come before the
  // ciphertext.
  EVP_DecryptUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size()));
  EVP_DecryptUpdate(ctx, plain.data(), &n, sealed.data(), static_cast<int>(data.size()));
  // The tag must be set before the final call, which returns 1 when the tag matches the
  // ciphertext, the IV and the additional data.
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, sealed.data() + data.size());
  EXPECT_EQ(EVP_DecryptFinal_ex(ctx, plain.data() + n, &tail), 1);
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_EQ(plain, data);
}

TEST_F(CipherTest, GcmShortTagsHeldBytesAndRefusals) {
  CK_OBJECT_HANDLE key = SecretKey(CKK_AES, kAesKey);
  Bytes iv(12, 0x42), data(32, 0x17);
  // A tag of 96 bits is 12 bytes, so 32 bytes of data become 44, with the tag at positions 32 to
  // 43. Position 40, changed below, therefore belongs to the tag.
  CK_GCM_PARAMS params{iv.data(), iv.size(), nullptr, 0, 96};
  CK_MECHANISM mech = Mech(CKM_AES_GCM, &params, sizeof(params));
  Bytes sealed, back;
  ASSERT_EQ(Encrypt(mech, key, data, &sealed), CKR_OK);
  EXPECT_EQ(sealed.size(), 44u);
  ASSERT_EQ(Decrypt(mech, key, sealed, &back), CKR_OK);
  EXPECT_EQ(back, data);
  // A changed tag byte fails and no plaintext is left in the buffer.
  sealed[40] ^= 1;
  CK(f_->C_DecryptInit(h_, &mech, key));
  Bytes out(44, 0);
  CK_ULONG len = out.size();
  EXPECT_EQ(f_->C_Decrypt(h_, sealed.data(), sealed.size(), out.data(), &len), static_cast<CK_RV>(CKR_FUNCTION_FAILED));
  EXPECT_EQ(out, Bytes(44, 0));
  // Puts the tag byte back for the decryption in parts that follows.
  sealed[40] ^= 1;
  // 5 bytes after 12 held back: the 5 oldest bytes come out, 12 stay held.
  CK(f_->C_DecryptInit(h_, &mech, key));
  CK(f_->C_DecryptUpdate(h_, sealed.data(), 12, out.data(), &(len = 44)));
  EXPECT_EQ(len, 0u);
  CK(f_->C_DecryptUpdate(h_, sealed.data() + 12, 5, out.data(), &(len = 44)));
  EXPECT_EQ(len, 5u);
  // All 44 bytes are now in. Less the 12 of the tag this makes 32, of which 5 are already out, so
  // 27 follow. The output goes behind those 5, hence the capacity of 44 - 5 = 39.
  CK(f_->C_DecryptUpdate(h_, sealed.data() + 17, 27, out.data() + 5, &(len = 39)));
  EXPECT_EQ(len, 27u);
  // The final call gets the start of "out" as its buffer, so the comparison that follows would
  // also notice bytes written over the plaintext.
  CK(f_->C_DecryptFinal(h_, out.data(), &(len = 44)));
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 32), data);

  // Each row spoils one thing. The length 44 falls between the two accepted layouts of 40 and 48
  // bytes, and the last row passes a null pointer with length 0.
  struct Bad {
    const char *what;
    CK_GCM_PARAMS params;
    CK_ULONG length;
  } bad[] = {
      {"empty IV", {iv.data(), 0, nullptr, 0, 128}, sizeof(CK_GCM_PARAMS)},
      {"tag above 128 bits", {iv.data(), 12, nullptr, 0, 136}, sizeof(CK_GCM_PARAMS)},
      {"odd parameter length", {iv.data(), 12, nullptr, 0, 128}, 44},
      {"no parameter", {}, 0},
  };
  for (const Bad &b : bad) {
    SCOPED_TRACE(b.what);
    CK_MECHANISM m = Mech(CKM_AES_GCM, b.length != 0 ? &b.params : nullptr, b.length);
    EXPECT_EQ(f_->C_EncryptInit(h_, &m, key), static_cast<CK_RV>(CKR_MECHANISM_PARAM_INVALID));
  }
}

TEST_F(CipherTest, InitRefusals) {
  CK_OBJECT_HANDLE key = SecretKey(CKK_AES, kAesKey);
  CK_OBJECT_HANDLE unusable = SecretKey(CKK_AES, kAesKey, false);
  // 12 bytes fit neither the two-key nor the three-key form. The object itself can be created; the
  // length is refused when the key is used.
  CK_OBJECT_HANDLE short_des3 = SecretKey(CKK_DES3, Bytes(12, 1));
  CK_MECHANISM cbc = Mech(CKM_AES_CBC, kIv.data(), 16);
  CK_MECHANISM short_iv = Mech(CKM_AES_CBC, kIv.data(), 8);
  CK_MECHANISM des3 = Mech(CKM_DES3_ECB);
  CK_MECHANISM ofb8 = Mech(CKM_DES_OFB8, kIv.data(), 8);
  CK_MECHANISM sha = Mech(CKM_SHA256);
  CK_MECHANISM sha_hmac = Mech(CKM_SHA256_HMAC);
  EXPECT_EQ(f_->C_DecryptInit(h_, &cbc, unusable), static_cast<CK_RV>(CKR_KEY_FUNCTION_NOT_PERMITTED));
  EXPECT_EQ(f_->C_EncryptInit(h_, &cbc, 0x1234), static_cast<CK_RV>(CKR_OBJECT_HANDLE_INVALID));
  {
    // Keys of the other slot and destroyed keys are no keys of this session.
    const CK_SESSION_HANDLE first = h_;
    // StartSession puts its new session in h_, which the helpers use, so the session of slot 0 was
    // saved in "first" and is put back at the end of the block.
    StartSession(1);
    CK_OBJECT_HANDLE elsewhere = SecretKey(CKK_AES, kAesKey);
    CK_OBJECT_HANDLE destroyed = SecretKey(CKK_AES, kAesKey);
    CK(f_->C_DestroyObject(h_, destroyed));
    EXPECT_EQ(f_->C_EncryptInit(first, &cbc, elsewhere), static_cast<CK_RV>(CKR_OBJECT_HANDLE_INVALID));
    EXPECT_EQ(f_->C_SignInit(first, &sha_hmac, elsewhere), static_cast<CK_RV>(CKR_OBJECT_HANDLE_INVALID));
    EXPECT_EQ(f_->C_EncryptInit(h_, &cbc, destroyed), static_cast<CK_RV>(CKR_OBJECT_HANDLE_INVALID));
    // The same key handle works in a session of its own slot, so the refusals above come from the
    // slot and not from the key.
    CK(f_->C_EncryptInit(h_, &cbc, elsewhere));
    h_ = first;
  }
  EXPECT_EQ(f_->C_EncryptInit(h_, &short_iv, key), static_cast<CK_RV>(CKR_MECHANISM_PARAM_INVALID));
  EXPECT_EQ(f_->C_EncryptInit(h_, &des3, short_des3), static_cast<CK_RV>(CKR_KEY_SIZE_RANGE));
  EXPECT_EQ(f_->C_EncryptInit(h_, &ofb8, key), static_cast<CK_RV>(CKR_MECHANISM_INVALID));
  EXPECT_EQ(f_->C_EncryptInit(h_, &sha, key), static_cast<CK_RV>(CKR_MECHANISM_INVALID));
  // An encryption is not continued by decryption calls.
  CK(f_->C_EncryptInit(h_, &cbc, key));
  CK_ULONG len = 16;
  Bytes out(16);
  // The wrong kind of call is refused without ending the encryption, which takes a block in the
  // C_EncryptUpdate below. That call also works in place, with one buffer as input and output.
  EXPECT_EQ(f_->C_DecryptUpdate(h_, out.data(), 16, out.data(), &len),
            static_cast<CK_RV>(CKR_OPERATION_NOT_INITIALIZED));
  EXPECT_EQ(f_->C_DecryptFinal(h_, out.data(), &(len = 16)), static_cast<CK_RV>(CKR_OPERATION_NOT_INITIALIZED));
  CK(f_->C_EncryptUpdate(h_, out.data(), 16, out.data(), &(len = 16)));
  // Nothing runs after a one-shot call.
  CK(f_->C_Encrypt(h_, out.data(), 16, out.data(), &len));
  // With no operation running, the encryption call answers CKR_MECHANISM_INVALID, where the
  // decryption calls above gave CKR_OPERATION_NOT_INITIALIZED.
  EXPECT_EQ(f_->C_EncryptUpdate(h_, out.data(), 16, out.data(), &(len = 16)),
            static_cast<CK_RV>(CKR_MECHANISM_INVALID));
}

TEST_F(CipherTest, RsaAgainstOpenSsl) {
  // A 1024-bit modulus makes every RSA block 128 bytes, the size used for the buffers and checks
  // below.
  EVP_PKEY *rsa = Generate("RSA", nullptr, nullptr, 1024);
  KeyPair pair = ImportPair(rsa);
  Bytes data = Text("a short message for RSA");
  CK_MECHANISM pkcs = Mech(CKM_RSA_PKCS), raw = Mech(CKM_RSA_X_509);
  Bytes sealed, opened;
  // PKCS #1 encryption padding is random, so the ciphertext cannot be compared with OpenSSL's.
  // Each side opens what the other has sealed instead.
  ASSERT_EQ(Encrypt(pkcs, pair.pub, data, &sealed), CKR_OK);
  ASSERT_EQ(sealed.size(), 128u);
  // OpenSSL opens what the token sealed, and the token opens OpenSSL's.
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(rsa, nullptr);
  EVP_PKEY_decrypt_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  Bytes plain(128);
  // Goes in as the room in the buffer and comes back as the length of the message, to which the
  // buffer is then cut.
  size_t plain_len = plain.size();
  ASSERT_EQ(EVP_PKEY_decrypt(ctx, plain.data(), &plain_len, sealed.data(), sealed.size()), 1);
  plain.resize(plain_len);
  EXPECT_EQ(plain, data);
  EVP_PKEY_encrypt_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  Bytes theirs(128);
  size_t theirs_len = theirs.size();
  ASSERT_EQ(EVP_PKEY_encrypt(ctx, theirs.data(), &theirs_len, data.data(), data.size()), 1);
  EVP_PKEY_CTX_free(ctx);
  ASSERT_EQ(Decrypt(pkcs, pair.priv, theirs, &opened), CKR_OK);
  EXPECT_EQ(opened, data);
  // Raw RSA pads short data with zeros on the left.
  ASSERT_EQ(Encrypt(raw, pair.pub, data, &sealed), CKR_OK);
  ASSERT_EQ(Decrypt(raw, pair.priv, sealed, &opened), CKR_OK);
  // Raw decryption returns the whole block, and nothing in it tells where the data began. The 23
  // bytes of text are therefore looked for at its end, behind 105 bytes of filling.
  ASSERT_EQ(opened.size(), 128u);
  EXPECT_EQ(Bytes(opened.end() - data.size(), opened.end()), data);
  // A block that is no PKCS #1 encryption, and RSA in parts.
  sealed[5] ^= 0x40;
  // The block was sealed without PKCS #1 padding and then changed, so after decryption the padding
  // check finds no valid form and refuses it.
  EXPECT_EQ(Decrypt(pkcs, pair.priv, sealed, &opened), static_cast<CK_RV>(CKR_ENCRYPTED_DATA_INVALID));
  CK(f_->C_EncryptInit(h_, &pkcs, pair.pub));
  CK_ULONG len = 128;
  // C_EncryptInit accepts the mechanism, but RSA encryption is one-shot: the refusal comes with
  // the first part.
  EXPECT_EQ(f_->C_EncryptUpdate(h_, data.data(), data.size(), sealed.data(), &len),
            static_cast<CK_RV>(CKR_FUNCTION_FAILED));
}

}  // namespace
