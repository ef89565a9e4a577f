// Generic keys through the facade: PKCS#8, RSA encryption and signatures in
// their old and current forms, envelopes, ECDSA, key agreement and key
// generation, on both module generations (where the entries exist).
#include <cstring>
#include <tuple>

#include "module_fixture.h"
#include "vectors.h"

namespace {

// Runs the same EVP-style calls against both module generations and judges them mostly by return
// value: 1 for success, 0, -1 or -2 for a refusal that depends on the entry, and -3 where the
// legacy module has no such entry. Stored keys come from pkcs8_keys.txt through Load, which
// decodes PKCS#8 into a key object that the test then uses and releases. Contexts are often reused
// for several operations in a row, so each operation has to begin with its own init call. Objects
// are released through the same facade context that made them, while the fixture still holds it.
constexpr int kRsaPaddingCtrl = 0x1001;  // EVP_PKEY_CTRL_RSA_PADDING
constexpr int kPssPadding = 6;           // RSA_PKCS1_PSS_PADDING
constexpr int kPkeyRsa = 6;
constexpr int kPkeyEc = 408;
constexpr int kPkeyX25519 = 1034;

class Pkeys : public BothModules {
 protected:
  // Selects the expected value where the generations differ, usually 1 on the new module against
  // -3 on the legacy one.
  bool IsNew() const { return GetParam() == Generation::kNew; }

  Bytes Pkcs8(const std::string &name) {
    for (auto &v : LoadVectors("pkcs8_keys.txt")) {
      if (v["name"] == name) return FromHex(v["pkcs8"]);
    }
    // An unknown name gives no bytes rather than a test failure here; it shows up later, when
    // Load's callers assert that their key is not null.
    return {};
  }

  // The key of the named PKCS#8 fixture; the test owns it.
  EVP_PKEY *Load(const std::string &name) {
    Bytes der = Pkcs8(name);
    // The d2i call advances the pointer it is given past the bytes it reads, so it works on this
    // separate variable and der keeps its own start.
    const unsigned char *p = der.data();
    PKCS8_PRIV_KEY_INFO *p8 = ZYN_d2i_PKCS8_PRIV_KEY_INFO(zyn(), nullptr, &p, static_cast<long>(der.size()));
    if (p8 == nullptr) return nullptr;
    EVP_PKEY *pkey = ZYN_EVP_PKCS82PKEY(zyn(), p8);
    // The key does not depend on the PKCS#8 structure it was built from, so the structure is
    // released on success and on a failed conversion alike.
    ZYN_PKCS8_PRIV_KEY_INFO_free(zyn(), p8);
    return pkey;
  }

