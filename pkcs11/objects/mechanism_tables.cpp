/*
 * Holds the fixed lists of cryptographic mechanisms a slot reports, and answers queries about
 * them. Two constant row lists are copied at compile time into four writable tables, two of them
 * with an extra elliptic-curve flag. A version text is turned into a number that picks between the
 * variants, and the table kind picks between plain and FIPS. The tables are sorted in place once
 * per process, after which they are only read. Lookups are binary searches, so a table must have
 * been through that sort first; fetching it with MechanismTableFor ensures this.
 */
#include "objects/mechanism_tables.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <mutex>

#include "objects/copy_out.h"

namespace {

// The sets overlap by design: kCipherWrap contains the kCipher bits, and kAll is kCipherWrap with
// kSignVerify (0x60300 | 0x2800 = 0x62B00). Despite its name, kAll has no digest, generate or
// derive bits.
constexpr CK_FLAGS kCipher = 0x300, kDigest = 0x400, kSignVerify = 0x2800, kGenerate = 0x8000,
                   kGenerateKeyPair = 0x10000, kCipherWrap = 0x60300, kAll = 0x62B00, kDerive = 0x80000;
// Rows whose operations the token refuses carry no operation flag, so the
// flags tell the truth: the RC2 MACs (refused), the CAST MACs (no cipher is
// known for them), the 8-bit DES feedback modes (no cipher). The RSA rows
// with a digest sign and verify only.
constexpr CK_FLAGS kRefused = 0, kRsaDigestSign = kSignVerify;
// The curve capabilities every elliptic-curve row reports.
constexpr CK_FLAGS kEcCurves = CKF_EC_F_P | CKF_EC_F_2M | CKF_EC_NAMEDCURVE | CKF_EC_UNCOMPRESS;
// The curve bits do not overlap the operation bits, so WithEcParameters can recognise an
// elliptic-curve row from its flags alone. A new elliptic-curve row should take its flags from
// here, or variant B will not extend it.
constexpr CK_FLAGS kEcKeyPair = kEcCurves | kGenerateKeyPair, kEcSign = kEcCurves | kSignVerify,
                   kEcDerive = kEcCurves | kDerive;

// Being constexpr, this lets the row lists be built at compile time. The unit of min and max
// depends on the mechanism: the RSA rows count bits (512 to 8192), the AES rows count bytes (16 to
// 32). The name pointer is stored as given, not copied, so it must outlive the tables; the string
// literals used below do.
constexpr MechanismEntry Mechanism(CK_MECHANISM_TYPE type, CK_ULONG min, CK_ULONG max, CK_FLAGS flags,
                                   const char *name = nullptr) {
  // The inner braces fill the CK_MECHANISM_INFO member, in the order smallest key, largest key,
  // flags.
  return {type, {min, max, flags}, name};
}

// Plain table, as a current module offers it (variant A), in its stored order.
constexpr std::array kPlainRows = {
    Mechanism(CKM_RSA_PKCS_KEY_PAIR_GEN, 512, 8192, kGenerateKeyPair),
    Mechanism(CKM_RSA_X_509, 512, 8192, kAll),
    Mechanism(CKM_RSA_PKCS, 512, 8192, kAll),
    Mechanism(CKM_MD2_RSA_PKCS, 512, 8192, kSignVerify),
    Mechanism(CKM_MD5_RSA_PKCS, 512, 8192, kSignVerify),
    Mechanism(CKM_SHA1_RSA_PKCS, 512, 8192, kSignVerify),
    Mechanism(CKM_RIPEMD160_RSA_PKCS, 512, 8192, kSignVerify),
    Mechanism(CKM_DSA_KEY_PAIR_GEN, 512, 4096, kGenerateKeyPair),
    Mechanism(CKM_DSA, 512, 4096, kSignVerify),
    Mechanism(CKM_DSA_SHA1, 512, 4096, kSignVerify),
    Mechanism(CKM_DH_PKCS_KEY_PAIR_GEN, 512, 4096, kGenerateKeyPair),
    Mechanism(CKM_DH_PKCS_DERIVE, 512, 4096, kDerive),
    Mechanism(CKM_RC2_KEY_GEN, 1, 128, kGenerate),
    Mechanism(CKM_RC2_ECB, 1, 128, kCipherWrap, "RC2-ECB"),
    Mechanism(CKM_RC2_CBC, 1, 128, kCipherWrap, "RC2-CBC"),
    Mechanism(CKM_RC2_MAC, 1, 128, kRefused, "RC2-CBC"),
    Mechanism(CKM_RC2_MAC_GENERAL, 1, 64, kRefused, "RC2-CBC"),
    Mechanism(CKM_RC2_CBC_PAD, 1, 128, kCipherWrap, "RC2-CBC"),
    Mechanism(CKM_RC4_KEY_GEN, 1, 256, kGenerate),
    Mechanism(CKM_RC4, 0, 256, kCipher, "RC4"),
    Mechanism(CKM_DES_KEY_GEN, 8, 8, kGenerate),
    Mechanism(CKM_DES_ECB, 8, 8, kCipherWrap, "DES-ECB"),
    Mechanism(CKM_DES_CBC, 8, 8, kCipherWrap, "DES-CBC"),
    Mechanism(CKM_DES_MAC, 8, 8, kSignVerify, "DES-CBC"),
    Mechanism(CKM_DES_MAC_GENERAL, 8, 8, kSignVerify, "DES-CBC"),
    Mechanism(CKM_DES_CBC_PAD, 8, 8, kCipherWrap, "DES-CBC"),
    Mechanism(CKM_DES3_KEY_GEN, 24, 24, kGenerate),
    Mechanism(CKM_DES3_ECB, 16, 24, kCipherWrap, "DES-EDE3"),
    Mechanism(CKM_DES3_CBC, 16, 24, kCipherWrap, "DES-EDE3-CBC"),
    Mechanism(CKM_DES3_MAC, 16, 24, kSignVerify, "DES-EDE3-CBC"),
    Mechanism(CKM_DES3_MAC_GENERAL, 16, 24, kSignVerify, "DES-EDE3-CBC"),
    Mechanism(CKM_DES3_CBC_PAD, 16, 24, kCipherWrap, "DES-EDE3-CBC"),
    Mechanism(CKM_MD2, 16, 16, kDigest, "MD2"),
    Mechanism(CKM_MD2_HMAC, 0, 16, kSignVerify, "MD2"),
    Mechanism(CKM_MD2_HMAC_GENERAL, 0, 16, kSignVerify, "MD2"),
    Mechanism(CKM_MD5, 16, 16, kDigest, "MD5"),
    Mechanism(CKM_MD5_HMAC, 0, 16, kSignVerify, "MD5"),
    Mechanism(CKM_MD5_HMAC_GENERAL, 0, 16, kSignVerify, "MD5"),
    Mechanism(CKM_SHA_1, 20, 20, kDigest, "SHA1"),
    Mechanism(CKM_SHA_1_HMAC, 0, 20, kSignVerify, "SHA1"),
    Mechanism(CKM_SHA_1_HMAC_GENERAL, 0, 20, kSignVerify, "SHA1"),
    Mechanism(CKM_RIPEMD160, 20, 20, kDigest, "RIPEMD160"),
    Mechanism(CKM_RIPEMD160_HMAC, 0, 20, kSignVerify, "RIPEMD160"),
    Mechanism(CKM_RIPEMD160_HMAC_GENERAL, 0, 20, kSignVerify, "RIPEMD160"),
    Mechanism(CKM_CAST_KEY_GEN, 1, 8, kGenerate),
    Mechanism(CKM_CAST128_KEY_GEN, 1, 16, kGenerate),
    Mechanism(CKM_CAST_ECB, 1, 16, kCipherWrap, "CAST5-ECB"),
    Mechanism(CKM_CAST_CBC, 1, 16, kCipherWrap, "CAST5-CBC"),
    Mechanism(CKM_CAST_MAC, 1, 16, kRefused),
    Mechanism(CKM_CAST_MAC_GENERAL, 1, 16, kRefused),
    Mechanism(CKM_CAST_CBC_PAD, 1, 16, kCipherWrap, "CAST5-CBC"),
    Mechanism(CKM_GENERIC_SECRET_KEY_GEN, 0, 0, kGenerate),
    Mechanism(CKM_CAMELLIA_KEY_GEN, 16, 32, kGenerate),
    Mechanism(CKM_CAMELLIA_ECB, 16, 32, kCipherWrap),
    Mechanism(CKM_CAMELLIA_CBC, 16, 32, kCipherWrap),
    Mechanism(CKM_CAMELLIA_MAC, 16, 32, kSignVerify),
    Mechanism(CKM_CAMELLIA_MAC_GENERAL, 16, 32, kSignVerify),
    Mechanism(CKM_CAMELLIA_CBC_PAD, 16, 32, kCipherWrap),
    Mechanism(CKM_AES_KEY_GEN, 16, 32, kGenerate),
    Mechanism(CKM_AES_ECB, 16, 32, kCipherWrap),
    Mechanism(CKM_AES_CBC, 16, 32, kCipherWrap),
    Mechanism(CKM_AES_MAC, 16, 32, kSignVerify),
    Mechanism(CKM_AES_MAC_GENERAL, 16, 32, kSignVerify),
    Mechanism(CKM_AES_CBC_PAD, 16, 32, kCipherWrap),
    Mechanism(CKM_DSA_PARAMETER_GEN, 512, 4096, kGenerate),
    Mechanism(CKM_DH_PKCS_PARAMETER_GEN, 512, 4096, kGenerate),
    Mechanism(CKM_SHA224_RSA_PKCS, 512, 8192, kRsaDigestSign),
    Mechanism(CKM_SHA256_RSA_PKCS, 512, 8192, kRsaDigestSign),
    Mechanism(CKM_SHA384_RSA_PKCS, 512, 8192, kRsaDigestSign),
    Mechanism(CKM_SHA512_RSA_PKCS, 512, 8192, kRsaDigestSign),
    Mechanism(CKM_SHA224, 28, 28, kDigest, "SHA224"),
    Mechanism(CKM_SHA224_HMAC, 0, 28, kSignVerify, "SHA224"),
    Mechanism(CKM_SHA224_HMAC_GENERAL, 0, 28, kSignVerify, "SHA224"),
    Mechanism(CKM_SHA256, 32, 32, kDigest, "SHA256"),
    Mechanism(CKM_SHA256_HMAC, 0, 32, kSignVerify, "SHA256"),
    Mechanism(CKM_SHA256_HMAC_GENERAL, 0, 32, kSignVerify, "SHA256"),
    Mechanism(CKM_SHA384, 48, 48, kDigest, "SHA384"),
    Mechanism(CKM_SHA384_HMAC, 0, 48, kSignVerify, "SHA384"),
    Mechanism(CKM_SHA384_HMAC_GENERAL, 0, 48, kSignVerify, "SHA384"),
    Mechanism(CKM_SHA512, 64, 64, kDigest, "SHA512"),
    Mechanism(CKM_SHA512_HMAC, 0, 64, kSignVerify, "SHA512"),
    Mechanism(CKM_SHA512_HMAC_GENERAL, 0, 64, kSignVerify, "SHA512"),
    Mechanism(CKM_DES_CFB8, 8, 8, kRefused, "DES-CFB8"),
    Mechanism(CKM_DES_OFB8, 8, 8, kRefused, "DES-OFB"),
    Mechanism(CKM_BLOWFISH_KEY_GEN, 4, 56, kGenerate),
    Mechanism(CKM_BLOWFISH_CBC, 4, 56, kCipherWrap, "blowfish"),
    Mechanism(CKM_ECDSA_KEY_PAIR_GEN, 112, 571, kEcKeyPair),
    Mechanism(CKM_ECDSA, 112, 571, kEcSign),
    Mechanism(CKM_ECDSA_SHA1, 112, 571, kEcSign),
    Mechanism(CKM_ECDH1_DERIVE, 112, 571, kEcDerive),
    Mechanism(CKM_AES_GCM, 16, 32, kCipher),
    Mechanism(CKM_AES_OFB, 16, 32, kCipherWrap),
    Mechanism(CKM_AES_CFB8, 16, 32, kCipherWrap),
    Mechanism(CKM_AES_CFB128, 16, 32, kCipherWrap),
    Mechanism(CKM_SHA1_RSA_PKCS_PSS, 512, 8192, kSignVerify),
    Mechanism(CKM_SHA224_RSA_PKCS_PSS, 512, 8192, kSignVerify),
    Mechanism(CKM_SHA256_RSA_PKCS_PSS, 512, 8192, kSignVerify),
    Mechanism(CKM_SHA384_RSA_PKCS_PSS, 512, 8192, kSignVerify),
    Mechanism(CKM_SHA512_RSA_PKCS_PSS, 512, 8192, kSignVerify),
    Mechanism(CKM_SHA3_224, 28, 28, kDigest, "SHA3-224"),
    Mechanism(CKM_SHA3_224_HMAC, 0, 28, kSignVerify, "SHA3-224"),
    Mechanism(CKM_SHA3_224_HMAC_GENERAL, 0, 28, kSignVerify, "SHA3-224"),
    Mechanism(CKM_SHA3_256, 32, 32, kDigest, "SHA3-256"),
    Mechanism(CKM_SHA3_256_HMAC, 0, 32, kSignVerify, "SHA3-256"),
    Mechanism(CKM_SHA3_256_HMAC_GENERAL, 0, 32, kSignVerify, "SHA3-256"),
    Mechanism(CKM_SHA3_384, 48, 48, kDigest, "SHA3-384"),
    Mechanism(CKM_SHA3_384_HMAC, 0, 48, kSignVerify, "SHA3-384"),
    Mechanism(CKM_SHA3_384_HMAC_GENERAL, 0, 48, kSignVerify, "SHA3-384"),
    Mechanism(CKM_SHA3_512, 64, 64, kDigest, "SHA3-512"),
    Mechanism(CKM_SHA3_512_HMAC, 0, 64, kSignVerify, "SHA3-512"),
    Mechanism(CKM_SHA3_512_HMAC_GENERAL, 0, 64, kSignVerify, "SHA3-512"),
    Mechanism(CKM_SHA3_224_RSA_PKCS, 512, 8192, kRsaDigestSign),
    Mechanism(CKM_SHA3_256_RSA_PKCS, 512, 8192, kRsaDigestSign),
    Mechanism(CKM_SHA3_384_RSA_PKCS, 512, 8192, kRsaDigestSign),
    Mechanism(CKM_SHA3_512_RSA_PKCS, 512, 8192, kRsaDigestSign),
};

// FIPS table: RSA, DSA and DH rows from 1024 bits, digests without sizes,
// elliptic curves from 163 bits.
constexpr std::array kFipsRows = {
    Mechanism(CKM_RSA_PKCS_KEY_PAIR_GEN, 1024, 8192, kGenerateKeyPair),
    Mechanism(CKM_RSA_X_509, 1024, 8192, kAll),
    Mechanism(CKM_RSA_PKCS, 1024, 8192, kAll),
    Mechanism(CKM_SHA1_RSA_PKCS, 1024, 8192, kSignVerify),
    Mechanism(CKM_DSA_KEY_PAIR_GEN, 1024, 4096, kGenerateKeyPair),
    Mechanism(CKM_DSA, 1024, 4096, kSignVerify),
    Mechanism(CKM_DSA_SHA1, 1024, 4096, kSignVerify),
    Mechanism(CKM_DH_PKCS_KEY_PAIR_GEN, 1024, 4096, kGenerateKeyPair),
    Mechanism(CKM_DH_PKCS_DERIVE, 1024, 4096, kDerive),
    Mechanism(CKM_DES3_KEY_GEN, 24, 24, kGenerate),
    Mechanism(CKM_DES3_ECB, 16, 24, kCipherWrap, "DES-EDE3"),
    Mechanism(CKM_DES3_CBC, 16, 24, kCipherWrap, "DES-EDE3-CBC"),
    Mechanism(CKM_DES3_MAC, 16, 24, kSignVerify, "DES-EDE3-CBC"),
    Mechanism(CKM_DES3_MAC_GENERAL, 16, 24, kSignVerify, "DES-EDE3-CBC"),
    Mechanism(CKM_DES3_CBC_PAD, 16, 24, kCipherWrap, "DES-EDE3-CBC"),
    Mechanism(CKM_SHA_1, 0, 0, kDigest, "SHA1"),
    Mechanism(CKM_SHA_1_HMAC, 0, 20, kSignVerify, "SHA1"),
    Mechanism(CKM_SHA_1_HMAC_GENERAL, 0, 20, kSignVerify, "SHA1"),
    Mechanism(CKM_GENERIC_SECRET_KEY_GEN, 0, 0, kGenerate),
    Mechanism(CKM_AES_KEY_GEN, 16, 32, kGenerate),
    Mechanism(CKM_AES_ECB, 16, 32, kCipherWrap),
    Mechanism(CKM_AES_CBC, 16, 32, kCipherWrap),
    Mechanism(CKM_AES_MAC, 16, 32, kSignVerify),
    Mechanism(CKM_AES_MAC_GENERAL, 16, 32, kSignVerify),
    Mechanism(CKM_AES_CBC_PAD, 16, 32, kCipherWrap),
    Mechanism(CKM_DSA_PARAMETER_GEN, 1024, 4096, kGenerate),
    Mechanism(CKM_DH_PKCS_PARAMETER_GEN, 1024, 4096, kGenerate),
    Mechanism(CKM_SHA224_RSA_PKCS, 1024, 8192, kRsaDigestSign),
    Mechanism(CKM_SHA256_RSA_PKCS, 1024, 8192, kRsaDigestSign),
    Mechanism(CKM_SHA384_RSA_PKCS, 1024, 8192, kRsaDigestSign),
    Mechanism(CKM_SHA512_RSA_PKCS, 1024, 8192, kRsaDigestSign),
    Mechanism(CKM_SHA224, 0, 0, kDigest, "SHA224"),
    Mechanism(CKM_SHA224_HMAC, 0, 28, kSignVerify, "SHA224"),
    Mechanism(CKM_SHA224_HMAC_GENERAL, 0, 28, kSignVerify, "SHA224"),
    Mechanism(CKM_SHA256, 0, 0, kDigest, "SHA256"),
    Mechanism(CKM_SHA256_HMAC, 0, 32, kSignVerify, "SHA256"),
    Mechanism(CKM_SHA256_HMAC_GENERAL, 0, 32, kSignVerify, "SHA256"),
    Mechanism(CKM_SHA384, 0, 0, kDigest, "SHA384"),
    Mechanism(CKM_SHA384_HMAC, 0, 48, kSignVerify, "SHA384"),
    Mechanism(CKM_SHA384_HMAC_GENERAL, 0, 48, kSignVerify, "SHA384"),
    Mechanism(CKM_SHA512, 0, 0, kDigest, "SHA512"),
    Mechanism(CKM_SHA512_HMAC, 0, 64, kSignVerify, "SHA512"),
    Mechanism(CKM_SHA512_HMAC_GENERAL, 0, 64, kSignVerify, "SHA512"),
    Mechanism(CKM_ECDSA_KEY_PAIR_GEN, 163, 571, kEcKeyPair),
    Mechanism(CKM_ECDSA, 163, 571, kEcSign),
    Mechanism(CKM_ECDSA_SHA1, 163, 571, kEcSign),
    Mechanism(CKM_ECDH1_DERIVE, 163, 571, kEcDerive),
    Mechanism(CKM_AES_GCM, 16, 32, kCipher),
    Mechanism(CKM_AES_OFB, 16, 32, kCipherWrap),
    Mechanism(CKM_AES_CFB8, 16, 32, kCipherWrap),
    Mechanism(CKM_AES_CFB128, 16, 32, kCipherWrap),
};

// Variant B, for older modules: the elliptic-curve rows add CKF_EC_ECPARAMETERS.
template <size_t N>
constexpr std::array<MechanismEntry, N> WithEcParameters(std::array<MechanismEntry, N> rows) {
  // The array came in by value, so these edits touch a copy and the variant A rows keep their
  // flags.
  for (MechanismEntry &row : rows) {
    // One shared curve bit is enough to match. The ECDSA key pair, ECDSA, ECDSA with SHA-1 and
    // ECDH rows match; CKM_DH_PKCS_DERIVE carries only kDerive and is left alone.
    if ((row.info.flags & kEcCurves) != 0) row.info.flags |= CKF_EC_ECPARAMETERS;
  }
  return rows;
}

// The four tables in use; writable, since start-up sorts them in place.
constinit std::array kPlainA = kPlainRows;
// With constinit the rows are in place before any run-time initialiser executes, so code running
// during static initialisation cannot find a table empty. Unlike constexpr it leaves the array
// writable, which the sort needs.
constinit std::array kFipsA = kFipsRows;
constinit std::array kPlainB = WithEcParameters(kPlainRows);
constinit std::array kFipsB = WithEcParameters(kFipsRows);

// Adding or removing a row breaks the build here until the count is updated, so an accidental edit
// to a list is noticed. Both variants of a kind have equal counts because WithEcParameters changes
// flags only.
static_assert(std::size(kPlainA) == 115 && std::size(kPlainB) == 115);
static_assert(std::size(kFipsA) == 51 && std::size(kFipsB) == 51);

// The directory pairs each table with its row count.
struct TableEntry {
  // Not const, because MechanismTablesSort writes through this pointer even though the directory
  // itself is const.
  MechanismEntry *rows;
  uint32_t count;
};
// The order is a contract with the index arithmetic in MechanismTableFor: plain before FIPS, and
// both variant A tables before the variant B ones.
const TableEntry kDirectory[] = {
    {kPlainA.data(), kPlainA.size()},
    {kFipsA.data(), kFipsA.size()},
    {kPlainB.data(), kPlainB.size()},
    {kFipsB.data(), kFipsB.size()},
};

// Must stay a strict comparison, since std::sort requires that a row never orders before itself.
// The comparison inside MechanismFind has to express the same order; changing one without the
// other breaks the lookup.
bool HigherFirst(const MechanismEntry &a, const MechanismEntry &b) { return a.type > b.type; }

// One flag covers all four tables, so they are sorted together whichever one is asked for first.
std::once_flag sorted_once;

}  // namespace

