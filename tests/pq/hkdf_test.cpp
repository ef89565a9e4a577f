// HKDF over the module's HMAC: RFC 5869 vectors, the block limit, output
// lengths and argument checks, and agreement with Python's hmac for other
// digests.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdio.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "hex.h"
#include "pylzyns.h"
#include "pylzyns_util.h"

namespace {

// salt_given separates a case without a salt, which is passed as a null pointer, from one whose
// salt is given.
struct Rfc5869Case {
  int number = 0;
  std::string hash;
  Bytes ikm, salt, info, prk, okm;
  bool salt_given = true;
  size_t length = 0;
};

// Reads the "Key = value" blocks of the vector file, one block per case.
std::vector<Rfc5869Case> LoadRfc5869() {
  // A file that cannot be opened yields an empty list, which the test notices through its expected
  // count of cases.
  std::ifstream in(ZYN_TEST_DATA_DIR "/rfc5869.txt");
  std::vector<Rfc5869Case> cases;
  for (std::string line; std::getline(in, line);) {
    // The separator includes both blanks, so a key with an empty value needs its trailing blank;
    // otherwise the line is skipped and the field keeps its default.
    size_t eq = line.find(" = ");
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 3);
    if (key == "Case") {
      cases.emplace_back();
      cases.back().number = std::stoi(value);
      continue;
    }
    // Fields ahead of the first "Case" line belong to no case and are dropped.
    if (cases.empty()) continue;
    Rfc5869Case &c = cases.back();
    if (key == "Hash") c.hash = value;
    if (key == "IKM") c.ikm = FromHex(value);
    if (key == "salt") {
      c.salt_given = value != "none";
      if (c.salt_given) c.salt = FromHex(value);
    }
    if (key == "info") c.info = FromHex(value);
    if (key == "L") c.length = std::stoul(value);
    if (key == "PRK") c.prk = FromHex(value);
    if (key == "OKM") c.okm = FromHex(value);
  }
  return cases;
}

// A context attached to the module found below the library's own directory.
class HkdfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zyn_ = ZYN_Init(&status_, nullptr);
    ASSERT_NE(zyn_, nullptr);
    // Either module file is enough to go on. With neither present the test is skipped, while a
    // module that exists but does not attach is a failure.
    if (!std::filesystem::exists(ZYN_NEW_MODULE_FILE) && !std::filesystem::exists(ZYN_LEGACY_MODULE_FILE)) {
      GTEST_SKIP() << "no crypto module built yet: neither " << ZYN_NEW_MODULE_FILE << " nor " << ZYN_LEGACY_MODULE_FILE
                   << " exists";
    }
    int rc = ZYN_Attach(zyn_, &status_);
    ASSERT_TRUE(rc == 0 || rc == 1) << "ZYN_Attach returned " << rc << " (" << status_.major << ", " << status_.minor
                                    << ", " << status_.description << ")";
  }
  void TearDown() override {
    // This also runs after a skip or a failed attach, so the context is released on those paths
    // too.
    if (zyn_ != nullptr) ZYN_Cleanup(zyn_, &status_);
  }
  const EVP_MD *Digest(const char *name) { return ZYN_EVP_get_digestbyname(zyn_, name); }

  // HKDF of a fixed input into out_len bytes, with a guard byte behind them;
  // returns the derived bytes, or nothing when ZYN_HKDF fails.
  bool Derive(const EVP_MD *md, size_t out_len, Bytes *out) {
    // The lengths 4, 18 and 12 leave out the terminating nulls. PythonHkdf repeats these three
    // strings in its script, so a change here must be made there as well.
    static const unsigned char kSalt[] = "salt", kKey[] = "input key material", kInfo[] = "context info";
    out->assign(out_len + 1, 0xA5);
    unsigned char *rv = ZYN_HKDF(zyn_, md, kSalt, 4, kKey, 18, kInfo, 12, out->data(), out_len);
    // The guard is checked even when the derivation fails, so a refused call must not write past
    // the end either.
    EXPECT_EQ(out->back(), 0xA5) << "byte behind the output was written";
    out->pop_back();
    // Success is reported by returning the output pointer; dropping the guard byte does not move
    // the buffer, so the comparison still holds.
    return rv == out->data();
  }

  StatusRecord status_ = {};
  FacadeContext *zyn_ = nullptr;
};

