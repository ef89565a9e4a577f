// Every operation flag of both slots' mechanism tables starts its operation
// with a fitting key: the tables advertise only what the token serves.
#include "crypto_fixture.h"

namespace {

// The enumerator value is also the index into secret_, so the order is free but no value may reach
// 16, the size of that array. Values now run from 0 to 11; kRsa, kDsa and kEc have no entry there
// because KeyFor takes them from pairs_.
enum class KeyKind { kAes, kCamellia, kDes, kDes3, kRc2, kRc4, kCast, kBlowfish, kSecret, kRsa, kDsa, kEc };
// Names the shape of the mechanism parameter, not its contents; Walk holds one prepared value for
// each shape and points the mechanism at it.
enum class ParamKind { kNone, kIv8, kIv16, kRc2, kRc2Cbc, kGcm, kMacLength };

struct Fit {
  KeyKind key;
  ParamKind param;
};

// Picks the key and parameter for a mechanism in three steps: the switch by exact type, then a
// numeric range for RSA, then the keyed hashes as the fallback. Mechanisms with none of the five
// operation flags, such as key generation, also get a Fit, but Walk never uses it. A plain digest
// lands in the fallback too, which does no harm since C_DigestInit takes no key.
Fit FitFor(CK_MECHANISM_TYPE type) {
  switch (type) {
    case CKM_AES_ECB:
    case CKM_AES_MAC: return {KeyKind::kAes, ParamKind::kNone};
    case CKM_AES_MAC_GENERAL: return {KeyKind::kAes, ParamKind::kMacLength};
    case CKM_AES_CBC:
    case CKM_AES_CBC_PAD:
    case CKM_AES_OFB:
    case CKM_AES_CFB8:
    case CKM_AES_CFB128: return {KeyKind::kAes, ParamKind::kIv16};
    case CKM_AES_GCM: return {KeyKind::kAes, ParamKind::kGcm};
    case CKM_CAMELLIA_ECB:
    case CKM_CAMELLIA_MAC: return {KeyKind::kCamellia, ParamKind::kNone};
    case CKM_CAMELLIA_MAC_GENERAL: return {KeyKind::kCamellia, ParamKind::kMacLength};
    case CKM_CAMELLIA_CBC:
    case CKM_CAMELLIA_CBC_PAD: return {KeyKind::kCamellia, ParamKind::kIv16};
    case CKM_DES_ECB:
    case CKM_DES_MAC: return {KeyKind::kDes, ParamKind::kNone};
    case CKM_DES_MAC_GENERAL: return {KeyKind::kDes, ParamKind::kMacLength};
    case CKM_DES_CBC:
    case CKM_DES_CBC_PAD:
    case CKM_DES_OFB8:
    case CKM_DES_CFB8: return {KeyKind::kDes, ParamKind::kIv8};
    case CKM_DES3_ECB:
    case CKM_DES3_MAC: return {KeyKind::kDes3, ParamKind::kNone};
    case CKM_DES3_MAC_GENERAL: return {KeyKind::kDes3, ParamKind::kMacLength};
    case CKM_DES3_CBC:
    case CKM_DES3_CBC_PAD: return {KeyKind::kDes3, ParamKind::kIv8};
    case CKM_RC2_ECB: return {KeyKind::kRc2, ParamKind::kRc2};
    case CKM_RC2_CBC:
    case CKM_RC2_CBC_PAD: return {KeyKind::kRc2, ParamKind::kRc2Cbc};
    case CKM_RC4: return {KeyKind::kRc4, ParamKind::kNone};
    case CKM_CAST_ECB: return {KeyKind::kCast, ParamKind::kNone};
    case CKM_CAST_CBC:
    case CKM_CAST_CBC_PAD: return {KeyKind::kCast, ParamKind::kIv8};
    case CKM_BLOWFISH_CBC: return {KeyKind::kBlowfish, ParamKind::kIv8};
    case CKM_DSA:
    case CKM_DSA_SHA1: return {KeyKind::kDsa, ParamKind::kNone};
    case CKM_ECDSA:
    case CKM_ECDSA_SHA1: return {KeyKind::kEc, ParamKind::kNone};
    default: break;
  }
  // The RSA mechanisms lie below 0x100, for example CKM_SHA256_RSA_PKCS at 0x40, while the block
  // and stream ciphers start above it. A new non-RSA mechanism in that range needs its own case in
  // the switch, or it is tried with an RSA key.
  if (type < 0x100 && type != CKM_DSA && type != CKM_DSA_SHA1) return {KeyKind::kRsa, ParamKind::kNone};
  // The HMACs: their _GENERAL forms are one above the plain ones (SHA-3: likewise).
  const bool general =
      type == CKM_MD2_HMAC_GENERAL || type == CKM_MD5_HMAC_GENERAL || type == CKM_SHA_1_HMAC_GENERAL ||
      type == CKM_RIPEMD160_HMAC_GENERAL || type == CKM_SHA224_HMAC_GENERAL || type == CKM_SHA256_HMAC_GENERAL ||
      type == CKM_SHA384_HMAC_GENERAL || type == CKM_SHA512_HMAC_GENERAL || type == CKM_SHA3_224_HMAC_GENERAL ||
      type == CKM_SHA3_256_HMAC_GENERAL || type == CKM_SHA3_384_HMAC_GENERAL || type == CKM_SHA3_512_HMAC_GENERAL;
  return {KeyKind::kSecret, general ? ParamKind::kMacLength : ParamKind::kNone};
}

// The library has no MD2: its HMACs fail where the digest is looked up.
bool NeedsMissingMd2(CK_MECHANISM_TYPE type) { return type == CKM_MD2_HMAC || type == CKM_MD2_HMAC_GENERAL; }

class MechanismWalkTest : public CryptoTest {
 protected:
  // Runs once per slot. The OpenSSL keys are generated on the first run and kept in rsa_, dsa_ and
  // ec_, so the second run only imports them again; the object handles are replaced each time
  // because they belong to the slot being walked.
  void MakeKeys() {
    const std::pair<KeyKind, std::pair<CK_KEY_TYPE, size_t>> secrets[] = {{KeyKind::kAes, {CKK_AES, 16}},
                                                                          {KeyKind::kCamellia, {CKK_CAMELLIA, 16}},
                                                                          {KeyKind::kDes, {CKK_DES, 8}},
                                                                          {KeyKind::kDes3, {CKK_DES3, 24}},
                                                                          {KeyKind::kRc2, {CKK_RC2, 16}},
                                                                          {KeyKind::kRc4, {CKK_RC4, 16}},
                                                                          {KeyKind::kCast, {CKK_CAST, 16}},
                                                                          {KeyKind::kBlowfish, {CKK_BLOWFISH, 16}},
                                                                          {KeyKind::kSecret, {CKK_GENERIC_SECRET, 32}}};
    for (const auto &s : secrets)
      secret_[static_cast<int>(s.first)] = SecretKey(s.second.first, Bytes(s.second.second, 0x3c));
    pairs_[0] = ImportPair(rsa_ != nullptr ? rsa_ : (rsa_ = Generate("RSA", nullptr, nullptr, 1024)));
    pairs_[1] = ImportPair(dsa_ != nullptr ? dsa_ : (dsa_ = GenerateDsa(1024)));
    pairs_[2] = ImportPair(ec_ != nullptr ? ec_ : (ec_ = Generate("EC", OSSL_PKEY_PARAM_GROUP_NAME, "P-256")));
  }

