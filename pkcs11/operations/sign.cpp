/*
 * Signs and verifies with HMACs, block cipher MACs, RSA, DSA and ECDSA on the operation state of a
 * session. An init call checks the key, finds the mechanism's row in a static table and lets the
 * row's family fill the operation with contexts, key and output length. Data then arrives in parts
 * closed by a final call, or in one single call; each of these finds the row again from the stored
 * mechanism and checks the direction. The callers must hold an OperationScope throughout, and a
 * finished signature or verification ends the operation, while a length query leaves it active.
 */
#include "operations/sign.h"

#include <cstring>

#include "operations/digest.h"
#include "operations/key_convert.h"
#include "operations/signature_format.h"

namespace {

// The family decides which fields of the operation are filled and which calls are accepted.
// kRawRsa, kDsa and kEcdsa take the caller's bytes as they are and finish only in the one-shot
// call; kDsaSha1 and kEcdsaSha1 hash first and finish only in the final call; the others finish in
// either.
enum class SignFamily : uint8_t { kHmac, kMac, kRawRsa, kRsaPkcs, kRsaPss, kDsa, kDsaSha1, kEcdsa, kEcdsaSha1 };

// Where a MAC finds its block cipher.
enum class MacCipher : uint8_t {
  kNotMac,
  kEntryName,    // the table entry's name ("DES-CBC", "DES-EDE3-CBC")
  kByKeyLength,  // the row's pattern with the key length in bits
  kNone,         // no cipher is known for it: CKR_FUNCTION_FAILED
  kRefused,      // CKR_MECHANISM_PARAM_INVALID
};

struct SignRow {
  CK_MECHANISM_TYPE type;
  SignFamily family;
  const char *name;  // RSA families: digest name; kByKeyLength MACs: cipher pattern
  bool general;      // the length comes from CK_MAC_GENERAL_PARAMS
  MacCipher mac;
};

// No digest name is kept here, because HmacInit takes it from the slot's mechanism entry.
constexpr SignRow Hmac(CK_MECHANISM_TYPE type, bool general) {
  return {type, SignFamily::kHmac, nullptr, general, MacCipher::kNotMac};
}
constexpr SignRow Mac(CK_MECHANISM_TYPE type, bool general, MacCipher mac, const char *pattern = nullptr) {
  return {type, SignFamily::kMac, pattern, general, mac};
}
constexpr SignRow Asym(CK_MECHANISM_TYPE type, SignFamily family, const char *digest = nullptr) {
  return {type, family, digest, false, MacCipher::kNotMac};
}

// A mechanism works only when it is both in the slot's table, which LookupMechanism searches
// first, and here. Rows marked kNone or kRefused still matter: they give the MAC error of their
// kind instead of CKR_MECHANISM_INVALID.
constexpr SignRow kSignRows[] = {
    Hmac(CKM_MD2_HMAC, false),
    Hmac(CKM_MD2_HMAC_GENERAL, true),
    Hmac(CKM_MD5_HMAC, false),
    Hmac(CKM_MD5_HMAC_GENERAL, true),
    Hmac(CKM_SHA_1_HMAC, false),
    Hmac(CKM_SHA_1_HMAC_GENERAL, true),
    Hmac(CKM_RIPEMD160_HMAC, false),
    Hmac(CKM_RIPEMD160_HMAC_GENERAL, true),
    Hmac(CKM_SHA224_HMAC, false),
    Hmac(CKM_SHA224_HMAC_GENERAL, true),
    Hmac(CKM_SHA256_HMAC, false),
    Hmac(CKM_SHA256_HMAC_GENERAL, true),
    Hmac(CKM_SHA384_HMAC, false),
    Hmac(CKM_SHA384_HMAC_GENERAL, true),
    Hmac(CKM_SHA512_HMAC, false),
    Hmac(CKM_SHA512_HMAC_GENERAL, true),
    Hmac(CKM_SHA3_224_HMAC, false),
    Hmac(CKM_SHA3_224_HMAC_GENERAL, true),
    Hmac(CKM_SHA3_256_HMAC, false),
    Hmac(CKM_SHA3_256_HMAC_GENERAL, true),
    Hmac(CKM_SHA3_384_HMAC, false),
    Hmac(CKM_SHA3_384_HMAC_GENERAL, true),
    Hmac(CKM_SHA3_512_HMAC, false),
    Hmac(CKM_SHA3_512_HMAC_GENERAL, true),
    Mac(CKM_DES_MAC, false, MacCipher::kEntryName),
    Mac(CKM_DES_MAC_GENERAL, true, MacCipher::kEntryName),
    Mac(CKM_DES3_MAC, false, MacCipher::kEntryName),
    Mac(CKM_DES3_MAC_GENERAL, true, MacCipher::kEntryName),
    Mac(CKM_CAST_MAC, false, MacCipher::kNone),
    Mac(CKM_CAST_MAC_GENERAL, true, MacCipher::kNone),
    Mac(CKM_CAMELLIA_MAC, false, MacCipher::kByKeyLength, "CAMELLIA-%u-CBC"),
    Mac(CKM_CAMELLIA_MAC_GENERAL, true, MacCipher::kByKeyLength, "CAMELLIA-%u-CBC"),
    Mac(CKM_AES_MAC, false, MacCipher::kByKeyLength, "AES-%u-CBC"),
    Mac(CKM_AES_MAC_GENERAL, true, MacCipher::kByKeyLength, "AES-%u-CBC"),
    Mac(CKM_RC2_MAC, false, MacCipher::kRefused),
    Mac(CKM_RC2_MAC_GENERAL, true, MacCipher::kRefused),
    Asym(CKM_RSA_PKCS, SignFamily::kRawRsa),
    Asym(CKM_RSA_X_509, SignFamily::kRawRsa),
    Asym(CKM_MD2_RSA_PKCS, SignFamily::kRsaPkcs, "MD2"),
    Asym(CKM_MD5_RSA_PKCS, SignFamily::kRsaPkcs, "MD5"),
    Asym(CKM_SHA1_RSA_PKCS, SignFamily::kRsaPkcs, "SHA1"),
    Asym(CKM_RIPEMD160_RSA_PKCS, SignFamily::kRsaPkcs, "RIPEMD160"),
    Asym(CKM_SHA224_RSA_PKCS, SignFamily::kRsaPkcs, "SHA224"),
    Asym(CKM_SHA256_RSA_PKCS, SignFamily::kRsaPkcs, "SHA256"),
    Asym(CKM_SHA384_RSA_PKCS, SignFamily::kRsaPkcs, "SHA384"),
    Asym(CKM_SHA512_RSA_PKCS, SignFamily::kRsaPkcs, "SHA512"),
    Asym(CKM_SHA3_224_RSA_PKCS, SignFamily::kRsaPkcs, "SHA3-224"),
    Asym(CKM_SHA3_256_RSA_PKCS, SignFamily::kRsaPkcs, "SHA3-256"),
    Asym(CKM_SHA3_384_RSA_PKCS, SignFamily::kRsaPkcs, "SHA3-384"),
    Asym(CKM_SHA3_512_RSA_PKCS, SignFamily::kRsaPkcs, "SHA3-512"),
    Asym(CKM_SHA1_RSA_PKCS_PSS, SignFamily::kRsaPss, "SHA1"),
    Asym(CKM_SHA224_RSA_PKCS_PSS, SignFamily::kRsaPss, "SHA224"),
    Asym(CKM_SHA256_RSA_PKCS_PSS, SignFamily::kRsaPss, "SHA256"),
    Asym(CKM_SHA384_RSA_PKCS_PSS, SignFamily::kRsaPss, "SHA384"),
    Asym(CKM_SHA512_RSA_PKCS_PSS, SignFamily::kRsaPss, "SHA512"),
    Asym(CKM_DSA, SignFamily::kDsa),
    Asym(CKM_DSA_SHA1, SignFamily::kDsaSha1, "SHA1"),
    Asym(CKM_ECDSA, SignFamily::kEcdsa),
    Asym(CKM_ECDSA_SHA1, SignFamily::kEcdsaSha1, "SHA1"),
};

// Searched again on each call from the stored mechanism, so no row pointer has to live in the
// operation. The rows are static, so the result stays valid even after the operation is cleaned
// up.
const SignRow *FindSignRow(const OperationContext &op) {
  if (op.mechanism == nullptr) return nullptr;
  for (const SignRow &row : kSignRows) {
    if (row.type == op.mechanism->type) return &row;
  }
  return nullptr;
}

// Key type ids as the library reports them; AsymInit compares them with the converted key, and
// PssInit passes the RSA one with its controls.
constexpr int kPkeyRsa = 6, kPkeyDsa = 116, kPkeyEc = 408;
constexpr int kPkeyOpAny = -1, kCtrlRsaPadding = 0x1001, kCtrlRsaPssSaltLen = 0x1002, kCtrlRsaMgf1Md = 0x1005;
constexpr int kRsaPkcs1Padding = 1, kRsaNoPadding = 3, kRsaPssPadding = 6;
constexpr int kNidSha1Fallback = 64;
// Size of the stack buffers for DER signatures. Code that fills one checks the possible size
// beforehand, because the library writes without being told the capacity.
constexpr size_t kMaxDerSignature = 1024;

bool IsRsaFamily(SignFamily f) {
  return f == SignFamily::kRawRsa || f == SignFamily::kRsaPkcs || f == SignFamily::kRsaPss;
}
bool IsDsaFamily(SignFamily f) { return f == SignFamily::kDsa || f == SignFamily::kDsaSha1; }
bool IsEcdsaFamily(SignFamily f) { return f == SignFamily::kEcdsa || f == SignFamily::kEcdsaSha1; }
// Tells whether AsymInit must set up digest_ctx. MACs and HMACs also take data in parts, but
// through contexts of their own, so they are not counted here.
bool IsDigesting(SignFamily f) {
  return f == SignFamily::kRsaPkcs || f == SignFamily::kRsaPss || f == SignFamily::kDsaSha1 ||
         f == SignFamily::kEcdsaSha1;
}

// GeneralLength reads CK_MAC_GENERAL_PARAMS: 1 to full bytes.
CK_RV GeneralLength(const CK_MECHANISM *mechanism, size_t full, uint32_t *out_len) {
  const void *param = MechanismParam(mechanism, sizeof(CK_MAC_GENERAL_PARAMS));
  if (param == nullptr) return CKR_MECHANISM_PARAM_INVALID;
  const CK_ULONG wanted = *static_cast<const CK_MAC_GENERAL_PARAMS *>(param);
  // With a full length of 32, a request for 16 is taken, while 0 and 33 are refused. The upper
  // bound also makes the narrowing to 32 bits lossless.
  if (wanted == 0 || wanted > full) return CKR_MECHANISM_PARAM_INVALID;
  *out_len = static_cast<uint32_t>(wanted);
  return CKR_OK;
}

// ---- Initialisation by family ----

CK_RV HmacInit(const OperationScope &scope, const SignRow &row, const CK_MECHANISM *mechanism, ObjectRecord *key) {
  FacadeContext *ctx = scope.ctx();
  OperationContext &op = scope.op();
  // The context is stored in the operation at once, so the operation owns it and the early returns
  // below do not free it.
  op.hmac_ctx = ZYN_HMAC_CTX_new(ctx);
  op.digest = DigestByName(scope, op.mechanism->name);
  if (op.hmac_ctx == nullptr || op.digest == nullptr) return CKR_FUNCTION_FAILED;
  zyn::SecretBytes value;
  if (!KeyValue(key, &value, true)) return CKR_DATA_INVALID;
  if (!FitsInt(value.size())) return CKR_KEY_SIZE_RANGE;
  const int full = ZYN_EVP_MD_size(ctx, op.digest);
  if (full <= 0) return CKR_FUNCTION_FAILED;
  // The full digest length is the default; a general mechanism replaces it with the caller's
  // shorter one, to which the finished value is cut.
  op.out_len = static_cast<uint32_t>(full);
  if (row.general) {
    if (CK_RV rv = GeneralLength(mechanism, static_cast<size_t>(full), &op.out_len); rv != CKR_OK) return rv;
  }
  // An empty key is still a key; the library wants a non-null pointer for it.
  static const uint8_t kEmpty = 0;
  const void *bytes = value.size() != 0 ? value.data() : &kEmpty;
  return ZYN_HMAC_Init(ctx, op.hmac_ctx, bytes, static_cast<int>(value.size()), op.digest) == 1 ? CKR_OK
                                                                                                : CKR_FUNCTION_FAILED;
}

CK_RV MacInit(const OperationScope &scope, const SignRow &row, const CK_MECHANISM *mechanism, ObjectRecord *key) {
  FacadeContext *ctx = scope.ctx();
  OperationContext &op = scope.op();
  // Refused before a context is created or the key is read, whatever parameter the caller gave.
  if (row.mac == MacCipher::kRefused) return CKR_MECHANISM_PARAM_INVALID;
  op.cmac_ctx = ZYN_CMAC_CTX_new(ctx);
  zyn::SecretBytes value;
  // The value is read before the cipher is chosen, because kByKeyLength derives the name from its
  // size: 32 bytes with "AES-%u-CBC" ask for "AES-256-CBC". A CKA_VALUE_LEN that shortens the
  // value therefore also changes the cipher.
  if (!KeyValue(key, &value, true)) return CKR_DATA_INVALID;
  const EVP_CIPHER *cipher = nullptr;
  if (row.mac == MacCipher::kEntryName && op.mechanism->name != nullptr) {
    cipher = ZYN_EVP_get_cipherbyname(ctx, op.mechanism->name);
  } else if (row.mac == MacCipher::kByKeyLength) {
    cipher = CipherByKeyLength(ctx, row.name, value.size());
  }
  if (cipher == nullptr || op.cmac_ctx == nullptr) return CKR_FUNCTION_FAILED;
  const int block = ZYN_EVP_CIPHER_block_size(ctx, cipher);
  // The bound of 32 matches the buffer that FinishSign gives to the CMAC result; a larger block
  // would need a larger buffer there.
  if (block <= 0 || block > 32) return CKR_FUNCTION_FAILED;
  op.out_len = static_cast<uint32_t>(block);
  if (row.general) {
    if (CK_RV rv = GeneralLength(mechanism, static_cast<size_t>(block), &op.out_len); rv != CKR_OK) return rv;
  }
  // This must precede ZYN_CMAC_Init, which reads key_len bytes from value. A 16-byte triple-DES
  // key is expanded to 24 here, and a value still too short is refused instead of being read past
  // its end.
  if (CK_RV rv = CipherKey(ctx, cipher, &value); rv != CKR_OK) return rv;
  const int key_len = ZYN_EVP_CIPHER_key_length(ctx, cipher);
  return ZYN_CMAC_Init(ctx, op.cmac_ctx, value.data(), static_cast<size_t>(key_len), cipher) == 1 ? CKR_OK
                                                                                                  : CKR_FUNCTION_FAILED;
}

// DsaOrderLength and EcOrderLength: the byte length of the key's group order.
size_t DsaOrderLength(const OperationScope &scope) {
  // The get1 call hands out a reference of its own, released below. q is a pointer into that key,
  // so its bits are counted before the release.
  DSA *dsa = ZYN_EVP_PKEY_get1_DSA(scope.ctx(), scope.op().pkey);
  if (dsa == nullptr) return 0;
  const BIGNUM *q = KeyComponent(dsa, key_slots::kDsaQ);
  int bits = q != nullptr ? ZYN_BN_num_bits(scope.ctx(), q) : 0;
  ZYN_DSA_free(scope.ctx(), dsa);
  // Rounds up to whole bytes: 160 bits give 20, and 161 would give 21. Zero tells the caller that
  // the length could not be found.
  return bits > 0 ? (static_cast<size_t>(bits) + 7) / 8 : 0;
}

// Reads the operation's ec_key, so AsymInit has to set that before asking for the length. The
// group is borrowed from the key and not freed, while the order is a number of its own and is. A
// 521-bit order gives (521 + 7) / 8 = 66 bytes.
size_t EcOrderLength(const OperationScope &scope) {
  FacadeContext *ctx = scope.ctx();
  const EC_GROUP *group = ZYN_EC_KEY_get0_group(ctx, scope.op().ec_key);
  BIGNUM *order = ZYN_BN_new(ctx);
  int bits = group != nullptr && order != nullptr && ZYN_EC_GROUP_get_order(ctx, group, order, nullptr) == 1
                 ? ZYN_BN_num_bits(ctx, order)
                 : 0;
  if (order != nullptr) ZYN_BN_clear_free(ctx, order);
  return bits > 0 ? (static_cast<size_t>(bits) + 7) / 8 : 0;
}

// Mgf1DigestName names the digest of a CKG_MGF1_* value; null for others.
const char *Mgf1DigestName(CK_RSA_PKCS_MGF_TYPE mgf) {
  switch (mgf) {
    case CKG_MGF1_SHA1: return "SHA1";
    case CKG_MGF1_SHA224: return "SHA224";
    case CKG_MGF1_SHA256: return "SHA256";
    case CKG_MGF1_SHA384: return "SHA384";
    case CKG_MGF1_SHA512: return "SHA512";
    default: return nullptr;
  }
}

// OrderLength: the group order length of the operation's key, remembered
// with the session's cached key.
size_t OrderLength(const OperationScope &scope, bool dsa) {
  OperationContext &op = scope.op();
  // The length may be read from or stored in the cache only when the operation really uses the
  // cached key; otherwise it would be attached to a different key.
  const bool cached = op.pkey_borrowed && op.key_cache.pkey == op.pkey;
  if (cached && op.key_cache.order_len != 0) return op.key_cache.order_len;
  const size_t length = dsa ? DsaOrderLength(scope) : EcOrderLength(scope);
  // A failed computation stores 0, which reads as not yet known, so the next call tries again.
  if (cached) op.key_cache.order_len = length;
  return length;
}

CK_RV PssInit(const OperationScope &scope, const CK_MECHANISM *mechanism, bool sign) {
  FacadeContext *ctx = scope.ctx();
  OperationContext &op = scope.op();
  const CK_RSA_PKCS_PSS_PARAMS *params = nullptr;
  // A missing parameter is accepted and leaves salt length and MGF1 digest at the library's
  // defaults, but one that is present and too short is refused. The salt length must fit an int,
  // since the control call takes it as one.
  if (mechanism->pParameter != nullptr) {
    params = static_cast<const CK_RSA_PKCS_PSS_PARAMS *>(MechanismParam(mechanism, sizeof(CK_RSA_PKCS_PSS_PARAMS)));
    if (params == nullptr || !FitsInt(params->sLen)) return CKR_MECHANISM_PARAM_INVALID;
  }
  EVP_PKEY_CTX *pctx = nullptr;
  auto init = sign ? ZYN_EVP_DigestSignInit : ZYN_EVP_DigestVerifyInit;
  // This call also starts the digest, which is why AsymInit does not run ZYN_EVP_DigestInit for
  // PSS. pctx belongs to digest_ctx and must not be freed separately.
  if (init(ctx, op.digest_ctx, &pctx, op.digest, nullptr, op.pkey) != 1 || pctx == nullptr) {
    return CKR_FUNCTION_FAILED;
  }
  // The padding is set first, because the library accepts a salt length or an MGF1 digest only for
  // a context already in PSS mode.
  ZYN_EVP_PKEY_CTX_ctrl(ctx, pctx, kPkeyRsa, kPkeyOpAny, kCtrlRsaPadding, kRsaPssPadding, nullptr);
  // The caller's salt length is applied to signing only; a verification keeps the library's own
  // setting.
  if (sign && params != nullptr) {
    ZYN_EVP_PKEY_CTX_ctrl(ctx, pctx, kPkeyRsa, kPkeyOpAny, kCtrlRsaPssSaltLen, static_cast<int>(params->sLen), nullptr);
  }
  // An MGF value without a known name, or a digest the library does not have, leaves the MGF1
  // digest unset, so the default stays in force.
  const char *mgf_digest = params != nullptr ? Mgf1DigestName(params->mgf) : nullptr;
  const EVP_MD *mgf_md = mgf_digest != nullptr ? ZYN_EVP_get_digestbyname(ctx, mgf_digest) : nullptr;
  if (mgf_md != nullptr)
    ZYN_EVP_PKEY_CTX_ctrl(ctx, pctx, kPkeyRsa, kPkeyOpAny, kCtrlRsaMgf1Md, 0, const_cast<EVP_MD *>(mgf_md));
  return CKR_OK;
}

CK_RV AsymInit(const OperationScope &scope, const SignRow &row, const CK_MECHANISM *mechanism, ObjectRecord *key,
               bool sign) {
  FacadeContext *ctx = scope.ctx();
  OperationContext &op = scope.op();
  // Sets op.pkey, on which the type check, the sizes and the order length below all depend.
  if (!UseSessionKey(scope, key)) return CKR_FUNCTION_FAILED;
  const int id = ZYN_EVP_PKEY_id(ctx, op.pkey);
  const int wanted = IsRsaFamily(row.family) ? kPkeyRsa : IsDsaFamily(row.family) ? kPkeyDsa : kPkeyEc;
  // Conversion succeeds for a key of another type too, so an RSA key given to an ECDSA mechanism
  // is stopped here.
  if (id != wanted) return CKR_KEY_TYPE_INCONSISTENT;
  const int size = ZYN_EVP_PKEY_size(ctx, op.pkey);
  if (size <= 0) return CKR_FUNCTION_FAILED;
  // For RSA this is the modulus length in bytes, 256 for a 2048-bit key. RawRsa relies on it as
  // its block size, and the signing calls as the buffer size they require.
  op.out_len = static_cast<uint32_t>(size);
  if (IsEcdsaFamily(row.family)) {
    // The reference stays in the operation, since both the order length and the later sign or
    // verify step use it.
    op.ec_key = ZYN_EVP_PKEY_get1_EC_KEY(ctx, op.pkey);
    if (op.ec_key == nullptr) return CKR_FUNCTION_FAILED;
    const int ec_size = ZYN_ECDSA_size(ctx, op.ec_key);
    if (ec_size <= 0) return CKR_FUNCTION_FAILED;
    op.out_len = static_cast<uint32_t>(ec_size);
  }
  if (IsDsaFamily(row.family) || IsEcdsaFamily(row.family)) {
    // The format is asked for once and kept in the operation, so the announced length and the
    // later conversion agree even if the setting changes in between.
    op.pkcs11_signature = SignatureFormatIsPkcs11() ? 1 : 0;
    if (op.pkcs11_signature) {
      const size_t half = OrderLength(scope, IsDsaFamily(row.family));
      if (half == 0) return CKR_FUNCTION_FAILED;
      // r and s each take the full order length: a 256-bit order gives halves of 32 bytes and a
      // signature of 64. This replaces the DER maximum set above.
      op.out_len = static_cast<uint32_t>(2 * half);
    }
  }
  // The remaining families receive a digest or block from the caller, so their setup is complete
  // without a digest context.
  if (!IsDigesting(row.family)) return CKR_OK;
  op.digest_ctx = NewDigestContext(scope);
  if (op.digest_ctx == nullptr) return CKR_FUNCTION_FAILED;
  op.digest = DigestByName(scope, row.name);
  if (op.digest == nullptr) return CKR_OK;  // the library lacks it: later steps fail
  if (row.family == SignFamily::kRsaPss) return PssInit(scope, mechanism, sign);
  return ZYN_EVP_DigestInit(ctx, op.digest_ctx, op.digest) == 1 ? CKR_OK : CKR_FUNCTION_FAILED;
}

// ---- DSA and ECDSA over a digest value ----

int DsaDigestType(const OperationScope &scope, SignFamily family) {
  // DSA over a caller's digest has no digest object in the operation, so it falls through to the
  // SHA1 identifier below.
  if (family == SignFamily::kDsaSha1 && scope.op().digest != nullptr) {
    return ZYN_EVP_MD_type(scope.ctx(), scope.op().digest);
  }
  int nid = ZYN_OBJ_txt2nid(scope.ctx(), "SHA1");
  return nid == -3 ? kNidSha1Fallback : nid;
}

// DsaLikeSign signs a digest value; in the PKCS#11 form the DER result is
// turned into r || s.
CK_RV DsaLikeSign(const OperationScope &scope, SignFamily family, const CK_BYTE *dgst, CK_ULONG dgst_len,
                  CK_BYTE *signature, CK_ULONG_PTR signature_len) {
  FacadeContext *ctx = scope.ctx();
  OperationContext &op = scope.op();
  if (!FitsInt(dgst_len)) return CKR_DATA_LEN_RANGE;
  // The library signs into this local buffer, because the DER form can be longer than the r || s
  // form for which the caller's buffer was measured.
  uint8_t der[kMaxDerSignature];
  const bool convert = op.pkcs11_signature != 0;
  if (!convert && op.out_len > kMaxDerSignature) return CKR_FUNCTION_FAILED;
  unsigned int length = 0;
  int result;
  if (IsDsaFamily(family)) {
    DSA *dsa = ZYN_EVP_PKEY_get1_DSA(ctx, op.pkey);
    if (dsa == nullptr) return CKR_FUNCTION_FAILED;
    // Checked before signing, because ZYN_DSA_sign may write up to this many bytes into der.
    if (ZYN_DSA_size(ctx, dsa) > static_cast<int>(sizeof(der))) {
      ZYN_DSA_free(ctx, dsa);
      return CKR_FUNCTION_FAILED;
    }
    result = ZYN_DSA_sign(ctx, DsaDigestType(scope, family), dgst, static_cast<int>(dgst_len), der, &length, dsa);
    ZYN_DSA_free(ctx, dsa);
  } else {
    if (op.ec_key == nullptr || ZYN_ECDSA_size(ctx, op.ec_key) > static_cast<int>(sizeof(der))) {
      return CKR_FUNCTION_FAILED;
    }
    result = ZYN_ECDSA_sign(ctx, 0, dgst, static_cast<int>(dgst_len), der, &length, op.ec_key);
  }
  if (result != 1) return CKR_FUNCTION_FAILED;
  if (convert) {
    // Half of out_len is the width of each number: with out_len 64, r and s take 32 bytes each.
    // DER drops leading zeros, so the two numbers may arrive shorter than that.
    if (!DerToConcatenated(der, length, op.out_len / 2, signature)) return CKR_FUNCTION_FAILED;
    *signature_len = op.out_len;
    return CKR_OK;
  }
  // DER signatures vary in length, so the actual length is reported; it may be below the out_len
  // that a length query announced.
  memcpy(signature, der, length);
  *signature_len = length;
  return CKR_OK;
}

// DsaLikeVerify answers the library's result: 1 valid, 0 invalid, other failure.
int DsaLikeVerify(const OperationScope &scope, SignFamily family, const CK_BYTE *dgst, CK_ULONG dgst_len,
                  const CK_BYTE *signature, CK_ULONG signature_len) {
  FacadeContext *ctx = scope.ctx();
  OperationContext &op = scope.op();
  if (!FitsInt(dgst_len) || !FitsInt(signature_len)) return 0;
  uint8_t der[kMaxDerSignature];
  if (op.pkcs11_signature) {
    // Both checks come before the conversion: the first guarantees two halves of the key's order
    // length, the second that the DER form fits the buffer. A failure counts as an invalid
    // signature, not as an error.
    if (signature_len != op.out_len || ConcatenatedDerMax(signature_len) > sizeof(der)) return 0;
    // The parameters are redirected to the DER copy, so the ECDSA and DSA branches below need not
    // know which form the caller used.
    signature_len = ConcatenatedToDer(signature, signature_len, der);
    signature = der;
  }
  if (IsEcdsaFamily(family)) {
    if (op.ec_key == nullptr) return -1;
    return ZYN_ECDSA_verify(ctx, 0, dgst, static_cast<int>(dgst_len), signature, static_cast<int>(signature_len),
                            op.ec_key);
  }
  DSA *dsa = ZYN_EVP_PKEY_get1_DSA(ctx, op.pkey);
  if (dsa == nullptr) return -1;
  int result = ZYN_DSA_verify(ctx, DsaDigestType(scope, family), dgst, static_cast<int>(dgst_len), signature,
                              static_cast<int>(signature_len), dsa);
  ZYN_DSA_free(ctx, dsa);
  return result;
}

// Keeps a signature that does not match apart from a library error: 1 is CKR_OK, 0 is
// CKR_SIGNATURE_INVALID and a value such as -1 is CKR_FUNCTION_FAILED.
CK_RV VerifyResult(int result) {
  return result == 1 ? CKR_OK : result == 0 ? CKR_SIGNATURE_INVALID : CKR_FUNCTION_FAILED;
}

// ---- Raw RSA ----

CK_RV RawRsa(const OperationScope &scope, const CK_BYTE *data, CK_ULONG data_len, CK_BYTE *signature,
             CK_ULONG_PTR signature_len, bool sign) {
  FacadeContext *ctx = scope.ctx();
  OperationContext &op = scope.op();
  const bool raw = op.mechanism->type == CKM_RSA_X_509;
  const CK_ULONG k = op.out_len;
  // The order decides the code. With a 256-byte modulus, a 300-byte signature under CKM_RSA_X_509
  // stops here, while a 200-byte one, or either length under CKM_RSA_PKCS, gets
  // CKR_SIGNATURE_LEN_RANGE from the next line.
  if (!sign && raw && *signature_len > k) return CKR_ENCRYPTED_DATA_INVALID;
  if (!sign && *signature_len != k) return CKR_SIGNATURE_LEN_RANGE;
  // Keeps the left-padding offset below from wrapping around. For CKM_RSA_PKCS the block is
  // exactly as long as the data, and the library judges whether it fits the padding.
  if (raw && data_len > k) return sign ? CKR_DATA_INVALID : CKR_SIGNATURE_INVALID;
  if (!FitsInt(data_len)) return CKR_DATA_LEN_RANGE;
  RSA *rsa = op.pkey != nullptr ? ZYN_EVP_PKEY_get1_RSA(ctx, op.pkey) : nullptr;
  if (rsa == nullptr) return CKR_FUNCTION_FAILED;
  // Raw RSA works on whole blocks: shorter data is left-padded with zeros,
  // for signing and for the comparison of a verification alike.
  zyn::SecretBytes block(raw ? k : data_len);
  zyn::SecretBytes recovered(k);
  // Stands as the answer when one of the two buffers could not be allocated, since the block below
  // is then skipped.
  CK_RV rv = CKR_HOST_MEMORY;
  if ((block.data() != nullptr || block.size() == 0) && recovered.data() != nullptr) {
    // Right-aligns the data: 20 bytes in a 256-byte raw block start at offset 236. In PKCS mode
    // the sizes are equal and the offset is 0.
    if (data_len != 0) memcpy(block.data() + (block.size() - data_len), data, data_len);
    const int padding = raw ? kRsaNoPadding : kRsaPkcs1Padding;
    if (sign) {
      // The library writes up to k bytes to signature; SignVerifyOneShot has already checked that
      // the buffer holds out_len, which is the same number.
      int result = ZYN_RSA_private_encrypt(ctx, static_cast<int>(block.size()), block.data(), signature, rsa, padding);
      rv = result > 0 ? CKR_OK : CKR_FUNCTION_FAILED;
      if (result > 0) *signature_len = static_cast<CK_ULONG>(result);
    } else {
      int n = ZYN_RSA_public_decrypt(ctx, static_cast<int>(k), signature, recovered.data(), rsa, padding);
      // The lengths must agree before the bytes are compared. In raw mode n is compared with the
      // whole padded block, in PKCS mode with the data alone, since the library has removed the
      // padding.
      bool valid = n > 0 && static_cast<size_t>(n) == block.size() &&
                   zyn::ConstantTimeEqual(recovered.data(), block.data(), block.size());
      rv = valid ? CKR_OK : CKR_SIGNATURE_INVALID;
    }
  }
  ZYN_RSA_free(ctx, rsa);
  return rv;
}

// ---- Finishing by family (the operation is ended by the callers) ----

CK_RV FinishSign(const OperationScope &scope, const SignRow &row, CK_BYTE *signature, CK_ULONG_PTR signature_len) {
  FacadeContext *ctx = scope.ctx();
  OperationContext &op = scope.op();
  switch (row.family) {
    case SignFamily::kHmac: {
      if (op.hmac_ctx == nullptr) return CKR_OPERATION_NOT_INITIALIZED;
      // The library writes the full digest even when a general mechanism asked for less, so it
      // goes to a local buffer first. 64 bytes hold the longest digest in the table, SHA-512.
      zyn::Secret<64> full;
      unsigned int length = 0;
      // A result shorter than out_len is a failure, because the copy below would otherwise take
      // bytes the library never wrote.
      if (ZYN_HMAC_Final(ctx, op.hmac_ctx, full.data(), &length) != 1 || length < op.out_len) {
        return CKR_FUNCTION_FAILED;
      }
      memcpy(signature, full.data(), op.out_len);
      *signature_len = op.out_len;
      return CKR_OK;
    }
    case SignFamily::kMac: {
      if (op.cmac_ctx == nullptr) return CKR_OPERATION_NOT_INITIALIZED;
      zyn::Secret<32> full;
      size_t length = 0;
      if (ZYN_CMAC_Final(ctx, op.cmac_ctx, full.data(), &length) != 1 || length < op.out_len) {
        return CKR_FUNCTION_FAILED;
      }
      memcpy(signature, full.data(), op.out_len);
      *signature_len = op.out_len;
      return CKR_OK;
    }
    case SignFamily::kRsaPkcs: {
      unsigned int length = 0;
      // The signature goes straight into the caller's buffer, which SignFinal and
      // SignVerifyOneShot have checked against out_len. A digest missing since the init fails
      // here, even if no data was fed.
      if (op.digest == nullptr || ZYN_EVP_SignFinal(ctx, op.digest_ctx, signature, &length, op.pkey) != 1) {
        return CKR_FUNCTION_FAILED;
      }
      *signature_len = length;
      return CKR_OK;
    }
    case SignFamily::kRsaPss: {
      // Goes in as the capacity of the buffer and comes back as the length written.
      size_t length = *signature_len;
      if (op.digest == nullptr || ZYN_EVP_DigestSignFinal(ctx, op.digest_ctx, signature, &length) != 1) {
        return CKR_FUNCTION_FAILED;
      }
      *signature_len = length;
      return CKR_OK;
    }
    case SignFamily::kDsaSha1:
    case SignFamily::kEcdsaSha1: {
      zyn::Secret<64> dgst;
      unsigned int length = 0;
      if (op.digest == nullptr || ZYN_EVP_DigestFinal(ctx, op.digest_ctx, dgst.data(), &length) != 1) {
        return CKR_FUNCTION_FAILED;
      }
      // The finished hash takes the same path as a digest supplied by the caller, including the
      // choice between DER and r || s.
      return DsaLikeSign(scope, row.family, dgst.data(), length, signature, signature_len);
    }
    default: return CKR_MECHANISM_INVALID;
  }
}

CK_RV FinishVerify(const OperationScope &scope, const SignRow &row, const CK_BYTE *signature, CK_ULONG signature_len) {
  FacadeContext *ctx = scope.ctx();
  OperationContext &op = scope.op();
  switch (row.family) {
    case SignFamily::kHmac:
    case SignFamily::kMac: {
      zyn::Secret<64> full;
      bool ok;
      if (row.family == SignFamily::kHmac) {
        unsigned int length = 0;
        ok = op.hmac_ctx != nullptr && ZYN_HMAC_Final(ctx, op.hmac_ctx, full.data(), &length) == 1;
      } else {
        size_t length = 0;
        if (op.cmac_ctx == nullptr) return CKR_OPERATION_NOT_INITIALIZED;
        if (signature_len != op.out_len) return CKR_SIGNATURE_LEN_RANGE;
        ok = ZYN_CMAC_Final(ctx, op.cmac_ctx, full.data(), &length) == 1;
      }
      if (!ok) return CKR_FUNCTION_FAILED;
      if (signature_len != op.out_len) return CKR_SIGNATURE_LEN_RANGE;
      // Only the first out_len bytes are compared, so a general mechanism with length 16 checks
      // the first 16 bytes of a 32-byte HMAC. The length check above ensures that the caller's
      // signature has that many.
      return zyn::ConstantTimeEqual(full.data(), signature, op.out_len) ? CKR_OK : CKR_SIGNATURE_INVALID;
    }
    case SignFamily::kRsaPkcs:
      // The library takes the length as an unsigned int, so a larger value is refused before the
      // cast could cut it down.
      if (op.digest == nullptr || signature_len > UINT32_MAX) return CKR_FUNCTION_FAILED;
      return VerifyResult(
          ZYN_EVP_VerifyFinal(ctx, op.digest_ctx, signature, static_cast<unsigned int>(signature_len), op.pkey));
    case SignFamily::kRsaPss:
      if (op.digest == nullptr) return CKR_FUNCTION_FAILED;
      return VerifyResult(ZYN_EVP_DigestVerifyFinal(ctx, op.digest_ctx, signature, signature_len));
    case SignFamily::kDsaSha1:
    case SignFamily::kEcdsaSha1: {
      zyn::Secret<64> dgst;
      unsigned int length = 0;
      if (op.digest == nullptr || ZYN_EVP_DigestFinal(ctx, op.digest_ctx, dgst.data(), &length) != 1) {
        return CKR_FUNCTION_FAILED;
      }
      // DsaLikeVerify would report a wrong length as an invalid signature; checking it here first
      // gives the caller the more exact code.
      if (op.pkcs11_signature && signature_len != op.out_len) return CKR_SIGNATURE_LEN_RANGE;
      int result = DsaLikeVerify(scope, row.family, dgst.data(), length, signature, signature_len);
      // A DSA signature that does not verify is reported as a failure.
      if (row.family == SignFamily::kDsaSha1) return result == 1 ? CKR_OK : CKR_FUNCTION_FAILED;
      return VerifyResult(result);
    }
    default: return CKR_MECHANISM_INVALID;
  }
}

// FeedData runs the update step of the digesting and MAC families.
CK_RV FeedData(const OperationScope &scope, const SignRow &row, const CK_BYTE *data, CK_ULONG data_len) {
  FacadeContext *ctx = scope.ctx();
  OperationContext &op = scope.op();
  if (data == nullptr && data_len != 0) return CKR_ARGUMENTS_BAD;
  // An empty part leaves the context untouched and succeeds for each family, because this return
  // comes before the switch. A null pointer is thus accepted with length 0.
  if (data_len == 0) return CKR_OK;
  switch (row.family) {
    case SignFamily::kHmac:
      return ZYN_HMAC_Update(ctx, op.hmac_ctx, data, data_len) == 1 ? CKR_OK : CKR_FUNCTION_FAILED;
    case SignFamily::kMac: return ZYN_CMAC_Update(ctx, op.cmac_ctx, data, data_len) == 1 ? CKR_OK : CKR_FUNCTION_FAILED;
    case SignFamily::kRsaPkcs:
    case SignFamily::kRsaPss:
    case SignFamily::kDsaSha1:
    case SignFamily::kEcdsaSha1:
      // AsymInit lets a digest unknown to the library pass, so the gap shows up here at the first
      // data.
      if (op.digest == nullptr) return CKR_FUNCTION_FAILED;
      return ZYN_EVP_DigestUpdate(ctx, op.digest_ctx, data, data_len) == 1 ? CKR_OK : CKR_FUNCTION_FAILED;
    // These sign one finished digest and have nothing to accumulate; the data has to come through
    // SignVerifyOneShot.
    case SignFamily::kDsa:
    case SignFamily::kEcdsa: return CKR_FUNCTION_REJECTED;
    default: return CKR_MECHANISM_INVALID;
  }
}

// RunningRow: the family row of the running operation in this direction.
CK_RV RunningRow(const OperationContext &op, bool sign, const SignRow **row) {
  *row = FindSignRow(op);
  // A stored mechanism alone does not prove that an init got as far as its key or context, so at
  // least one of the three must be present too.
  if (*row == nullptr || (op.hmac_ctx == nullptr && op.cmac_ctx == nullptr && op.pkey == nullptr)) {
    return CKR_MECHANISM_INVALID;
  }
  // An operation started for signing cannot be continued or finished as a verification, nor the
  // other way round.
  return (op.signing != 0) == sign ? CKR_OK : CKR_OPERATION_NOT_INITIALIZED;
}

void EndOperation(const OperationScope &scope) { OperationCleanup(scope.ctx(), &scope.op(), 0); }

// OneShotQueryLength: what a signing call with no buffer reports.
CK_ULONG OneShotQueryLength(const OperationScope &scope, const SignRow &row) {
  const OperationContext &op = scope.op();
  // For HMAC the full digest size is reported even when a general mechanism will write less: 32
  // for SHA-256 with 16 asked for. SignFinal answers the same query with out_len.
  if (row.family == SignFamily::kHmac) return static_cast<CK_ULONG>(ZYN_EVP_MD_size(scope.ctx(), op.digest));
  return op.out_len;
}

}  // namespace