TEST_F(HkdfTest, Rfc5869Vectors) {
  std::vector<Rfc5869Case> cases = LoadRfc5869();
  ASSERT_EQ(cases.size(), 7u);
  for (const Rfc5869Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << c.number << " " << c.hash);
    const EVP_MD *md = Digest(c.hash.c_str());
    ASSERT_NE(md, nullptr);
    const unsigned char *salt = c.salt_given ? c.salt.data() : nullptr;
    // 64 bytes hold the output of SHA-512, the largest digest used in these tests.
    unsigned char prk[64];
    size_t prk_len = 0;
    ASSERT_EQ(ZYN_HKDF_Extract(zyn_, md, salt, c.salt.size(), c.ikm.data(), c.ikm.size(), prk, &prk_len), prk);
    EXPECT_EQ(ToHex(prk, prk_len), ToHex(c.prk));

    Bytes okm(c.length);
    // Expands the key just extracted, not the one in the file, so the two steps are tested as a
    // chain; the one-shot call below must then give the same bytes.
    ASSERT_EQ(ZYN_HKDF_Expand(zyn_, md, prk, prk_len, c.info.data(), c.info.size(), okm.data(), okm.size()),
              okm.data());
    EXPECT_EQ(ToHex(okm), ToHex(c.okm));

    Bytes direct(c.length);
    ASSERT_EQ(ZYN_HKDF(zyn_, md, salt, c.salt.size(), c.ikm.data(), c.ikm.size(), c.info.data(), c.info.size(),
                       direct.data(), direct.size()),
              direct.data());
    EXPECT_EQ(ToHex(direct), ToHex(c.okm));
  }
}

// At most 255 blocks; every shorter output is a prefix of the longest.
TEST_F(HkdfTest, OutputLengthsUpTo255Blocks) {
  struct Case {
    const char *digest;
    size_t block;
  };
  // HKDF numbers its blocks with a single byte, which limits the output to 255 * 32 = 8160 bytes
  // for SHA256 and 255 * 20 = 5100 for SHA1.
  for (const Case &c : {Case{"SHA256", 32}, Case{"SHA1", 20}}) {
    SCOPED_TRACE(c.digest);
    const EVP_MD *md = Digest(c.digest);
    ASSERT_NE(md, nullptr);
    Bytes longest;
    ASSERT_TRUE(Derive(md, 255 * c.block, &longest));
    // The lengths fall on, just before and just after block edges. For SHA256 the last is 8129,
    // one byte into block 255.
    for (size_t len : {size_t{1}, c.block - 1, c.block, c.block + 1, 3 * c.block - 5, 254 * c.block + 1}) {
      SCOPED_TRACE(len);
      Bytes part;
      ASSERT_TRUE(Derive(md, len, &part));
      EXPECT_EQ(ToHex(part), ToHex(longest.data(), len));
    }
    Bytes too_long;
    EXPECT_FALSE(Derive(md, 255 * c.block + 1, &too_long));
    unsigned char prk[32] = {1};
    unsigned char out[8];
    // out has only 8 bytes, so the length must be refused before anything is written.
    EXPECT_EQ(ZYN_HKDF_Expand(zyn_, md, prk, c.block, nullptr, 0, out, 255 * c.block + 1), nullptr);
    // Rounding this length up to whole blocks would overflow: SIZE_MAX + 31 wraps to 30, which
    // divided by 32 gives 0 blocks and would slip under the limit.
    EXPECT_EQ(ZYN_HKDF_Expand(zyn_, md, prk, c.block, nullptr, 0, out, SIZE_MAX), nullptr);
  }
}

TEST_F(HkdfTest, ZeroLengthOutputWritesNothingAndNullOutputFails) {
  const EVP_MD *md = Digest("SHA256");
  ASSERT_NE(md, nullptr);
  unsigned char prk[32] = {7};
  unsigned char out[4] = {0xA5, 0xA5, 0xA5, 0xA5};
  // Zero bytes is a valid request and still returns the output pointer, so callers can tell it
  // from a failure. A null output fails even at length 0, since its return value would look the
  // same as an error.
  EXPECT_EQ(ZYN_HKDF_Expand(zyn_, md, prk, sizeof prk, nullptr, 0, out, 0), out);
  EXPECT_EQ(ZYN_HKDF(zyn_, md, nullptr, 0, prk, sizeof prk, nullptr, 0, out, 0), out);
  EXPECT_EQ(ToHex(out, sizeof out), "a5a5a5a5");
  EXPECT_EQ(ZYN_HKDF_Expand(zyn_, md, prk, sizeof prk, nullptr, 0, nullptr, 0), nullptr);
  EXPECT_EQ(ZYN_HKDF_Expand(zyn_, md, prk, sizeof prk, nullptr, 0, nullptr, 42), nullptr);
  EXPECT_EQ(ZYN_HKDF(zyn_, md, nullptr, 0, prk, sizeof prk, nullptr, 0, nullptr, 42), nullptr);
}