  // private_side matters only for the three key pairs. A secret key has one handle that serves
  // both directions.
  CK_OBJECT_HANDLE KeyFor(KeyKind kind, bool private_side) {
    if (kind == KeyKind::kRsa) return private_side ? pairs_[0].priv : pairs_[0].pub;
    if (kind == KeyKind::kDsa) return private_side ? pairs_[1].priv : pairs_[1].pub;
    if (kind == KeyKind::kEc) return private_side ? pairs_[2].priv : pairs_[2].pub;
    return secret_[static_cast<int>(kind)];
  }

  // Reads the slot's mechanism list and starts each advertised operation in session h_. The caller
  // must have h_ open on the same slot, because the Init calls go by the session and not by the
  // slot argument.
  void Walk(CK_SLOT_ID slot) {
    MakeKeys();
    CK_ULONG count = 0;
    // The first call passes no buffer and only learns the count; the second passes that count as
    // the capacity of types.
    CK(f_->C_GetMechanismList(slot, nullptr, &count));
    std::vector<CK_MECHANISM_TYPE> types(count);
    CK(f_->C_GetMechanismList(slot, types.data(), &count));
    Bytes iv(16, 0x01);
    // The effective key length of 128 bits matches the 16-byte RC2 key from MakeKeys. The ECB form
    // takes only that number, so it points at this field instead of a struct of its own.
    CK_RC2_CBC_PARAMS rc2 = {128, {1, 2, 3, 4, 5, 6, 7, 8}};
    CK_GCM_PARAMS gcm = {iv.data(), 12, nullptr, 0, 128};
    // Eight bytes is the DES block size, so this one length suits the DES MACs as well as the
    // longer AES and HMAC results.
    CK_MAC_GENERAL_PARAMS mac_len = 8;
    int started = 0;
    for (CK_MECHANISM_TYPE type : types) {
      CK_MECHANISM_INFO info;
      CK(f_->C_GetMechanismInfo(slot, type, &info));
      const Fit fit = FitFor(type);
      CK_MECHANISM mech = {type, nullptr, 0};
      switch (fit.param) {
        case ParamKind::kIv8: mech = {type, iv.data(), 8}; break;
        case ParamKind::kIv16: mech = {type, iv.data(), 16}; break;
        case ParamKind::kRc2: mech = {type, &rc2.ulEffectiveBits, sizeof(CK_ULONG)}; break;
        case ParamKind::kRc2Cbc: mech = {type, &rc2, sizeof(rc2)}; break;
        case ParamKind::kGcm: mech = {type, &gcm, sizeof(gcm)}; break;
        case ParamKind::kMacLength: mech = {type, &mac_len, sizeof(mac_len)}; break;
        case ParamKind::kNone: break;
      }
      const struct {
        CK_FLAGS flag;
        const char *name;
        // Decrypting and signing need the private half of a pair, encrypting and verifying the
        // public half.
        bool private_side;
      } operations[] = {{CKF_ENCRYPT, "encrypt", false},
                        {CKF_DECRYPT, "decrypt", true},
                        {CKF_DIGEST, "digest", false},
                        {CKF_SIGN, "sign", true},
                        {CKF_VERIFY, "verify", false}};
      for (const auto &op : operations) {
        if ((info.flags & op.flag) == 0) continue;
        SCOPED_TRACE(testing::Message() << "slot " << slot << " mechanism 0x" << std::hex << type << " " << op.name);
        CK_OBJECT_HANDLE key = KeyFor(fit.key, op.private_side);
        // No data follows, so each operation is left open, and the next Init of the same kind must
        // still succeed on this session.
        CK_RV rv = op.flag == CKF_ENCRYPT   ? f_->C_EncryptInit(h_, &mech, key)
                   : op.flag == CKF_DECRYPT ? f_->C_DecryptInit(h_, &mech, key)
                   : op.flag == CKF_DIGEST  ? f_->C_DigestInit(h_, &mech)
                   : op.flag == CKF_SIGN    ? f_->C_SignInit(h_, &mech, key)
                                            : f_->C_VerifyInit(h_, &mech, key);
        EXPECT_EQ(rv, NeedsMissingMd2(type) ? CKR_FUNCTION_FAILED : CKR_OK);
        started++;
      }
    }
    // Without this an empty mechanism list, or one with no operation flags, would pass with
    // nothing tried.
    EXPECT_GT(started, 0);
  }

  CK_OBJECT_HANDLE secret_[16] = {};
  KeyPair pairs_[3];
  EVP_PKEY *rsa_ = nullptr, *dsa_ = nullptr, *ec_ = nullptr;
};

TEST_F(MechanismWalkTest, EveryOperationFlagStartsItsOperation) {
  // Closing the sessions of slot 0 ends the operations Walk left open there. The session on slot 1
  // must exist before the second walk, which imports its keys afresh.
  Walk(0);
  f_->C_CloseAllSessions(0);
  StartSession(1);
  Walk(1);
}

}  // namespace