void MechanismTablesSort() {
  // A thread that arrives while another is sorting waits here until the sort is done. After that
  // no code here writes the tables, so readers need no lock.
  std::call_once(sorted_once, [] {
    for (const TableEntry &table : kDirectory) std::sort(table.rows, table.rows + table.count, HigherFirst);
  });
}

// The returned rows live in static storage: the caller must not free them, and they stay valid for
// the whole process. A caller that does not need the row count may pass null for it.
const MechanismEntry *MechanismTableFor(MechanismTableKind kind, bool current, uint32_t *count) {
  MechanismTablesSort();
  // The kind gives 0 or 1 and an older module adds 2. FIPS with an older module is 1 + 2 = 3,
  // which is kFipsB.
  size_t index = (kind == MechanismTableKind::kPlain ? 0 : 1) + (current ? 0 : 2);
  if (count != nullptr) *count = kDirectory[index].count;
  return kDirectory[index].rows;
}

double MechanismVersionNumber(const char *version_text) {
  if (version_text == nullptr) return 0;
  double number = 0, weight = 1;
  const char *p = version_text;
  for (;;) {
    // Starts again at zero for each component, so a missing one counts as 0: "1..4" reads as
    // 1.0004.
    double component = 0;
    while (*p >= '0' && *p <= '9') component = component * 10 + (*p++ - '0');
    number += component * weight;
    // The end of the text stops the loop, and so does any other character that is neither digit
    // nor dot, so "1.9.4-x" reads the same as "1.9.4".
    if (*p != '.') break;
    ++p;
    // Dividing by 100 rather than 10 makes "1.9" and "1.09" equal and places "1.10" above both;
    // read as a plain decimal, 1.9 would come out above 1.10.
    weight /= 100;
  }
  return number;
}