// Bad arguments fail cleanly, and a failed extraction leaves the length alone.
TEST_F(HkdfTest, BadArgumentsFail) {
  const EVP_MD *md = Digest("SHA256");
  ASSERT_NE(md, nullptr);
  const unsigned char key[16] = {3};
  unsigned char prk[64];
  unsigned char out[42];
  // An arbitrary marker: each failing extraction up to the check below must leave it as it is.
  size_t prk_len = 12345;
  EXPECT_EQ(ZYN_HKDF_Extract(zyn_, nullptr, nullptr, 0, key, sizeof key, prk, &prk_len), nullptr);
  // A null salt is allowed only with length 0; with length 4 it is refused, and the same goes for
  // the null key of length 1 on the next line.
  EXPECT_EQ(ZYN_HKDF_Extract(zyn_, md, nullptr, 4, key, sizeof key, prk, &prk_len), nullptr);
  EXPECT_EQ(ZYN_HKDF_Extract(zyn_, md, nullptr, 0, nullptr, 1, prk, &prk_len), nullptr);
  // OpenSSL's HMAC takes its key length as an int, and the salt is the HMAC key in this step. The
  // buffer has only 16 bytes, so the refusal must come before any read.
  EXPECT_EQ(ZYN_HKDF_Extract(zyn_, md, key, size_t{INT_MAX} + 1, key, sizeof key, prk, &prk_len), nullptr);
  EXPECT_EQ(ZYN_HKDF_Extract(zyn_, md, nullptr, 0, key, sizeof key, nullptr, &prk_len), nullptr);
  EXPECT_EQ(ZYN_HKDF_Extract(nullptr, md, nullptr, 0, key, sizeof key, prk, &prk_len), nullptr);
  EXPECT_EQ(prk_len, 12345u);
  EXPECT_EQ(ZYN_HKDF_Extract(zyn_, md, nullptr, 0, key, sizeof key, prk, nullptr), nullptr);

  EXPECT_EQ(ZYN_HKDF_Expand(zyn_, nullptr, key, sizeof key, nullptr, 0, out, sizeof out), nullptr);
  EXPECT_EQ(ZYN_HKDF_Expand(zyn_, md, nullptr, 8, nullptr, 0, out, sizeof out), nullptr);
  EXPECT_EQ(ZYN_HKDF_Expand(zyn_, md, key, sizeof key, nullptr, 3, out, sizeof out), nullptr);
  EXPECT_EQ(ZYN_HKDF_Expand(zyn_, md, key, sizeof key, key, size_t{INT_MAX} + 1, out, sizeof out), nullptr);
  EXPECT_EQ(ZYN_HKDF_Expand(nullptr, md, key, sizeof key, nullptr, 0, out, sizeof out), nullptr);
  EXPECT_EQ(ZYN_HKDF(nullptr, md, nullptr, 0, key, sizeof key, nullptr, 0, out, sizeof out), nullptr);
  EXPECT_EQ(ZYN_HKDF(zyn_, nullptr, nullptr, 0, key, sizeof key, nullptr, 0, out, sizeof out), nullptr);
}

// Runs Python's hmac-based HKDF of the same input as Derive, per digest.
std::map<std::string, std::string> PythonHkdf(const std::vector<std::pair<std::string, std::string>> &digests,
                                              size_t out_len) {
  std::string names;
  // The names become separate arguments of a shell command without quoting, so they must be plain
  // words.
  for (const auto &d : digests) names += " " + d.second;
  // The script writes out HKDF by hand: extract with the salt as key, then chain blocks that each
  // hash the previous block, the info and a one-byte counter starting at 1, and cut the result to
  // n bytes.
  std::string cmd =
      "/usr/bin/python3 -c 'import hmac, sys\n"
      "n = int(sys.argv[1])\n"
      "for h in sys.argv[2:]:\n"
      "    prk = hmac.new(b\"salt\", b\"input key material\", h).digest()\n"
      "    t, okm, i = b\"\", b\"\", 1\n"
      "    while len(okm) < n:\n"
      "        t = hmac.new(prk, t + b\"context info\" + bytes([i]), h).digest(); okm += t; i += 1\n"
      "    print(h, okm[:n].hex())' " +
      std::to_string(out_len) + names;
  std::map<std::string, std::string> result;
  FILE *p = popen(cmd.c_str(), "r");
  // If Python cannot be run or stops early, the map is empty or too small, which the caller
  // catches by comparing sizes.
  if (p == nullptr) return result;
  // One output line must fit here: 100 derived bytes take 200 hex digits plus the digest name.
  char line[4096];
  while (fgets(line, sizeof line, p) != nullptr) {
    std::istringstream fields(line);
    std::string name, hex;
    fields >> name >> hex;
    result[name] = hex;
  }
  pclose(p);
  return result;
}

TEST_F(HkdfTest, OtherDigestsAgreeWithPython) {
  // Each pair holds the name the module looks up and the name Python's hmac expects; results are
  // keyed by the second.
  const std::vector<std::pair<std::string, std::string>> digests = {{"MD5", "md5"},           {"SHA224", "sha224"},
                                                                    {"SHA384", "sha384"},     {"SHA512", "sha512"},
                                                                    {"SHA3-256", "sha3_256"}, {"SHA3-512", "sha3_512"}};
  // No digest size here divides 100, so the last block is always cut: MD5 needs seven blocks of 16
  // bytes, SHA512 two of 64.
  constexpr size_t kLength = 100;
  std::map<std::string, std::string> expected = PythonHkdf(digests, kLength);
  ASSERT_EQ(expected.size(), digests.size());
  for (const auto &[ours, python] : digests) {
    SCOPED_TRACE(ours);
    const EVP_MD *md = Digest(ours.c_str());
    ASSERT_NE(md, nullptr);
    Bytes out;
    ASSERT_TRUE(Derive(md, kLength, &out));
    EXPECT_EQ(ToHex(out), expected[python]);
  }
}

}  // namespace