  const EVP_MD *Sha256() { return ZYN_EVP_get_digestbyname(zyn(), "SHA256"); }
};

TEST_P(Pkeys, Pkcs8DecodesAndEncodesUnchanged) {
  // One key of each family, because each has its own private key encoding inside the common PKCS#8
  // wrapper.
  for (const char *name : {"ed25519", "rsa2048", "p256"}) {
    Bytes der = Pkcs8(name);
    EVP_PKEY *pkey = Load(name);
    ASSERT_NE(pkey, nullptr) << name;
    PKCS8_PRIV_KEY_INFO *p8 = ZYN_EVP_PKEY2PKCS8(zyn(), pkey);
    ASSERT_NE(p8, nullptr);
    // A null output asks for the encoded length alone; the second call then writes into a buffer
    // of exactly that size.
    int len = ZYN_i2d_PKCS8_PRIV_KEY_INFO(zyn(), p8, nullptr);
    ASSERT_EQ(len, static_cast<int>(der.size())) << name;
    Bytes out(static_cast<size_t>(len));
    // i2d moves q to the end of what it wrote, so the later comparison reads from out and not from
    // q.
    unsigned char *q = out.data();
    ASSERT_EQ(ZYN_i2d_PKCS8_PRIV_KEY_INFO(zyn(), p8, &q), len);
    EXPECT_EQ(ToHex(out), ToHex(der)) << name;
    ZYN_PKCS8_PRIV_KEY_INFO_free(zyn(), p8);
    ZYN_EVP_PKEY_free(zyn(), pkey);
  }
}

TEST_P(Pkeys, Pkcs8RejectsDamagedInput) {
  Bytes der = Pkcs8("ed25519");
  der[1] = 0x7f;  // length beyond the data
  // Byte 1 of the DER is the length of the outer SEQUENCE, and 0x7f in short form claims 127
  // content bytes. The decoder has to compare that claim with the size passed in.
  const unsigned char *p = der.data();
  EXPECT_EQ(ZYN_d2i_PKCS8_PRIV_KEY_INFO(zyn(), nullptr, &p, static_cast<long>(der.size())), nullptr);
  // Two different nulls are covered: a valid pointer to a null buffer, then no pointer at all,
  // each with a length of 10 that must not be believed.
  p = nullptr;
  EXPECT_EQ(ZYN_d2i_PKCS8_PRIV_KEY_INFO(zyn(), nullptr, &p, 10), nullptr);
  EXPECT_EQ(ZYN_d2i_PKCS8_PRIV_KEY_INFO(zyn(), nullptr, nullptr, 10), nullptr);
  EXPECT_EQ(ZYN_EVP_PKCS82PKEY(zyn(), nullptr), nullptr);
  EXPECT_EQ(ZYN_EVP_PKEY2PKCS8(zyn(), nullptr), nullptr);
  // This entry returns a length, so its failure value is -1 where the pointer-returning entries
  // above give null.
  EXPECT_EQ(ZYN_i2d_PKCS8_PRIV_KEY_INFO(zyn(), nullptr, nullptr), -1);
  // An empty key has no size and cannot be encoded.
  EVP_PKEY *empty = ZYN_EVP_PKEY_new(zyn());
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(ZYN_EVP_PKEY_size(zyn(), empty), 0);
  EXPECT_EQ(ZYN_EVP_PKEY2PKCS8(zyn(), empty), nullptr);
  ZYN_EVP_PKEY_free(zyn(), empty);
}

TEST_P(Pkeys, RsaEncryptionOldAndCurrentForms) {
  EVP_PKEY *rsa = Load("rsa2048");
  ASSERT_NE(rsa, nullptr);
  EXPECT_EQ(ZYN_EVP_PKEY_bits(zyn(), rsa), 2048);
  EXPECT_EQ(ZYN_EVP_PKEY_size(zyn(), rsa), 256);
  const unsigned char secret[24] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  // A 2048-bit modulus gives 2048 / 8 = 256 byte blocks. The ciphertext fills one exactly, and the
  // plaintext buffer is as large although 24 bytes come back.
  unsigned char ct[256], pt[256];
  // The old form returns the number of bytes written, not a 1 for success, so the results here are
  // 256 and then 24, with -1 for failure.
  ASSERT_EQ(ZYN_EVP_PKEY_encrypt(zyn(), ct, secret, sizeof(secret), rsa), 256);
  ASSERT_EQ(ZYN_EVP_PKEY_decrypt(zyn(), pt, ct, 256, rsa), static_cast<int>(sizeof(secret)));
  EXPECT_EQ(memcmp(pt, secret, sizeof(secret)), 0);
  // One changed ciphertext bit alters the whole decrypted block, so the PKCS #1 padding is
  // expected not to be found.
  ct[10] ^= 1;
  EXPECT_EQ(ZYN_EVP_PKEY_decrypt(zyn(), pt, ct, 256, rsa), -1);
  EXPECT_EQ(ZYN_EVP_PKEY_encrypt(zyn(), ct, secret, sizeof(secret), nullptr), -1);

  // The current form, OAEP chosen by name and PKCS #1 by control.
  EVP_PKEY_CTX *ctx = ZYN_EVP_PKEY_CTX_new(zyn(), rsa, nullptr);
  ASSERT_NE(ctx, nullptr);
  ASSERT_EQ(ZYN_EVP_PKEY_encrypt_init(zyn(), ctx), 1);
  // On the legacy module this is refused with -3 and the context keeps its default PKCS #1
  // padding. The same happens on the decrypt side below, so the two sides still match and the
  // round trip succeeds on both generations.
  ASSERT_EQ(ZYN_EVP_PKEY_CTX_ctrl_str(zyn(), ctx, "rsa_padding_mode", "oaep"), IsNew() ? 1 : -3);
  // The length goes in as the buffer's capacity and comes back as the bytes written.
  size_t ct_len = sizeof(ct);
  ASSERT_EQ(ZYN_EVP_PKEY_encrypt_new(zyn(), ctx, ct, &ct_len, secret, sizeof(secret)), 1);
  ASSERT_EQ(ZYN_EVP_PKEY_decrypt_init(zyn(), ctx), 1);
  // Padding belongs to the operation begun by the last init, so it has to be chosen again after
  // decrypt_init. Leaving this out would decrypt OAEP data as PKCS #1 on the new module.
  ASSERT_EQ(ZYN_EVP_PKEY_CTX_ctrl_str(zyn(), ctx, "rsa_padding_mode", "oaep"), IsNew() ? 1 : -3);
  size_t pt_len = sizeof(pt);
  ASSERT_EQ(ZYN_EVP_PKEY_decrypt_new(zyn(), ctx, pt, &pt_len, ct, ct_len), 1);
  EXPECT_EQ(pt_len, sizeof(secret));
  // The numeric control works on both generations, unlike the text form above. The -1 places no
  // limit on the kind of operation.
  EXPECT_EQ(ZYN_EVP_PKEY_CTX_ctrl(zyn(), ctx, kPkeyRsa, -1, kRsaPaddingCtrl, 1 /* PKCS #1 */, nullptr), 1);
  ZYN_EVP_PKEY_CTX_free(zyn(), ctx);
  // A null context gives -2, which sets it apart from the -1 of the old-form calls on a null key.
  EXPECT_EQ(ZYN_EVP_PKEY_encrypt_init(zyn(), nullptr), -2);
  EXPECT_EQ(ZYN_EVP_PKEY_CTX_ctrl(zyn(), nullptr, kPkeyRsa, -1, kRsaPaddingCtrl, 1, nullptr), -2);
  ZYN_EVP_PKEY_free(zyn(), rsa);
}

TEST_P(Pkeys, RsaSignaturesThroughEveryInterface) {
  EVP_PKEY *rsa = Load("rsa2048");
  ASSERT_NE(rsa, nullptr);
  const char *msg = "the message";
  // PKCS #1 v1.5 with a digest context: the token's path.
  EVP_MD_CTX *md = ZYN_EVP_MD_CTX_new(zyn());
  unsigned char sig[256];
  unsigned int sig_len = 0;
  ASSERT_EQ(ZYN_EVP_DigestInit(zyn(), md, Sha256()), 1);
  ASSERT_EQ(ZYN_EVP_DigestUpdate(zyn(), md, msg, strlen(msg)), 1);
  ASSERT_EQ(ZYN_EVP_SignFinal(zyn(), md, sig, &sig_len, rsa), 1);
  ASSERT_EQ(sig_len, 256u);
  // Each pass starts with DigestInit on the same context, which drops the bytes hashed before;
  // without it the message would be added to an earlier state.
  ASSERT_EQ(ZYN_EVP_DigestInit(zyn(), md, Sha256()), 1);
  ASSERT_EQ(ZYN_EVP_DigestUpdate(zyn(), md, msg, strlen(msg)), 1);
  EXPECT_EQ(ZYN_EVP_VerifyFinal(zyn(), md, sig, sig_len, rsa), 1);
  ASSERT_EQ(ZYN_EVP_DigestInit(zyn(), md, Sha256()), 1);
  ASSERT_EQ(ZYN_EVP_DigestUpdate(zyn(), md, "other", 5), 1);
  // A well-formed signature over different data gives 0, the plain mismatch result.
  EXPECT_EQ(ZYN_EVP_VerifyFinal(zyn(), md, sig, sig_len, rsa), 0);
  EXPECT_EQ(ZYN_EVP_SignFinal(zyn(), md, sig, &sig_len, nullptr), 0);

  // PSS through the digest-sign interface, set up by control as the token does.
  EVP_PKEY_CTX *pctx = nullptr;
  // pctx belongs to md: the init call hands it out so that padding can be set, and it is not freed
  // separately.
  ASSERT_EQ(ZYN_EVP_DigestSignInit(zyn(), md, &pctx, Sha256(), nullptr, rsa), 1);
  // The padding must be set between the init call and the final call, since the final call applies
  // it.
  ASSERT_EQ(ZYN_EVP_PKEY_CTX_ctrl(zyn(), pctx, kPkeyRsa, -1, kRsaPaddingCtrl, kPssPadding, nullptr), 1);
  size_t pss_len = sizeof(sig);
  ASSERT_EQ(ZYN_EVP_DigestUpdate(zyn(), md, msg, strlen(msg)), 1);
  ASSERT_EQ(ZYN_EVP_DigestSignFinal(zyn(), md, sig, &pss_len), 1);
  ASSERT_EQ(ZYN_EVP_DigestVerifyInit(zyn(), md, &pctx, Sha256(), nullptr, rsa), 1);
  ASSERT_EQ(ZYN_EVP_PKEY_CTX_ctrl(zyn(), pctx, kPkeyRsa, -1, kRsaPaddingCtrl, kPssPadding, nullptr), 1);
  ASSERT_EQ(ZYN_EVP_DigestUpdate(zyn(), md, msg, strlen(msg)), 1);
  EXPECT_EQ(ZYN_EVP_DigestVerifyFinal(zyn(), md, sig, pss_len), 1);
  // The fresh init returns the context to the default padding. The PSS choice made for the
  // previous verification does not carry over, so a signature that has just verified now gives 0.
  ASSERT_EQ(ZYN_EVP_DigestVerifyInit(zyn(), md, &pctx, Sha256(), nullptr, rsa), 1);
  ASSERT_EQ(ZYN_EVP_DigestUpdate(zyn(), md, msg, strlen(msg)), 1);
  EXPECT_EQ(ZYN_EVP_DigestVerifyFinal(zyn(), md, sig, pss_len), 0);  // PKCS #1 v1.5 expected here

  // Raw signing of a digest and recovery of it.
  unsigned char digest[32];
  // Any 32 bytes would do, because no digest is set on the context and the input is padded as it
  // stands, with no hash identifier added.
  memset(digest, 0xab, sizeof(digest));
  EVP_PKEY_CTX *ctx = ZYN_EVP_PKEY_CTX_new(zyn(), rsa, nullptr);
  ASSERT_EQ(ZYN_EVP_PKEY_sign_init(zyn(), ctx), 1);
  size_t raw_len = sizeof(sig);
  ASSERT_EQ(ZYN_EVP_PKEY_sign(zyn(), ctx, sig, &raw_len, digest, sizeof(digest)), 1);
  // Plain verification is a new-module entry.
  ASSERT_EQ(ZYN_EVP_PKEY_verify_init(zyn(), ctx), IsNew() ? 1 : -3);
  EXPECT_EQ(ZYN_EVP_PKEY_verify(zyn(), ctx, sig, raw_len, digest, sizeof(digest)), IsNew() ? 1 : -3);
  // A new init switches the same context from signing to recovery. This works on the legacy module
  // too, although the plain verification above was refused there.
  ASSERT_EQ(ZYN_EVP_PKEY_verify_recover_init(zyn(), ctx), 1);
  unsigned char recovered[256];
  size_t recovered_len = sizeof(recovered);
  ASSERT_EQ(ZYN_EVP_PKEY_verify_recover(zyn(), ctx, recovered, &recovered_len, sig, raw_len), 1);
  // Recovery strips the padding and gives back the 32 signed bytes, so recovered_len drops from
  // 256 to 32.
  EXPECT_EQ(ToHex(recovered, recovered_len), ToHex(digest, sizeof(digest)));
  EXPECT_EQ(ZYN_EVP_PKEY_sign(zyn(), ctx, sig, nullptr, digest, sizeof(digest)), -1);
  ZYN_EVP_PKEY_CTX_free(zyn(), ctx);

  // One-shot signing exists in the new module only.
  size_t once_len = sizeof(sig);
  // The init entry is present on both generations, so it must succeed even where the one-shot call
  // after it gives -3.
  ASSERT_EQ(ZYN_EVP_DigestSignInit(zyn(), md, nullptr, Sha256(), nullptr, rsa), 1);
  int signed_once =
      ZYN_EVP_DigestSign(zyn(), md, sig, &once_len, reinterpret_cast<const unsigned char *>(msg), strlen(msg));
  EXPECT_EQ(signed_once, IsNew() ? 1 : -3);
  if (IsNew()) {
    ASSERT_EQ(ZYN_EVP_DigestVerifyInit(zyn(), md, nullptr, Sha256(), nullptr, rsa), 1);
    EXPECT_EQ(ZYN_EVP_DigestVerify(zyn(), md, sig, once_len, reinterpret_cast<const unsigned char *>(msg), strlen(msg)),
              1);
  }
  ZYN_EVP_MD_CTX_free(zyn(), md);
  ZYN_EVP_PKEY_free(zyn(), rsa);
}

TEST_P(Pkeys, EnvelopeSealAndOpen) {
  EVP_PKEY *rsa = Load("rsa2048");
  ASSERT_NE(rsa, nullptr);
  const EVP_CIPHER *aes = ZYN_EVP_get_cipherbyname(zyn(), "AES-256-CBC");
  EVP_CIPHER_CTX *ctx = ZYN_EVP_CIPHER_CTX_new(zyn());
  unsigned char ek_buf[256];
  // SealInit takes an array of output buffers, one for each recipient, and each must hold a full
  // RSA block. With one 2048-bit key that is a single buffer of 256 bytes.
  unsigned char *ek[1] = {ek_buf};
  int ekl = 0;
  unsigned char iv[16];
  EVP_PKEY *keys[1] = {rsa};
  // This makes a random content key and IV, writes the IV to iv and the wrapped key to ek. In
  // OpenSSL a successful result is the number of recipients, which is 1 here.
  ASSERT_EQ(ZYN_EVP_SealInit(zyn(), ctx, aes, ek, &ekl, iv, keys, 1), 1);
  const char *msg = "sealed for the key holder";
  // The message has 25 bytes, so CBC padding brings it to 32: the update writes 16 and the final
  // call the other 16. On opening, the update releases 16 bytes and the final call the remaining
  // 9.
  unsigned char ct[64], pt[64];
  int len = 0, fin = 0;
  ASSERT_EQ(ZYN_EVP_EncryptUpdate(zyn(), ctx, ct, &len, reinterpret_cast<const unsigned char *>(msg),
                                  static_cast<int>(strlen(msg))),
            1);
  ASSERT_EQ(ZYN_EVP_SealFinal(zyn(), ctx, ct + len, &fin), 1);
  int ct_len = len + fin;
  // The same cipher context is turned round for decryption; the IV and the wrapped key from
  // SealInit are all that the private key holder needs.
  ASSERT_EQ(ZYN_EVP_OpenInit(zyn(), ctx, aes, ek_buf, ekl, iv, rsa), 1);
  ASSERT_EQ(ZYN_EVP_DecryptUpdate(zyn(), ctx, pt, &len, ct, ct_len), 1);
  ASSERT_EQ(ZYN_EVP_OpenFinal(zyn(), ctx, pt + len, &fin), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(pt), static_cast<size_t>(len + fin)), msg);
  // A damaged encrypted key does not open.
  ek_buf[5] ^= 1;
  EXPECT_EQ(ZYN_EVP_OpenInit(zyn(), ctx, aes, ek_buf, ekl, iv, rsa), 0);
  // The count still says 1 while the key list or the IV is null, so the arguments have to be
  // checked separately from the count.
  EXPECT_EQ(ZYN_EVP_SealInit(zyn(), ctx, aes, ek, &ekl, iv, nullptr, 1), 0);
  EXPECT_EQ(ZYN_EVP_SealInit(zyn(), ctx, aes, ek, &ekl, nullptr, keys, 1), 0);
  EXPECT_EQ(ZYN_EVP_OpenInit(zyn(), ctx, aes, nullptr, 0, iv, rsa), 0);
  ZYN_EVP_CIPHER_CTX_free(zyn(), ctx);
  ZYN_EVP_PKEY_free(zyn(), rsa);
}