CK_RV SignVerifyInit(const OperationScope &scope, const CK_MECHANISM *mechanism, CK_OBJECT_HANDLE key_handle,
                     bool sign) {
  // The key is read without a lock or a reference: nothing until the init
  // returns changes an object or waits for a lock that a writer may hold.
  ObjectReading read_key(key_handle);
  ObjectRecord *key = SessionKey(scope, read_key.get());
  if (key == nullptr) return CKR_OBJECT_HANDLE_INVALID;
  // Checked before the cleanup below, so a key without the needed permission leaves a running
  // operation as it was.
  if (!ObjectIsTrue(key, sign ? CKA_SIGN : CKA_VERIFY)) return sign ? CKR_DATA_INVALID : CKR_KEY_FUNCTION_NOT_PERMITTED;
  OperationContext &op = scope.op();
  // Has to come before the lookup and the family init, which write their results into the same
  // operation record.
  OperationCleanup(scope.ctx(), &op, 0);
  if (CK_RV rv = LookupMechanism(scope, mechanism); rv != CKR_OK) return rv;
  // The slot's table can list mechanisms that serve other purposes; without a row here they cannot
  // sign or verify.
  const SignRow *row = FindSignRow(op);
  if (row == nullptr) return CKR_MECHANISM_INVALID;
  op.signing = sign ? 1 : 0;
  switch (row->family) {
    case SignFamily::kHmac: return HmacInit(scope, *row, mechanism, key);
    case SignFamily::kMac: return MacInit(scope, *row, mechanism, key);
    // The remaining families share one init, which sorts out the RSA, DSA and ECDSA differences
    // itself.
    default: return AsymInit(scope, *row, mechanism, key, sign);
  }
}