// For example, "1.9" passes, while "1.8.22" gives 1.0822 and does not. The margin is far smaller
// than a step of one in the third component, 0.0001, so it cannot lift an earlier release such as
// "1.8.99" over the limit.
bool MechanismVersionIsCurrent(const char *version_text) {
  // Compare with a small margin: 1.09 is not exact in binary floating point.
  return MechanismVersionNumber(version_text) >= 1.09 - 1e-9;
}

// The table must already be sorted highest first, because nothing here checks the order. The
// result points into the table and is not a copy.
const MechanismEntry *MechanismFind(const MechanismEntry *table, uint32_t count, CK_MECHANISM_TYPE type) {
  if (table == nullptr) return nullptr;
  const MechanismEntry *end = table + count;
  // With descending rows, "entry.type > t" makes lower_bound stop at the first row whose type is
  // not above the wanted one. In rows 9, 5, 1 a search for 5 stops at 5, and a search for 4 stops
  // at 1.
  const MechanismEntry *row = std::lower_bound(
      table, end, type, [](const MechanismEntry &entry, CK_MECHANISM_TYPE t) { return entry.type > t; });
  // The search yields a position even for an absent type, so the type is compared again. The end
  // test comes first because a type below every row, or a count of zero, gives end, which must not
  // be dereferenced.
  return row != end && row->type == type ? row : nullptr;
}

