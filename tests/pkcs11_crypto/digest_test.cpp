// Digests through the token: published answers, the length protocol and the
// combined digest-and-cipher calls.
#include "crypto_fixture.h"

namespace {

// Checks the token's digest functions against published values and against OpenSSL. The first test
// feeds vectors from a file through the one-shot and the multi-part calls, the second follows the
// state of a digest operation through length queries, short buffers and refused mechanisms, and
// the third runs a digest and an AES operation together in one session. The tests use the session
// h_ from the base fixture, and a C_DigestInit has to come before each digest they compute.
class DigestTest : public CryptoTest {};

// Looks the name up by exact match. CKM_VENDOR_DEFINED stands for no match, and the vector test
// skips such entries.
CK_MECHANISM_TYPE DigestMechanism(const std::string &name) {
  const std::pair<const char *, CK_MECHANISM_TYPE> names[] = {
      {"MD5", CKM_MD5},           {"SHA1", CKM_SHA_1},        {"RIPEMD160", CKM_RIPEMD160}, {"SHA224", CKM_SHA224},
      {"SHA256", CKM_SHA256},     {"SHA384", CKM_SHA384},     {"SHA512", CKM_SHA512},       {"SHA3-224", CKM_SHA3_224},
      {"SHA3-256", CKM_SHA3_256}, {"SHA3-384", CKM_SHA3_384}, {"SHA3-512", CKM_SHA3_512}};
  for (const auto &n : names) {
    if (name == n.first) return n.second;
  }
  return CKM_VENDOR_DEFINED;
}

TEST_F(DigestTest, PublishedAnswersOneShotAndInParts) {
  for (const Vector &v : LoadVectors("digests.txt")) {
    CK_MECHANISM mech = {DigestMechanism(v.at("digest")), nullptr, 0};
    if (mech.mechanism == CKM_VENDOR_DEFINED) continue;
    SCOPED_TRACE(v.at("digest") + " of " + v.at("msg") + " x" + v.at("repeat"));
    Bytes part = Hex(v.at("msg")), msg;
    // The message is the decoded part joined repeat times, so a long input needs only a short line
    // in the vector file.
    for (int i = 0; i < std::stoi(v.at("repeat")); i++) msg.insert(msg.end(), part.begin(), part.end());
    CK(f_->C_DigestInit(h_, &mech));
    // 64 bytes hold the largest digests in the table, those of SHA512 and SHA3-512.
    Bytes out(64);
    CK_ULONG len = out.size();
    CK(f_->C_Digest(h_, msg.data(), msg.size(), out.data(), &len));
    EXPECT_EQ(ToHex(Bytes(out.begin(), out.begin() + len)), v.at("md"));
    CK(f_->C_DigestInit(h_, &mech));
    // 1000 is no multiple of a 64-byte block (15 blocks and 40 bytes), so a partial block must
    // carry over between updates. An empty message gets no update at all.
    for (size_t at = 0; at < msg.size(); at += 1000) {
      CK(f_->C_DigestUpdate(h_, msg.data() + at, std::min<size_t>(1000, msg.size() - at)));
    }
    // C_Digest has overwritten len with the digest size, so the capacity is set again.
    len = out.size();
    CK(f_->C_DigestFinal(h_, out.data(), &len));
    EXPECT_EQ(ToHex(Bytes(out.begin(), out.begin() + len)), v.at("md"));
  }
}

TEST_F(DigestTest, LengthProtocolAndEndOfOperation) {
  CK_MECHANISM sha256 = {CKM_SHA256, nullptr, 0}, sha1 = {CKM_SHA_1, nullptr, 0};
  Bytes data = Text("abc"), out(64, 0xee);
  CK(f_->C_DigestInit(h_, &sha256));
  CK_ULONG len = 0;
  CK(f_->C_Digest(h_, data.data(), data.size(), nullptr, &len));
  EXPECT_EQ(len, 32u);
  // 20 bytes cannot hold a 32-byte SHA-256 digest. The refusal must write nothing and keep the
  // operation alive, because the next call finishes it without a new init.
  len = 20;
  EXPECT_EQ(f_->C_Digest(h_, data.data(), data.size(), out.data(), &len), static_cast<CK_RV>(CKR_BUFFER_TOO_SMALL));
  EXPECT_EQ(out[0], 0xee);
  len = 32;
  CK(f_->C_Digest(h_, data.data(), data.size(), out.data(), &len));
  EXPECT_EQ(ToHex(Bytes(out.begin(), out.begin() + 32)),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(out[32], 0xee);
  // The successful C_Digest ended the operation, so a repeat finds none.
  EXPECT_EQ(f_->C_Digest(h_, data.data(), data.size(), out.data(), &len),
            static_cast<CK_RV>(CKR_OPERATION_NOT_INITIALIZED));
  CK(f_->C_DigestInit(h_, &sha1));
  // SHA-1 needs 20 bytes. Unlike C_Digest above, C_DigestFinal is expected to end the operation
  // even when the buffer is too short, so the following update is refused.
  len = 10;
  EXPECT_EQ(f_->C_DigestFinal(h_, out.data(), &len), static_cast<CK_RV>(CKR_BUFFER_TOO_SMALL));
  EXPECT_EQ(f_->C_DigestUpdate(h_, data.data(), 3), static_cast<CK_RV>(CKR_OPERATION_NOT_INITIALIZED));
  CK_MECHANISM hmac = {CKM_SHA256_HMAC, nullptr, 0}, md5 = {CKM_MD5, nullptr, 0};
  // HMAC is a signing mechanism, so it cannot start a digest.
  EXPECT_EQ(f_->C_DigestInit(h_, &hmac), static_cast<CK_RV>(CKR_MECHANISM_INVALID));
  f_->C_CloseAllSessions(0);
  StartSession(1);
  // Mechanisms depend on the slot: the token on slot 1 is expected to refuse MD5.
  EXPECT_EQ(f_->C_DigestInit(h_, &md5), static_cast<CK_RV>(CKR_MECHANISM_INVALID));
}

TEST_F(DigestTest, DigestBesideACipher) {
  Bytes key_value(16, 0x33), iv(16, 0x01), data(48, 0x5c);
  CK_OBJECT_HANDLE key = SecretKey(CKK_AES, key_value);
  CK_MECHANISM sha = {CKM_SHA256, nullptr, 0}, cbc = {CKM_AES_CBC, iv.data(), 16};
  CK(f_->C_DigestInit(h_, &sha));
  CK(f_->C_EncryptInit(h_, &cbc, key));
  Bytes sealed(48);
  CK_ULONG len = 0;
  // A length query digests nothing.
  CK(f_->C_DigestEncryptUpdate(h_, data.data(), 16, nullptr, &len));
  for (size_t at = 0; at < 48; at += 16) {
    // len is capacity on entry and output size on return, so it is reset for each block.
    len = 16;
    CK(f_->C_DigestEncryptUpdate(h_, data.data() + at, 16, sealed.data() + at, &len));
    EXPECT_EQ(len, 16u);
  }
  Bytes md(32);
  // The assignment yields len itself, so its address can be passed with the capacity already set.
  CK(f_->C_DigestFinal(h_, md.data(), &(len = 32)));
  Bytes expected(32);
  unsigned int n = 0;
  // The expected value covers the plaintext, so it shows that the combined call hashes its input
  // and not the ciphertext.
  EVP_Digest(data.data(), data.size(), expected.data(), &n, EVP_sha256(), nullptr);
  EXPECT_EQ(md, expected);
  // The other way: decrypt and digest what came out.
  CK(f_->C_DigestInit(h_, &sha));
  CK(f_->C_DecryptInit(h_, &cbc, key));
  Bytes plain(48);
  for (size_t at = 0; at < 48; at += 16) {
    len = 32;
    CK(f_->C_DecryptDigestUpdate(h_, sealed.data() + at, 16, plain.data() + at, &len));
  }
  CK(f_->C_DigestFinal(h_, md.data(), &(len = 32)));
  EXPECT_EQ(plain, data);
  EXPECT_EQ(md, expected);
}

}  // namespace