CK_RV SignVerifyUpdate(const OperationScope &scope, const CK_BYTE *part, CK_ULONG part_len, bool sign) {
  const SignRow *row = nullptr;
  if (CK_RV rv = RunningRow(scope.op(), sign, &row); rv != CKR_OK) return rv;
  return FeedData(scope, *row, part, part_len);
}

CK_RV SignFinal(const OperationScope &scope, CK_BYTE *signature, CK_ULONG_PTR signature_len) {
  const SignRow *row = nullptr;
  if (CK_RV rv = RunningRow(scope.op(), true, &row); rv != CKR_OK) return rv;
  // These refusals return before the operation is ended, so a one-shot call can still complete it.
  if (row->family == SignFamily::kRawRsa) return CKR_MECHANISM_INVALID;
  if (row->family == SignFamily::kDsa || row->family == SignFamily::kEcdsa) return CKR_FUNCTION_REJECTED;
  if (signature_len == nullptr) return CKR_ARGUMENTS_BAD;
  const CK_ULONG needed = scope.op().out_len;
  // A length query consumes nothing: the contexts are not finalised, and the caller can come back
  // with a buffer.
  if (signature == nullptr) {
    *signature_len = needed;
    return CKR_OK;
  }
  CK_RV rv;
  if (*signature_len < needed) {
    *signature_len = needed;
    rv = CKR_BUFFER_TOO_SMALL;
  } else {
    rv = FinishSign(scope, *row, signature, signature_len);
  }
  EndOperation(scope);
  return rv;
}

