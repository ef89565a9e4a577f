// AES-GCM, GHASH, AES-CCM and AES key wrap through the facade, with published
// vectors, on both module generations.
#include <cstring>

#include "module_fixture.h"
#include "vectors.h"

namespace {

// Checks the AES modes of the crypto module by running vectors from text files through the facade,
// forwards and backwards, and then feeding in damaged or badly sized input. The two helpers take a
// GCM vector through a whole message, from a new context over Init, the updates and Final to the
// free, and return hex text for comparison with the file. CCM and key wrap work in single calls
// and need no context. Each test runs once for the new module and once for the legacy one, and
// both must give the same answers.
class Aead : public BothModules {
 protected:
  // GCM over the vector; aad and data fed in two pieces each.
  bool GcmEncrypt(const Vector &v, std::string *ct, std::string *tag) {
    Bytes key = FromHex(v.at("key")), iv = FromHex(v.at("iv")), aad = FromHex(v.at("aad")), pt = FromHex(v.at("pt"));
    ZYN_AES_GCM_CTX *ctx = ZYN_AES_GCM_CTX_new(zyn());
    // Sixteen bytes more than the text needs, as room for output from the final call.
    Bytes out(pt.size() + 16);
    size_t n1 = 0, n2 = 0, n3 = 0;
    unsigned char t[16];
    // Splitting the text checks that state carries over between updates. A 60-byte text, for
    // example, goes in as 30 and 30, and neither piece ends on a 16-byte block boundary.
    size_t half = pt.size() / 2;
    // The chain stops at the first failing call. Later lengths then stay 0, and the context is
    // still freed below. The additional data goes in before any text, as GCM requires.
    bool ok = ZYN_AES_GCM_Init(zyn(), ctx, iv.data(), iv.size(), key.data(), key.size()) == 1 &&
              ZYN_AES_GCM_EncryptUpdate(zyn(), ctx, aad.data(), aad.size(), nullptr, 0, nullptr, nullptr) == 1 &&
              ZYN_AES_GCM_EncryptUpdate(zyn(), ctx, nullptr, 0, pt.data(), half, out.data(), &n1) == 1 &&
              ZYN_AES_GCM_EncryptUpdate(zyn(), ctx, nullptr, 0, pt.data() + half, pt.size() - half, out.data() + n1,
                                        &n2) == 1 &&
              ZYN_AES_GCM_EncryptFinal(zyn(), ctx, out.data() + n1 + n2, &n3, t) == 1;
    ZYN_AES_GCM_CTX_free(zyn(), ctx);
    out.resize(n1 + n2 + n3);
    *ct = ToHex(out);
    *tag = ToHex(t, 16);
    return ok;
  }