// Takes a bare array of types, not a table: MechanismEntry rows also hold sizes and a name, so
// their types do not lie side by side for a block copy.
CK_RV MechanismGetList(const CK_MECHANISM_TYPE *types, uint32_t count, CK_MECHANISM_TYPE_PTR pMechanismList,
                       CK_ULONG_PTR pulCount) {
  // A null array forces the count to zero whatever the caller passed, so the null pointer is never
  // paired with a positive length.
  return CopyOut(types, types != nullptr ? count : 0, sizeof(CK_MECHANISM_TYPE), pMechanismList, pulCount);
}

CK_RV MechanismGetInfo(const MechanismEntry *table, uint32_t count, CK_MECHANISM_TYPE type,
                       CK_MECHANISM_INFO_PTR pInfo) {
  // A null table also ends up as not found, so a slot without one answers CKR_MECHANISM_INVALID
  // for each type.
  const MechanismEntry *entry = MechanismFind(table, count, type);
  if (entry == nullptr) return CKR_MECHANISM_INVALID;
  // Checked after the lookup, so an unknown mechanism with a null pInfo reports
  // CKR_MECHANISM_INVALID rather than CKR_ARGUMENTS_BAD. Swapping the two checks would change the
  // code callers see.
  if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
  *pInfo = entry->info;
  return CKR_OK;
}