CK_RV VerifyFinal(const OperationScope &scope, const CK_BYTE *signature, CK_ULONG signature_len) {
  const SignRow *row = nullptr;
  if (CK_RV rv = RunningRow(scope.op(), false, &row); rv != CKR_OK) return rv;
  // From here on each outcome, refusals included, runs through the single EndOperation below, so a
  // verification cannot be finished twice.
  CK_RV rv;
  if (row->family == SignFamily::kRawRsa) {
    rv = CKR_MECHANISM_INVALID;
  } else if (row->family == SignFamily::kDsa || row->family == SignFamily::kEcdsa) {
    rv = CKR_FUNCTION_REJECTED;
  } else if (signature == nullptr) {
    rv = CKR_ARGUMENTS_BAD;
  } else {
    rv = FinishVerify(scope, *row, signature, signature_len);
  }
  EndOperation(scope);
  return rv;
}

CK_RV SignVerifyOneShot(const OperationScope &scope, const CK_BYTE *data, CK_ULONG data_len, CK_BYTE *signature,
                        CK_ULONG_PTR signature_len, bool sign) {
  const SignRow *row = nullptr;
  if (CK_RV rv = RunningRow(scope.op(), sign, &row); rv != CKR_OK) return rv;
  // The hashing DSA and ECDSA mechanisms are served only through update and final.
  if (row->family == SignFamily::kDsaSha1 || row->family == SignFamily::kEcdsaSha1) return CKR_MECHANISM_INVALID;
  if (signature_len == nullptr) return CKR_ARGUMENTS_BAD;
  if (signature == nullptr) {
    // Only signing has a length to report; for a verification a missing signature is an error.
    if (!sign) return CKR_ARGUMENTS_BAD;
    *signature_len = OneShotQueryLength(scope, *row);
    return CKR_OK;
  }
  const CK_ULONG needed = scope.op().out_len;
  // Returns with the operation still active and the needed length filled in, so the call can be
  // repeated with a larger buffer. In a verification the length describes the input, and the
  // family code judges it.
  if (sign && *signature_len < needed) {
    *signature_len = needed;
    return CKR_BUFFER_TOO_SMALL;
  }
  if (data == nullptr && data_len != 0) return CKR_ARGUMENTS_BAD;
  CK_RV rv;
  switch (row->family) {
    case SignFamily::kRawRsa: rv = RawRsa(scope, data, data_len, signature, signature_len, sign); break;
    case SignFamily::kDsa:
    case SignFamily::kEcdsa:
      if (sign) {
        // data is the digest itself here and is signed without further hashing.
        rv = DsaLikeSign(scope, row->family, data, data_len, signature, signature_len);
      } else if (scope.op().pkcs11_signature && *signature_len != needed) {
        rv = CKR_SIGNATURE_LEN_RANGE;
      } else {
        rv = VerifyResult(DsaLikeVerify(scope, row->family, data, data_len, signature, *signature_len));
      }
      break;
    default:
      // HMAC, MAC and the hashing RSA families run the same update and finish steps as a
      // multi-part operation. Finishing is skipped when the update fails, and that error is
      // returned.
      rv = FeedData(scope, *row, data, data_len);
      if (rv == CKR_OK) {
        rv = sign ? FinishSign(scope, *row, signature, signature_len)
                  : FinishVerify(scope, *row, signature, *signature_len);
      }
  }
  // Success and failure both end the operation here, unlike the argument checks and the length
  // query above, which returned early and left it active.
  EndOperation(scope);
  return rv;
}