  // 1 when the tag (its first tag_len bytes) matches, with the plaintext in *pt.
  int GcmDecrypt(const Vector &v, const Bytes &ct, const Bytes &tag, std::string *pt) {
    Bytes key = FromHex(v.at("key")), iv = FromHex(v.at("iv")), aad = FromHex(v.at("aad"));
    ZYN_AES_GCM_CTX *ctx = ZYN_AES_GCM_CTX_new(zyn());
    Bytes out(ct.size() + 16);
    size_t n1 = 0, n2 = 0;
    // A failed Init or update gives -1, which keeps it apart from the 0 of a tag that does not
    // match.
    int result = ZYN_AES_GCM_Init(zyn(), ctx, iv.data(), iv.size(), key.data(), key.size()) == 1 &&
                         ZYN_AES_GCM_DecryptUpdate(zyn(), ctx, aad.data(), aad.size(), ct.data(), ct.size(), out.data(),
                                                   &n1) == 1
                     ? ZYN_AES_GCM_DecryptFinal(zyn(), ctx, out.data() + n1, &n2, tag.data(), tag.size())
                     : -1;
    ZYN_AES_GCM_CTX_free(zyn(), ctx);
    // The decrypted text is handed back whatever the result, so a caller must look at the return
    // value before using it.
    out.resize(n1 + n2);
    *pt = ToHex(out);
    return result;
  }
};

TEST_P(Aead, GcmPublishedVectors) {
  auto vectors = LoadVectors("gcm.txt");
  // Fixing the count keeps a missing or shortened vector file from passing with a loop that checks
  // little or nothing.
  ASSERT_EQ(vectors.size(), 4u);
  for (auto &v : vectors) {
    std::string ct, tag, pt;
    ASSERT_TRUE(GcmEncrypt(v, &ct, &tag)) << "case " << v["case"];
    EXPECT_EQ(ct, v["ct"]) << "case " << v["case"];
    EXPECT_EQ(tag, v["tag"]) << "case " << v["case"];
    Bytes c = FromHex(v["ct"]), t = FromHex(v["tag"]);
    EXPECT_EQ(GcmDecrypt(v, c, t, &pt), 1);
    EXPECT_EQ(pt, v["pt"]);
    // A shortened tag (12 bytes) still verifies; a changed tag or text does not.
    EXPECT_EQ(GcmDecrypt(v, c, Bytes(t.begin(), t.begin() + 12), &pt), 1);
    Bytes bad_tag = t;
    // Byte 15 is beyond the 12 bytes compared just before, so this change is noticed only when the
    // full tag is checked.
    bad_tag[15] ^= 1;
    EXPECT_EQ(GcmDecrypt(v, c, bad_tag, &pt), 0);
    Bytes bad_ct = c;
    // This indexes the first byte, so every vector in the file needs a non-empty ciphertext.
    bad_ct[0] ^= 0x80;
    EXPECT_EQ(GcmDecrypt(v, bad_ct, t, &pt), 0);
  }
}

TEST_P(Aead, GcmStateRules) {
  Bytes key(16, 7), iv(12, 9);
  unsigned char tag[16], out[32];
  size_t n = 0;
  ZYN_AES_GCM_CTX *ctx = ZYN_AES_GCM_CTX_new(zyn());
  // Nothing runs before Init; key lengths other than 16, 24, 32 are refused.
  EXPECT_EQ(ZYN_AES_GCM_EncryptFinal(zyn(), ctx, out, &n, tag), 0);
  EXPECT_EQ(ZYN_AES_GCM_Init(zyn(), ctx, iv.data(), iv.size(), key.data(), 15), 0);
  EXPECT_EQ(ZYN_AES_GCM_Init(zyn(), ctx, nullptr, 12, key.data(), 16), 0);
  // The refused calls before this must leave the context fit for a proper Init.
  ASSERT_EQ(ZYN_AES_GCM_Init(zyn(), ctx, iv.data(), iv.size(), key.data(), 16), 1);
  // One direction per message.
  ASSERT_EQ(ZYN_AES_GCM_EncryptUpdate(zyn(), ctx, key.data(), 4, nullptr, 0, nullptr, nullptr), 1);
  EXPECT_EQ(ZYN_AES_GCM_DecryptUpdate(zyn(), ctx, nullptr, 0, key.data(), 16, out, &n), 0);
  // This call and the next two each pass one null pointer where data is due: the output, the
  // additional data with length 4, and the input with length 16.
  EXPECT_EQ(ZYN_AES_GCM_EncryptUpdate(zyn(), ctx, nullptr, 0, key.data(), 16, nullptr, &n), 0);
  EXPECT_EQ(ZYN_AES_GCM_EncryptUpdate(zyn(), ctx, nullptr, 4, key.data(), 16, out, &n), 0);
  EXPECT_EQ(ZYN_AES_GCM_EncryptUpdate(zyn(), ctx, nullptr, 0, nullptr, 16, out, &n), 0);
  // Final still succeeds, so the refused updates have not ended or spoiled the message.
  ASSERT_EQ(ZYN_AES_GCM_EncryptFinal(zyn(), ctx, out, &n, tag), 1);
  unsigned char again[16];
  EXPECT_EQ(ZYN_AES_GCM_CTX_ctrl(zyn(), ctx, 0x10 /* EVP_CTRL_GCM_GET_TAG */, 16, again), 1);
  EXPECT_EQ(memcmp(again, tag, 16), 0);
  // The message is finished: a new Init is needed; empty or oversized tags are refused.
  EXPECT_EQ(ZYN_AES_GCM_EncryptFinal(zyn(), ctx, out, &n, tag), 0);
  // The same context takes a new message after another Init; freeing it first is not needed.
  ASSERT_EQ(ZYN_AES_GCM_Init(zyn(), ctx, iv.data(), iv.size(), key.data(), 16), 1);
  EXPECT_EQ(ZYN_AES_GCM_DecryptFinal(zyn(), ctx, out, &n, tag, 0), 0);
  EXPECT_EQ(ZYN_AES_GCM_DecryptFinal(zyn(), ctx, out, &n, tag, 17), 0);
  ZYN_AES_GCM_CTX_free(zyn(), ctx);
  // Freeing a null context must simply return, while the control call on one answers 0.
  ZYN_AES_GCM_CTX_free(zyn(), nullptr);
  EXPECT_EQ(ZYN_AES_GCM_CTX_ctrl(zyn(), nullptr, 0x10, 16, again), 0);
}

TEST_P(Aead, GcmVectorsGenerated) {
  unsigned char a[12], b[12];
  ASSERT_EQ(ZYN_AES_GCM_GenerateIV(zyn(), a, sizeof(a)), 1);
  ASSERT_EQ(ZYN_AES_GCM_GenerateIV(zyn(), b, sizeof(b)), 1);
  // The values cannot be known beforehand, so the test asks only that they differ. Repeating a
  // vector under one key breaks GCM.
  EXPECT_NE(memcmp(a, b, sizeof(a)), 0);
  EXPECT_EQ(ZYN_AES_GCM_GenerateIV(zyn(), nullptr, 12), 0);
  // Deterministic construction: the same fixed field, the counter counting up.
  ZYN_AES_GCM_CTX *ctx = ZYN_AES_GCM_CTX_new(zyn());
  ASSERT_EQ(ZYN_AES_GCM_GenerateIV_NIST(zyn(), ctx, a, sizeof(a)), 1);
  ASSERT_EQ(ZYN_AES_GCM_GenerateIV_NIST(zyn(), ctx, b, sizeof(b)), 1);
  // Of the 12 bytes, the first 4 are the fixed field and the last 8 a big-endian counter that
  // starts at 0. Both calls must use the same context for the counter to go on.
  EXPECT_EQ(memcmp(a, b, 4), 0);
  EXPECT_EQ(ToHex(a + 4, 8), "0000000000000000");
  EXPECT_EQ(ToHex(b + 4, 8), "0000000000000001");
  EXPECT_EQ(ZYN_AES_GCM_GenerateIV_NIST(zyn(), ctx, a, 8), 0);  // no room for a fixed field
  ZYN_AES_GCM_CTX_free(zyn(), ctx);
}

TEST_P(Aead, GhashOfTheGcmExample) {
  const Vector v = LoadVectors("gcm.txt").front();
  Bytes h = FromHex(v.at("hash_key")), in = FromHex(v.at("ghash_in"));
  unsigned char y[16];
  // A null third argument starts a new hash; otherwise it is the result to continue from.
  ZYN_GHASH(zyn(), h.data(), nullptr, in.data(), in.size(), y);
  EXPECT_EQ(ToHex(y, 16), v.at("ghash"));
  // Chaining: the second block from the first one's result.
  unsigned char y1[16], y2[16];
  ZYN_GHASH(zyn(), h.data(), nullptr, in.data(), 16, y1);
  // The two calls cover bytes 0 to 31, so the result equals the published hash only if the
  // example's input is exactly two 16-byte blocks.
  ZYN_GHASH(zyn(), h.data(), y1, in.data() + 16, 16, y2);
  EXPECT_EQ(ToHex(y2, 16), v.at("ghash"));
}

TEST_P(Aead, CcmSp800_38c) {
  auto vectors = LoadVectors("ccm_sp800_38c.txt");
  ASSERT_EQ(vectors.size(), 3u);
  for (auto &v : vectors) {
    Bytes key = FromHex(v["key"]), nonce = FromHex(v["nonce"]), aad = FromHex(v["aad"]), pt = FromHex(v["pt"]);
    Bytes ct = FromHex(v["ct"]);
    size_t tag_len = std::stoul(v["tag_len"]);
    // The output holds the ciphertext followed directly by the tag, so it is tag_len bytes longer
    // than the text.
    Bytes out(pt.size() + tag_len);
    ASSERT_EQ(ZYN_AES_CCM_Encrypt(zyn(), key.data(), key.size(), nonce.data(), nonce.size(), aad.data(), aad.size(),
                                  pt.data(), pt.size(), out.data(), tag_len),
              1);
    EXPECT_EQ(ToHex(out), v["ct"]);
    Bytes back(pt.size());
    ASSERT_EQ(ZYN_AES_CCM_Decrypt(zyn(), key.data(), key.size(), nonce.data(), nonce.size(), aad.data(), aad.size(),
                                  ct.data(), ct.size(), back.data(), tag_len),
              1);
    EXPECT_EQ(ToHex(back), v["pt"]);
    // A changed tag, text or additional data fails and leaves no plaintext.
    for (size_t flip : {ct.size() - 1, size_t{0}}) {
      Bytes bad = ct;
      bad[flip] ^= 1;
      // Filled with 0xee so that zeros afterwards prove the buffer was wiped and not merely left
      // alone.
      Bytes wiped(pt.size(), 0xee);
      EXPECT_EQ(ZYN_AES_CCM_Decrypt(zyn(), key.data(), key.size(), nonce.data(), nonce.size(), aad.data(), aad.size(),
                                    bad.data(), bad.size(), wiped.data(), tag_len),
                0);
      EXPECT_EQ(wiped, Bytes(pt.size(), 0));
    }
    Bytes bad_aad = aad;
    bad_aad[0] ^= 1;
    EXPECT_EQ(ZYN_AES_CCM_Decrypt(zyn(), key.data(), key.size(), nonce.data(), nonce.size(), bad_aad.data(),
                                  bad_aad.size(), ct.data(), ct.size(), back.data(), tag_len),
              0);
  }
  // Bad sizes: nonce 6 bytes, odd tag length, input shorter than the tag.
  Bytes key(16, 1), nonce(13, 2), buf(64);
  // CCM takes nonces of 7 to 13 bytes, so 6 is just below the range.
  EXPECT_EQ(ZYN_AES_CCM_Encrypt(zyn(), key.data(), 16, nonce.data(), 6, nullptr, 0, buf.data(), 16, buf.data(), 8), 0);
  EXPECT_EQ(ZYN_AES_CCM_Encrypt(zyn(), key.data(), 16, nonce.data(), 13, nullptr, 0, buf.data(), 16, buf.data(), 7), 0);
  // Four bytes of input cannot even hold the 8-byte tag, and subtracting the one length from the
  // other would wrap around.
  EXPECT_EQ(ZYN_AES_CCM_Decrypt(zyn(), key.data(), 16, nonce.data(), 13, nullptr, 0, buf.data(), 4, buf.data(), 8), 0);
  EXPECT_EQ(ZYN_AES_CCM_Encrypt(zyn(), nullptr, 16, nonce.data(), 13, nullptr, 0, buf.data(), 16, buf.data(), 8), 0);
}

TEST_P(Aead, KeyWrapRfc3394AndRfc5649) {
  auto vectors = LoadVectors("keywrap.txt");
  ASSERT_EQ(vectors.size(), 6u);
  for (auto &v : vectors) {
    Bytes kek = FromHex(v["kek"]), key = FromHex(v["key"]), wrapped = FromHex(v["wrapped"]);
    // Four selects KW and eight the padded form. Bit 0 set means wrap, so the calls below pass 5
    // or 9 to wrap and 4 or 8 to unwrap.
    int mode = v["mode"] == "KW" ? 4 : 8;
    int bits = static_cast<int>(kek.size() * 8);
    // Wrapping adds 8 bytes, and the padded form first rounds the key up to a multiple of 8. A
    // 20-byte key becomes 24 + 8 = 32 bytes, within the 36 reserved.
    Bytes out(key.size() + 16);
    size_t out_len = 0;
    ASSERT_EQ(ZYN_SP800_38F_KW(zyn(), key.data(), key.size(), out.data(), &out_len, kek.data(), bits, mode | 1), 1);
    out.resize(out_len);
    EXPECT_EQ(ToHex(out), v["wrapped"]);
    Bytes back(wrapped.size());
    ASSERT_EQ(ZYN_SP800_38F_KW(zyn(), wrapped.data(), wrapped.size(), back.data(), &out_len, kek.data(), bits, mode),
              1);
    back.resize(out_len);
    EXPECT_EQ(ToHex(back), v["key"]);
    // A damaged wrapping fails its integrity check and writes nothing.
    Bytes bad = wrapped;
    bad[bad.size() / 2] ^= 1;
    Bytes wiped(bad.size(), 0xee);
    EXPECT_EQ(ZYN_SP800_38F_KW(zyn(), bad.data(), bad.size(), wiped.data(), &out_len, kek.data(), bits, mode), 0);
    EXPECT_EQ(out_len, 0u);
    // Unlike the CCM failure, which zeroes the output, this one must leave the buffer as it was.
    EXPECT_EQ(wiped, Bytes(bad.size(), 0xee));
  }
  // The token's keystore use: flag 5 wraps, 4 unwraps, under a 256-bit key.
  Bytes kek(32, 0x42), secret(32, 0x17), wrapped(40), back(40);
  size_t n = 0;
  ASSERT_EQ(ZYN_SP800_38F_KW(zyn(), secret.data(), 32, wrapped.data(), &n, kek.data(), 256, 5), 1);
  // The 32-byte secret grows by the 8-byte integrity block.
  ASSERT_EQ(n, 40u);
  ASSERT_EQ(ZYN_SP800_38F_KW(zyn(), wrapped.data(), 40, back.data(), &n, kek.data(), 256, 4), 1);
  EXPECT_EQ(Bytes(back.begin(), back.begin() + 32), secret);
  // Refused: KW of a length that is not a multiple of 8, unknown flags, key sizes.
  EXPECT_EQ(ZYN_SP800_38F_KW(zyn(), secret.data(), 20, wrapped.data(), &n, kek.data(), 256, 5), 0);
  // Flag 1 has the wrap bit but no mode, and 13 in the next call is 8 + 4 + 1, both modes at once.
  EXPECT_EQ(ZYN_SP800_38F_KW(zyn(), secret.data(), 32, wrapped.data(), &n, kek.data(), 256, 1), 0);
  EXPECT_EQ(ZYN_SP800_38F_KW(zyn(), secret.data(), 32, wrapped.data(), &n, kek.data(), 256, 13), 0);
  EXPECT_EQ(ZYN_SP800_38F_KW(zyn(), secret.data(), 32, wrapped.data(), &n, kek.data(), 100, 5), 0);
  EXPECT_EQ(ZYN_SP800_38F_KW(zyn(), secret.data(), 32, wrapped.data(), nullptr, kek.data(), 256, 5), 0);
  // Eight bytes would be the integrity block alone with no key data behind it.
  EXPECT_EQ(ZYN_SP800_38F_KW(zyn(), wrapped.data(), 8, back.data(), &n, kek.data(), 256, 4), 0);
}

INSTANTIATE_TEST_SUITE_P(Modules, Aead, testing::Values(Generation::kNew, Generation::kLegacy), GenerationName);

}  // namespace
