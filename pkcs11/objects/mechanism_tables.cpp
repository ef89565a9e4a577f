#include "objects/mechanism_tables.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>

namespace {

constexpr CK_FLAGS kCipher = 0x300, kDigest = 0x400, kSignVerify = 0x2800, kGenerate = 0x8000,
                   kGenerateKeyPair = 0x10000, kCipherWrap = 0x60300, kAll = 0x62B00, kDerive = 0x80000,
                   kEcKeyPair = 0x1B10000, kEcSign = 0x1B02800, kEcDerive = 0x1B80000;

constexpr MechanismEntry M(CK_MECHANISM_TYPE type, CK_ULONG min, CK_ULONG max, CK_FLAGS flags,
                           const char *name = nullptr) {
  return {type, {min, max, flags}, name};
}

// Plain table, variant A, in its stored order.
#define ZYN_PLAIN_ROWS(EC)                                                                              \
  M(CKM_RSA_PKCS_KEY_PAIR_GEN, 512, 8192, kGenerateKeyPair), M(CKM_RSA_X_509, 512, 8192, kAll),          \
  M(CKM_RSA_PKCS, 512, 8192, kAll), M(CKM_MD2_RSA_PKCS, 512, 8192, kSignVerify),                         \
  M(CKM_MD5_RSA_PKCS, 512, 8192, kSignVerify), M(CKM_SHA1_RSA_PKCS, 512, 8192, kSignVerify),             \
  M(CKM_RIPEMD160_RSA_PKCS, 512, 8192, kSignVerify), M(CKM_DSA_KEY_PAIR_GEN, 512, 4096, kGenerateKeyPair), \
  M(CKM_DSA, 512, 4096, kSignVerify), M(CKM_DSA_SHA1, 512, 4096, kSignVerify),                           \
  M(CKM_DH_PKCS_KEY_PAIR_GEN, 512, 4096, kGenerateKeyPair), M(CKM_DH_PKCS_DERIVE, 512, 4096, kDerive),   \
  M(CKM_RC2_KEY_GEN, 1, 128, kGenerate), M(CKM_RC2_ECB, 1, 128, kCipherWrap, "RC2-ECB"),                 \
  M(CKM_RC2_CBC, 1, 128, kCipherWrap, "RC2-CBC"), M(CKM_RC2_MAC, 1, 128, kSignVerify, "RC2-CBC"),        \
  M(CKM_RC2_MAC_GENERAL, 1, 64, kSignVerify, "RC2-CBC"), M(CKM_RC2_CBC_PAD, 1, 128, kCipherWrap, "RC2-CBC"), \
  M(CKM_RC4_KEY_GEN, 1, 256, kGenerate), M(CKM_RC4, 0, 256, kCipher, "RC4"),                             \
  M(CKM_DES_KEY_GEN, 8, 8, kGenerate), M(CKM_DES_ECB, 8, 8, kCipherWrap, "DES-ECB"),                     \
  M(CKM_DES_CBC, 8, 8, kCipherWrap, "DES-CBC"), M(CKM_DES_MAC, 8, 8, kSignVerify, "DES-CBC"),            \
  M(CKM_DES_MAC_GENERAL, 8, 8, kSignVerify, "DES-CBC"), M(CKM_DES_CBC_PAD, 8, 8, kCipherWrap, "DES-CBC"), \
  M(CKM_DES3_KEY_GEN, 24, 24, kGenerate), M(CKM_DES3_ECB, 16, 24, kCipherWrap, "DES-EDE3"),              \
  M(CKM_DES3_CBC, 16, 24, kCipherWrap, "DES-EDE3-CBC"), M(CKM_DES3_MAC, 16, 24, kSignVerify, "DES-EDE3-CBC"), \
  M(CKM_DES3_MAC_GENERAL, 16, 24, kSignVerify, "DES-EDE3-CBC"),                                          \
  M(CKM_DES3_CBC_PAD, 16, 24, kCipherWrap, "DES-EDE3-CBC"), M(CKM_MD2, 16, 16, kDigest, "MD2"),          \
  M(CKM_MD2_HMAC, 0, 16, kSignVerify, "MD2"), M(CKM_MD2_HMAC_GENERAL, 0, 16, kSignVerify, "MD2"),        \
  M(CKM_MD5, 16, 16, kDigest, "MD5"), M(CKM_MD5_HMAC, 0, 16, kSignVerify, "MD5"),                        \
  M(CKM_MD5_HMAC_GENERAL, 0, 16, kSignVerify, "MD5"), M(CKM_SHA_1, 20, 20, kDigest, "SHA1"),             \
  M(CKM_SHA_1_HMAC, 0, 20, kSignVerify, "SHA1"), M(CKM_SHA_1_HMAC_GENERAL, 0, 20, kSignVerify, "SHA1"),  \
  M(CKM_RIPEMD160, 20, 20, kDigest, "RIPEMD160"), M(CKM_RIPEMD160_HMAC, 0, 20, kSignVerify, "RIPEMD160"), \
  M(CKM_RIPEMD160_HMAC_GENERAL, 0, 20, kSignVerify, "RIPEMD160"), M(CKM_CAST_KEY_GEN, 1, 8, kGenerate),  \
  M(CKM_CAST128_KEY_GEN, 1, 16, kGenerate), M(CKM_CAST_ECB, 1, 16, kCipherWrap, "CAST5-ECB"),            \
  M(CKM_CAST_CBC, 1, 16, kCipherWrap, "CAST5-CBC"), M(CKM_CAST_MAC, 1, 16, kSignVerify),                 \
  M(CKM_CAST_MAC_GENERAL, 1, 16, kSignVerify), M(CKM_CAST_CBC_PAD, 1, 16, kCipherWrap, "CAST5-CBC"),     \
  M(CKM_GENERIC_SECRET_KEY_GEN, 0, 0, kGenerate), M(CKM_CAMELLIA_KEY_GEN, 16, 32, kGenerate),            \
  M(CKM_CAMELLIA_ECB, 16, 32, kCipherWrap), M(CKM_CAMELLIA_CBC, 16, 32, kCipherWrap),                    \
  M(CKM_CAMELLIA_MAC, 16, 32, kSignVerify), M(CKM_CAMELLIA_MAC_GENERAL, 16, 32, kSignVerify),            \
  M(CKM_CAMELLIA_CBC_PAD, 16, 32, kCipherWrap), M(CKM_AES_KEY_GEN, 16, 32, kGenerate),                   \
  M(CKM_AES_ECB, 16, 32, kCipherWrap), M(CKM_AES_CBC, 16, 32, kCipherWrap),                              \
  M(CKM_AES_MAC, 16, 32, kSignVerify), M(CKM_AES_MAC_GENERAL, 16, 32, kSignVerify),                      \
  M(CKM_AES_CBC_PAD, 16, 32, kCipherWrap), M(CKM_DSA_PARAMETER_GEN, 512, 4096, kGenerate),               \
  M(CKM_DH_PKCS_PARAMETER_GEN, 512, 4096, kGenerate), M(CKM_SHA224_RSA_PKCS, 512, 8192, kAll),           \
  M(CKM_SHA256_RSA_PKCS, 512, 8192, kAll), M(CKM_SHA384_RSA_PKCS, 512, 8192, kAll),                      \
  M(CKM_SHA512_RSA_PKCS, 512, 8192, kAll), M(CKM_SHA224, 28, 28, kDigest, "SHA224"),                     \
  M(CKM_SHA224_HMAC, 0, 28, kSignVerify, "SHA224"), M(CKM_SHA224_HMAC_GENERAL, 0, 28, kSignVerify, "SHA224"), \
  M(CKM_SHA256, 32, 32, kDigest, "SHA256"), M(CKM_SHA256_HMAC, 0, 32, kSignVerify, "SHA256"),            \
  M(CKM_SHA256_HMAC_GENERAL, 0, 32, kSignVerify, "SHA256"), M(CKM_SHA384, 48, 48, kDigest, "SHA384"),    \
  M(CKM_SHA384_HMAC, 0, 48, kSignVerify, "SHA384"), M(CKM_SHA384_HMAC_GENERAL, 0, 48, kSignVerify, "SHA384"), \
  M(CKM_SHA512, 64, 64, kDigest, "SHA512"), M(CKM_SHA512_HMAC, 0, 64, kSignVerify, "SHA512"),            \
  M(CKM_SHA512_HMAC_GENERAL, 0, 64, kSignVerify, "SHA512"), M(CKM_DES_CFB8, 8, 8, kCipherWrap, "DES-CFB8"), \
  M(CKM_DES_OFB8, 8, 8, kCipherWrap, "DES-OFB"), M(CKM_BLOWFISH_KEY_GEN, 4, 56, kGenerate),              \
  M(CKM_BLOWFISH_CBC, 4, 56, kCipherWrap, "blowfish"), M(CKM_ECDSA_KEY_PAIR_GEN, 112, 571, kEcKeyPair | EC), \
  M(CKM_ECDSA, 112, 571, kEcSign | EC), M(CKM_ECDSA_SHA1, 112, 571, kEcSign | EC),                       \
  M(CKM_ECDH1_DERIVE, 112, 571, kEcDerive | EC), M(CKM_AES_GCM, 16, 32, kCipher),                        \
  M(CKM_AES_OFB, 16, 32, kCipherWrap), M(CKM_AES_CFB8, 16, 32, kCipherWrap),                             \
  M(CKM_AES_CFB128, 16, 32, kCipherWrap), M(CKM_SHA1_RSA_PKCS_PSS, 512, 8192, kSignVerify),              \
  M(CKM_SHA224_RSA_PKCS_PSS, 512, 8192, kSignVerify), M(CKM_SHA256_RSA_PKCS_PSS, 512, 8192, kSignVerify), \
  M(CKM_SHA384_RSA_PKCS_PSS, 512, 8192, kSignVerify), M(CKM_SHA512_RSA_PKCS_PSS, 512, 8192, kSignVerify), \
  M(CKM_SHA3_224, 28, 28, kDigest, "SHA3-224"), M(CKM_SHA3_224_HMAC, 0, 28, kSignVerify, "SHA3-224"),    \
  M(CKM_SHA3_224_HMAC_GENERAL, 0, 28, kSignVerify, "SHA3-224"), M(CKM_SHA3_256, 32, 32, kDigest, "SHA3-256"), \
  M(CKM_SHA3_256_HMAC, 0, 32, kSignVerify, "SHA3-256"),                                                  \
  M(CKM_SHA3_256_HMAC_GENERAL, 0, 32, kSignVerify, "SHA3-256"), M(CKM_SHA3_384, 48, 48, kDigest, "SHA3-384"), \
  M(CKM_SHA3_384_HMAC, 0, 48, kSignVerify, "SHA3-384"),                                                  \
  M(CKM_SHA3_384_HMAC_GENERAL, 0, 48, kSignVerify, "SHA3-384"), M(CKM_SHA3_512, 64, 64, kDigest, "SHA3-512"), \
  M(CKM_SHA3_512_HMAC, 0, 64, kSignVerify, "SHA3-512"),                                                  \
  M(CKM_SHA3_512_HMAC_GENERAL, 0, 64, kSignVerify, "SHA3-512"), M(CKM_SHA3_224_RSA_PKCS, 512, 8192, kAll), \
  M(CKM_SHA3_256_RSA_PKCS, 512, 8192, kAll), M(CKM_SHA3_384_RSA_PKCS, 512, 8192, kAll),                  \
  M(CKM_SHA3_512_RSA_PKCS, 512, 8192, kAll)

// FIPS table: RSA, DSA and DH rows from 1024 bits, digests without sizes,
// elliptic curves from 163 bits.
#define ZYN_FIPS_ROWS(EC)                                                                               \
  M(CKM_RSA_PKCS_KEY_PAIR_GEN, 1024, 8192, kGenerateKeyPair), M(CKM_RSA_X_509, 1024, 8192, kAll),        \
  M(CKM_RSA_PKCS, 1024, 8192, kAll), M(CKM_SHA1_RSA_PKCS, 1024, 8192, kSignVerify),                      \
  M(CKM_DSA_KEY_PAIR_GEN, 1024, 4096, kGenerateKeyPair), M(CKM_DSA, 1024, 4096, kSignVerify),            \
  M(CKM_DSA_SHA1, 1024, 4096, kSignVerify), M(CKM_DH_PKCS_KEY_PAIR_GEN, 1024, 4096, kGenerateKeyPair),   \
  M(CKM_DH_PKCS_DERIVE, 1024, 4096, kDerive), M(CKM_DES3_KEY_GEN, 24, 24, kGenerate),                    \
  M(CKM_DES3_ECB, 16, 24, kCipherWrap, "DES-EDE3"), M(CKM_DES3_CBC, 16, 24, kCipherWrap, "DES-EDE3-CBC"), \
  M(CKM_DES3_MAC, 16, 24, kSignVerify, "DES-EDE3-CBC"),                                                  \
  M(CKM_DES3_MAC_GENERAL, 16, 24, kSignVerify, "DES-EDE3-CBC"),                                          \
  M(CKM_DES3_CBC_PAD, 16, 24, kCipherWrap, "DES-EDE3-CBC"), M(CKM_SHA_1, 0, 0, kDigest, "SHA1"),         \
  M(CKM_SHA_1_HMAC, 0, 20, kSignVerify, "SHA1"), M(CKM_SHA_1_HMAC_GENERAL, 0, 20, kSignVerify, "SHA1"),  \
  M(CKM_GENERIC_SECRET_KEY_GEN, 0, 0, kGenerate), M(CKM_AES_KEY_GEN, 16, 32, kGenerate),                 \
  M(CKM_AES_ECB, 16, 32, kCipherWrap), M(CKM_AES_CBC, 16, 32, kCipherWrap),                              \
  M(CKM_AES_MAC, 16, 32, kSignVerify), M(CKM_AES_MAC_GENERAL, 16, 32, kSignVerify),                      \
  M(CKM_AES_CBC_PAD, 16, 32, kCipherWrap), M(CKM_DSA_PARAMETER_GEN, 1024, 4096, kGenerate),              \
  M(CKM_DH_PKCS_PARAMETER_GEN, 1024, 4096, kGenerate), M(CKM_SHA224_RSA_PKCS, 1024, 8192, kAll),         \
  M(CKM_SHA256_RSA_PKCS, 1024, 8192, kAll), M(CKM_SHA384_RSA_PKCS, 1024, 8192, kAll),                    \
  M(CKM_SHA512_RSA_PKCS, 1024, 8192, kAll), M(CKM_SHA224, 0, 0, kDigest, "SHA224"),                      \
  M(CKM_SHA224_HMAC, 0, 28, kSignVerify, "SHA224"), M(CKM_SHA224_HMAC_GENERAL, 0, 28, kSignVerify, "SHA224"), \
  M(CKM_SHA256, 0, 0, kDigest, "SHA256"), M(CKM_SHA256_HMAC, 0, 32, kSignVerify, "SHA256"),              \
  M(CKM_SHA256_HMAC_GENERAL, 0, 32, kSignVerify, "SHA256"), M(CKM_SHA384, 0, 0, kDigest, "SHA384"),      \
  M(CKM_SHA384_HMAC, 0, 48, kSignVerify, "SHA384"), M(CKM_SHA384_HMAC_GENERAL, 0, 48, kSignVerify, "SHA384"), \
  M(CKM_SHA512, 0, 0, kDigest, "SHA512"), M(CKM_SHA512_HMAC, 0, 64, kSignVerify, "SHA512"),              \
  M(CKM_SHA512_HMAC_GENERAL, 0, 64, kSignVerify, "SHA512"),                                              \
  M(CKM_ECDSA_KEY_PAIR_GEN, 163, 571, kEcKeyPair | EC), M(CKM_ECDSA, 163, 571, kEcSign | EC),            \
  M(CKM_ECDSA_SHA1, 163, 571, kEcSign | EC), M(CKM_ECDH1_DERIVE, 163, 571, kEcDerive | EC),              \
  M(CKM_AES_GCM, 16, 32, kCipher), M(CKM_AES_OFB, 16, 32, kCipherWrap), M(CKM_AES_CFB8, 16, 32, kCipherWrap), \
  M(CKM_AES_CFB128, 16, 32, kCipherWrap)

MechanismEntry kPlainA[] = {ZYN_PLAIN_ROWS(0)};
MechanismEntry kFipsA[] = {ZYN_FIPS_ROWS(0)};
MechanismEntry kPlainB[] = {ZYN_PLAIN_ROWS(CKF_EC_ECPARAMETERS)};
MechanismEntry kFipsB[] = {ZYN_FIPS_ROWS(CKF_EC_ECPARAMETERS)};
#undef ZYN_PLAIN_ROWS
#undef ZYN_FIPS_ROWS

static_assert(std::size(kPlainA) == 115 && std::size(kPlainB) == 115);
static_assert(std::size(kFipsA) == 51 && std::size(kFipsB) == 51);

// The directory pairs each table with its row count.
struct TableEntry {
  MechanismEntry *rows;
  uint32_t count;
};
const TableEntry kDirectory[] = {
    {kPlainA, std::size(kPlainA)},
    {kFipsA, std::size(kFipsA)},
    {kPlainB, std::size(kPlainB)},
    {kFipsB, std::size(kFipsB)},
};

bool HigherFirst(const MechanismEntry &a, const MechanismEntry &b) { return a.type > b.type; }

std::once_flag sorted_once;

}  // namespace