TEST_P(Pkeys, EcdsaThroughTheDigestSignInterface) {
  EVP_PKEY *ec = Load("p256");
  ASSERT_NE(ec, nullptr);
  EXPECT_EQ(ZYN_EVP_PKEY_bits(zyn(), ec), 256);
  EVP_MD_CTX *md = ZYN_EVP_MD_CTX_new(zyn());
  // A DER-encoded P-256 signature takes at most 2 + 2 * (2 + 33) = 72 bytes, where 33 is a 32-byte
  // integer with a leading zero. The real size varies, so sig_len from the final call is what gets
  // verified.
  unsigned char sig[80];
  size_t sig_len = sizeof(sig);
  ASSERT_EQ(ZYN_EVP_DigestSignInit(zyn(), md, nullptr, Sha256(), nullptr, ec), 1);
  ASSERT_EQ(ZYN_EVP_DigestUpdate(zyn(), md, "abc", 3), 1);
  ASSERT_EQ(ZYN_EVP_DigestSignFinal(zyn(), md, sig, &sig_len), 1);
  ASSERT_EQ(ZYN_EVP_DigestVerifyInit(zyn(), md, nullptr, Sha256(), nullptr, ec), 1);
  ASSERT_EQ(ZYN_EVP_DigestUpdate(zyn(), md, "abc", 3), 1);
  EXPECT_EQ(ZYN_EVP_DigestVerifyFinal(zyn(), md, sig, sig_len), 1);
  // The same digest context with another key verifies against that key.
  EVP_PKEY *other = Load("p256b");
  ASSERT_EQ(ZYN_EVP_DigestVerifyInit(zyn(), md, nullptr, Sha256(), nullptr, other), 1);
  ASSERT_EQ(ZYN_EVP_DigestUpdate(zyn(), md, "abc", 3), 1);
  // The signature is intact but was made with the first key, so 0 proves that the second init
  // really replaced the key in md.
  EXPECT_EQ(ZYN_EVP_DigestVerifyFinal(zyn(), md, sig, sig_len), 0);
  EXPECT_EQ(ZYN_EVP_DigestSignInit(zyn(), md, nullptr, Sha256(), nullptr, nullptr), 0);
  // A plain digest on the context that verified starts from an empty state.
  unsigned char out[32];
  unsigned int out_len = 0;
  ASSERT_EQ(ZYN_EVP_DigestInit(zyn(), md, Sha256()), 1);
  ASSERT_EQ(ZYN_EVP_DigestUpdate(zyn(), md, "abc", 3), 1);
  ASSERT_EQ(ZYN_EVP_DigestFinal(zyn(), md, out, &out_len), 1);
  // The well-known SHA-256 digest of "abc". Anything left over from the verification would change
  // it.
  EXPECT_EQ(ToHex(out, out_len), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  ZYN_EVP_MD_CTX_free(zyn(), md);
  ZYN_EVP_PKEY_free(zyn(), other);
  ZYN_EVP_PKEY_free(zyn(), ec);
}

// The remaining entries are the new module's only.
class NewPkeys : public Pkeys {};

TEST_P(NewPkeys, X25519Rfc7748AgreementFromRawKeys) {
  Bytes alice = FromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  Bytes bob_pub = FromHex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  // Raw keys carry no type of their own, so the identifier says how to read the 32 bytes.
  EVP_PKEY *priv = ZYN_EVP_PKEY_new_raw_private_key(zyn(), kPkeyX25519, nullptr, alice.data(), alice.size());
  EVP_PKEY *peer = ZYN_EVP_PKEY_new_raw_public_key(zyn(), kPkeyX25519, nullptr, bob_pub.data(), bob_pub.size());
  // Both creation calls must give null on the legacy module, which also means there is nothing to
  // free before returning.
  if (!IsNew()) {
    EXPECT_EQ(priv, nullptr);
    EXPECT_EQ(peer, nullptr);
    return;
  }
  ASSERT_NE(priv, nullptr);
  ASSERT_NE(peer, nullptr);
  EVP_PKEY_CTX *ctx = ZYN_EVP_PKEY_CTX_new(zyn(), priv, nullptr);
  ASSERT_EQ(ZYN_EVP_PKEY_derive_init(zyn(), ctx), 1);
  ASSERT_EQ(ZYN_EVP_PKEY_derive_set_peer(zyn(), ctx, peer), 1);
  unsigned char secret[32];
  size_t len = sizeof(secret);
  // The capacity of 32 goes in through len and the secret's size comes back in it.
  ASSERT_EQ(ZYN_EVP_PKEY_derive(zyn(), ctx, secret, &len), 1);
  // The shared secret published in RFC 7748 for these two keys, which checks the agreement against
  // outside data and not just against itself.
  EXPECT_EQ(ToHex(secret, len), "4a5a2c0d4eaf78d3bb62920725a17ba97daac1fa1ee86fda5540968d09d91c47");
  EXPECT_EQ(ZYN_EVP_PKEY_derive(zyn(), ctx, secret, nullptr), -1);
  EXPECT_EQ(ZYN_EVP_PKEY_derive_set_peer(zyn(), ctx, nullptr), -1);
  ZYN_EVP_PKEY_CTX_free(zyn(), ctx);
  // Encoded public points: X25519 keys give their 32 raw bytes.
  unsigned char *point = nullptr;
  // The call allocates the buffer and passes it to the caller, which is why it is released with
  // ZYN_CRYPTO_free afterwards.
  EXPECT_EQ(ZYN_EVP_PKEY_get1_tls_encodedpoint(zyn(), peer, &point), 32u);
  ASSERT_NE(point, nullptr);
  EXPECT_EQ(ToHex(point, 32), ToHex(bob_pub));
  ZYN_CRYPTO_free(zyn(), point);
  // The private bytes serve merely as 32 arbitrary bytes for a public key; X25519 accepts any such
  // string, and the next call replaces the value.
  EVP_PKEY *blank = ZYN_EVP_PKEY_new_raw_public_key(zyn(), kPkeyX25519, nullptr, alice.data(), alice.size());
  EXPECT_EQ(ZYN_EVP_PKEY_set1_tls_encodedpoint(zyn(), blank, bob_pub.data(), bob_pub.size()), 1);
  EXPECT_EQ(ZYN_EVP_PKEY_set1_tls_encodedpoint(zyn(), blank, nullptr, 0), 0);
  // One byte short of the fixed size of 32, so no key is made.
  EXPECT_EQ(ZYN_EVP_PKEY_new_raw_public_key(zyn(), kPkeyX25519, nullptr, bob_pub.data(), 31), nullptr);
  ZYN_EVP_PKEY_free(zyn(), blank);
  ZYN_EVP_PKEY_free(zyn(), priv);
  ZYN_EVP_PKEY_free(zyn(), peer);
}

TEST_P(NewPkeys, KeyAndParameterGeneration) {
  if (!IsNew()) {
    EXPECT_EQ(ZYN_EVP_PKEY_CTX_new_id(zyn(), kPkeyEc, nullptr), nullptr);
    return;
  }
  // EC: parameters first, then a key from them; the two keys agree (ECDH).
  EVP_PKEY_CTX *pctx = ZYN_EVP_PKEY_CTX_new_id(zyn(), kPkeyEc, nullptr);
  ASSERT_NE(pctx, nullptr);
  ASSERT_EQ(ZYN_EVP_PKEY_paramgen_init(zyn(), pctx), 1);
  ASSERT_EQ(ZYN_EVP_PKEY_CTX_ctrl_str(zyn(), pctx, "ec_paramgen_curve", "P-256"), 1);
  EVP_PKEY *params = nullptr;
  ASSERT_EQ(ZYN_EVP_PKEY_paramgen(zyn(), pctx, &params), 1);
  // params holds the curve but no key pair. Creating the context from it is how the curve reaches
  // key generation.
  EVP_PKEY_CTX *kctx = ZYN_EVP_PKEY_CTX_new(zyn(), params, nullptr);
  ASSERT_EQ(ZYN_EVP_PKEY_keygen_init(zyn(), kctx), 1);
  EVP_PKEY *a = nullptr, *b = nullptr;
  ASSERT_EQ(ZYN_EVP_PKEY_keygen(zyn(), kctx, &a), 1);
  // One generation context can be used repeatedly; each call gives a separate key that the test
  // must free.
  ASSERT_EQ(ZYN_EVP_PKEY_keygen(zyn(), kctx, &b), 1);
  EXPECT_EQ(ZYN_EVP_PKEY_keygen(zyn(), kctx, nullptr), -1);
  EXPECT_EQ(ZYN_EVP_PKEY_paramgen(zyn(), pctx, nullptr), -1);
  Bytes s1(32), s2(32);
  // Runs the agreement from both ends: a with b's public half into s1, then b with a's into s2.
  // The tuples hold pointers to the vectors, so the results land outside the loop.
  for (auto [mine, theirs, out] : {std::tuple{a, b, &s1}, std::tuple{b, a, &s2}}) {
    EVP_PKEY_CTX *dctx = ZYN_EVP_PKEY_CTX_new(zyn(), mine, nullptr);
    // The ECDH result on P-256 is the x coordinate, 32 bytes.
    size_t len = 32;
    ASSERT_EQ(ZYN_EVP_PKEY_derive_init(zyn(), dctx), 1);
    ASSERT_EQ(ZYN_EVP_PKEY_derive_set_peer(zyn(), dctx, theirs), 1);
    ASSERT_EQ(ZYN_EVP_PKEY_derive(zyn(), dctx, out->data(), &len), 1);
    ZYN_EVP_PKEY_CTX_free(zyn(), dctx);
  }
  EXPECT_EQ(s1, s2);
  // Encoded EC points read back and set.
  unsigned char *point = nullptr;
  size_t point_len = ZYN_EVP_PKEY_get1_tls_encodedpoint(zyn(), a, &point);
  // An uncompressed point: one format byte and two 32-byte coordinates, 1 + 32 + 32 = 65.
  EXPECT_EQ(point_len, 65u);
  // This overwrites b's public half with a's point, after which b is no longer a matching pair. It
  // therefore has to come after the agreement.
  EXPECT_EQ(ZYN_EVP_PKEY_set1_tls_encodedpoint(zyn(), b, point, point_len), 1);
  ZYN_CRYPTO_free(zyn(), point);
  // The contexts hold their own references to the keys they were made from, so params may be
  // released before kctx.
  for (EVP_PKEY *k : {a, b, params}) ZYN_EVP_PKEY_free(zyn(), k);
  ZYN_EVP_PKEY_CTX_free(zyn(), kctx);
  ZYN_EVP_PKEY_CTX_free(zyn(), pctx);
  // X25519 generation by identifier; unknown identifiers give nothing.
  EVP_PKEY_CTX *xctx = ZYN_EVP_PKEY_CTX_new_id(zyn(), kPkeyX25519, nullptr);
  ASSERT_EQ(ZYN_EVP_PKEY_keygen_init(zyn(), xctx), 1);
  EVP_PKEY *x = nullptr;
  EXPECT_EQ(ZYN_EVP_PKEY_keygen(zyn(), xctx, &x), 1);
  ZYN_EVP_PKEY_free(zyn(), x);
  ZYN_EVP_PKEY_CTX_free(zyn(), xctx);
  EXPECT_EQ(ZYN_EVP_PKEY_CTX_new_id(zyn(), 99999, nullptr), nullptr);
  EXPECT_EQ(ZYN_EVP_PKEY_keygen_init(zyn(), nullptr), -2);
}

// The DH parameter-generation-type control crashes OpenSSL 3.0, so it is
// refused on DH and DHX contexts however it is named; the context stays usable.
// Null control texts are refused on every context.
TEST_P(NewPkeys, ControlsThatCrashOpenSslAreRefused) {
  // kPrimeLen has the same number as kRsaPaddingCtrl. Control numbers are reused between key
  // types, so a number means something only together with the key type.
  constexpr int kPkeyDh = 28, kPkeyDhx = 920, kParamgenType = 0x1005, kPrimeLen = 0x1001;
  // This runs on the legacy module as well and still expects -2, not the -3 of an absent entry, so
  // the argument check comes first.
  EXPECT_EQ(ZYN_EVP_PKEY_CTX_ctrl_str(zyn(), nullptr, nullptr, "1"), -2);
  if (!IsNew()) return;
  // Its address stands for a non-null pointer that is not a string, to show that the refusal does
  // not depend on p2 being null.
  int not_text = 0;
  for (int type : {kPkeyDh, kPkeyDhx}) {
    SCOPED_TRACE(type);
    EVP_PKEY_CTX *ctx = ZYN_EVP_PKEY_CTX_new_id(zyn(), type, nullptr);
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(ZYN_EVP_PKEY_paramgen_init(zyn(), ctx), 1);
    // Four combinations: the key type named exactly or left open with -1, each with a null and a
    // non-null p2. A filter that looked just at the named type would let the -1 cases through.
    for (auto [keytype, p2] :
         {std::tuple{type, static_cast<void *>(nullptr)}, std::tuple{-1, static_cast<void *>(nullptr)},
          std::tuple{type, static_cast<void *>(&not_text)}, std::tuple{-1, static_cast<void *>(&not_text)}}) {
      EXPECT_EQ(ZYN_EVP_PKEY_CTX_ctrl(zyn(), ctx, keytype, -1, kParamgenType, 1, p2), -2) << keytype;
    }
    // A legitimate control on the same context must still work after four refusals.
    EXPECT_EQ(ZYN_EVP_PKEY_CTX_ctrl(zyn(), ctx, type, -1, kPrimeLen, 2048, nullptr), 1);
    EXPECT_EQ(ZYN_EVP_PKEY_CTX_ctrl_str(zyn(), ctx, "dh_paramgen_type", nullptr), -2);
    EXPECT_EQ(ZYN_EVP_PKEY_CTX_ctrl_str(zyn(), ctx, nullptr, "1"), -2);
    // The text form is not shut off as a whole: another parameter name gets through on DH, while
    // DHX does not support it and gives -2.
    EXPECT_EQ(ZYN_EVP_PKEY_CTX_ctrl_str(zyn(), ctx, "dh_paramgen_generator", "2"), type == kPkeyDh ? 1 : -2);
    ZYN_EVP_PKEY_CTX_free(zyn(), ctx);
  }
}

INSTANTIATE_TEST_SUITE_P(Modules, Pkeys, testing::Values(Generation::kNew, Generation::kLegacy), GenerationName);
// NewPkeys runs on the legacy module too, where its tests check the refusals and return early. A
// derived fixture does not inherit the instantiation of Pkeys, so it needs its own.
INSTANTIATE_TEST_SUITE_P(Modules, NewPkeys, testing::Values(Generation::kNew, Generation::kLegacy), GenerationName);

}  // namespace