void MechanismTablesSort() {
  std::call_once(sorted_once, [] {
    for (const TableEntry &table : kDirectory) std::sort(table.rows, table.rows + table.count, HigherFirst);
  });
}

const MechanismEntry *MechanismTableFor(MechanismTableKind kind, bool current, uint32_t *count) {
  MechanismTablesSort();
  size_t index = (kind == MechanismTableKind::kPlain ? 0 : 1) + (current ? 0 : 2);
  if (count != nullptr) *count = kDirectory[index].count;
  return kDirectory[index].rows;
}

double MechanismVersionNumber(const char *version_text) {
  if (version_text == nullptr) return 0;
  double number = 0, weight = 1;
  const char *p = version_text;
  for (;;) {
    double component = 0;
    while (*p >= '0' && *p <= '9') component = component * 10 + (*p++ - '0');
    number += component * weight;
    if (*p != '.') break;
    ++p;
    weight /= 100;
  }
  return number;
}

bool MechanismVersionIsCurrent(const char *version_text) {
  // Compare with a small margin: 1.09 is not exact in binary floating point.
  return MechanismVersionNumber(version_text) >= 1.09 - 1e-9;
}

const MechanismEntry *MechanismFind(const MechanismEntry *table, uint32_t count, CK_MECHANISM_TYPE type) {
  if (table == nullptr) return nullptr;
  const MechanismEntry *end = table + count;
  const MechanismEntry *row = std::lower_bound(
      table, end, type, [](const MechanismEntry &entry, CK_MECHANISM_TYPE t) { return entry.type > t; });
  return row != end && row->type == type ? row : nullptr;
}

CK_RV MechanismGetList(const CK_MECHANISM_TYPE *types, uint32_t count, CK_MECHANISM_TYPE_PTR pMechanismList,
                       CK_ULONG_PTR pulCount) {
  if (pulCount == nullptr) return CKR_ARGUMENTS_BAD;
  if (types == nullptr) count = 0;
  if (pMechanismList == nullptr) {
    *pulCount = count;
    return CKR_OK;
  }
  CK_RV rv = CKR_BUFFER_TOO_SMALL;
  if (*pulCount >= count) {
    if (count != 0) memcpy(pMechanismList, types, count * sizeof(CK_MECHANISM_TYPE));
    rv = CKR_OK;
  }
  *pulCount = count;
  return rv;
}

CK_RV MechanismGetInfo(const MechanismEntry *table, uint32_t count, CK_MECHANISM_TYPE type,
                       CK_MECHANISM_INFO_PTR pInfo) {
  const MechanismEntry *entry = MechanismFind(table, count, type);
  if (entry == nullptr) return CKR_MECHANISM_INVALID;
  if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
  *pInfo = entry->info;
  return CKR_OK;
}
