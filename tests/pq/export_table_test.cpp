// Black-box tests of the export table: the built library is loaded as a
// caller would load it and every entry is reached through pyl_exp_init.
#include <argon2.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kat_support.h"
#include "pyl_exp.h"
#include "pylzyns.h"

using pqtest::Bytes;

namespace {

// Each test gets its own load of the library. Function pointers taken from the table may be called
// only while lib_ is open, so every test looks them up again instead of keeping them.
class ExportTable : public ::testing::Test {
 protected:
  void SetUp() override {
    // RTLD_NOW resolves all functions here, so a missing dependency fails with dlerror's text and
    // not in the middle of a later call. RTLD_LOCAL keeps the library's symbols from satisfying
    // references in objects loaded later.
    lib_ = dlopen(PQ_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib_, nullptr) << dlerror();
    auto init = reinterpret_cast<const ExportEntry *(*)()>(dlsym(lib_, "pyl_exp_init"));
    ASSERT_NE(init, nullptr);
    table_ = init();
  }
  void TearDown() override {
    // GoogleTest runs TearDown even after a fatal failure in SetUp, so the handle may still be
    // null.
    if (lib_ != nullptr) dlclose(lib_);
  }

  // Scans row by row for an exact, case-sensitive match and relies on the null name in the last
  // row to stop. Fn is the caller's claim about the signature: nothing checks it, so it must match
  // the row's real function. A name that is not in the table gives nullptr, which callers assert
  // on before the first call.
  template <typename Fn>
  Fn Find(const char *name) {
    for (const ExportEntry *row = table_; row->name != nullptr; row++) {
      if (std::strcmp(row->name, name) == 0) return reinterpret_cast<Fn>(row->function);
    }
    return nullptr;
  }

  // True when a context without options brings up a crypto module, which the
  // random source needs.
  bool ModuleAttaches() {
    // decltype takes the signatures from the header, while the addresses come from the loaded
    // library, so the probe runs the same code as the table's functions.
    auto init = reinterpret_cast<decltype(&ZYN_Init)>(dlsym(lib_, "ZYN_Init"));
    auto attach = reinterpret_cast<decltype(&ZYN_Attach)>(dlsym(lib_, "ZYN_Attach"));
    auto cleanup = reinterpret_cast<decltype(&ZYN_Cleanup)>(dlsym(lib_, "ZYN_Cleanup"));
    if (init == nullptr || attach == nullptr || cleanup == nullptr) return false;
    StatusRecord status{};
    FacadeContext *ctx = init(&status, nullptr);
    if (ctx == nullptr) return false;
    const int rc = attach(ctx, &status);
    // The context is released whether or not the attach succeeded; both 0 and 1 count as attached.
    cleanup(ctx, &status);
    return rc == 0 || rc == 1;
  }

  void *lib_ = nullptr;
  // Borrowed from the library and not freed here; dangling once TearDown has closed lib_.
  const ExportEntry *table_ = nullptr;
};

TEST_F(ExportTable, FifteenNamedRowsInOrderThenNullRow) {
  const char *expected[] = {"crypto_kem_keypair",
                            "crypto_kem_enc",
                            "crypto_kem_dec",
                            "crypto_sign_keypair",
                            "crypto_sign",
                            "crypto_sign_open",
                            "to_DIL_CRYPTO_PUBLICKEYBYTES",
                            "to_DIL_CRYPTO_SECRETKEYBYTES",
                            "to_DIL_CRYPTO_BYTES",
                            "to_BETA",
                            "to_OMEGA",
                            "argon2_hash",
                            "argon2_verify",
                            "argon2_error_message",
                            "argon2_encodedlen"};
  // The order is part of the contract, so rows are compared by index. The name check is fatal
  // because a table that ends early must stop the loop before it reads past the last row.
  for (size_t i = 0; i < 15; i++) {
    ASSERT_NE(table_[i].name, nullptr) << i;
    EXPECT_STREQ(table_[i].name, expected[i]);
    EXPECT_NE(table_[i].function, nullptr) << expected[i];
  }
  EXPECT_EQ(table_[15].name, nullptr);
  EXPECT_EQ(table_[15].function, nullptr);
  auto init = reinterpret_cast<const ExportEntry *(*)()>(dlsym(lib_, "pyl_exp_init"));
  // A second call returns the same address, so a caller may fetch the table again at any time and
  // compare pointers.
  EXPECT_EQ(init(), table_);
  // Other casings and a bare prefix such as crypto_kem, which starts three real names, must not be
  // found.
  EXPECT_EQ(Find<PylDilQueryFn>("TO_BETA"), nullptr);
  EXPECT_EQ(Find<PylDilQueryFn>("to_beta"), nullptr);
  EXPECT_EQ(Find<PylDilQueryFn>("crypto_kem"), nullptr);
}

TEST_F(ExportTable, DilithiumQueries) {
  struct Row {
    const char *name;
    uint32_t values[5];  // modes 0..3, then mode 4
  };
  // Reading across, to_DIL_CRYPTO_PUBLICKEYBYTES answers 896 for mode 0 and 1760 for mode 3. Mode
  // 4 is the first one out of range and gives 0, not an error code.
  const Row rows[] = {{"to_DIL_CRYPTO_PUBLICKEYBYTES", {896, 1184, 1472, 1760, 0}},
                      {"to_DIL_CRYPTO_SECRETKEYBYTES", {2096, 2800, 3504, 3856, 0}},
                      {"to_DIL_CRYPTO_BYTES", {1487, 2044, 2701, 3366, 0}},
                      {"to_BETA", {375, 325, 275, 175, 0}},
                      {"to_OMEGA", {64, 80, 96, 120, 0}}};
  for (const auto &row : rows) {
    auto fn = Find<PylDilQueryFn>(row.name);
    ASSERT_NE(fn, nullptr) << row.name;
    for (uint32_t mode = 0; mode < 5; mode++) EXPECT_EQ(fn(mode), row.values[mode]) << row.name << " " << mode;
    // As a signed number this mode would be -1 and pass a plain "less than 4" test, so the range
    // check has to be unsigned.
    EXPECT_EQ(fn(0xFFFFFFFFu), 0u) << row.name;
  }
}

// The Argon2 rows are libargon2's own functions and answer as it does.
TEST_F(ExportTable, Argon2RowsAnswerAsLibargon2) {
  auto message = Find<PylArgon2ErrorMessageFn>("argon2_error_message");
  auto hash = Find<PylArgon2HashFn>("argon2_hash");
  auto verify = Find<PylArgon2VerifyFn>("argon2_verify");
  auto encodedlen = Find<PylArgon2EncodedLenFn>("argon2_encodedlen");
  ASSERT_TRUE(message && hash && verify && encodedlen);
  // -35 is the value of ARGON2_VERIFY_MISMATCH, the code that verify returns for the wrong
  // password further down.
  EXPECT_STREQ(message(-35), "The password does not match the supplied hash");
  EXPECT_STREQ(message(0), "OK");

  // Both lengths are passed as 8, without the terminating null. Eight bytes is also the shortest
  // salt libargon2 accepts.
  const char pwd[] = "password";
  const char salt[] = "somesalt";
  for (int type : {0, 1, 2}) {
    for (uint32_t version : {0x10u, 0x13u}) {
      // The trace number joins both loop values: type 1 with version 0x13 (19) shows as 119.
      SCOPED_TRACE(type * 100 + static_cast<int>(version));
      // The length includes the terminating null, so a buffer of exactly this size must hold the
      // encoded string.
      const size_t len = encodedlen(2, 64, 2, 8, 32, type);
      EXPECT_EQ(len, argon2_encodedlen(2, 64, 2, 8, 32, static_cast<argon2_type>(type)));
      std::vector<char> encoded(len), direct_encoded(len);
      uint8_t raw[32], direct_raw[32];
      // Asking for the raw hash and the encoded string in one call lets both be compared with the
      // directly linked library.
      ASSERT_EQ(hash(2, 64, 2, pwd, 8, salt, 8, raw, 32, encoded.data(), len, type, version), 0);
      ASSERT_EQ(argon2_hash(2, 64, 2, pwd, 8, salt, 8, direct_raw, 32, direct_encoded.data(), len,
                            static_cast<argon2_type>(type), version),
                0);
      EXPECT_EQ(0, std::memcmp(raw, direct_raw, 32));
      EXPECT_STREQ(encoded.data(), direct_encoded.data());
      EXPECT_EQ(verify(encoded.data(), pwd, 8, type), 0);
      // The wrong password has the right length and differs only in its last letter, so the
      // rejection must come from comparing hashes.
      EXPECT_EQ(verify(encoded.data(), "passwore", 8, type), ARGON2_VERIFY_MISMATCH);
    }
  }
  // libargon2's own error: an output buffer too short for the encoding.
  char tiny[8];
  // The raw output is optional, so its null pointer is no error and the encoding is what fails:
  // "$argon2id" alone takes nine characters and tiny has eight.
  EXPECT_EQ(hash(2, 64, 1, pwd, 8, salt, 8, nullptr, 32, tiny, sizeof(tiny), 2, 0x13), ARGON2_ENCODING_FAIL);
}

// Ties an answer file to the rank k that its entries must be decapsulated with.
struct KyberFile {
  uint32_t k;
  const char *name;
};
constexpr KyberFile kKyberFiles[] = {
    {2, "kyber-round1-k2.rsp"}, {3, "kyber-round1-k3.rsp"}, {4, "kyber-round1-k4.rsp"}};
struct DilFile {
  uint32_t mode;
  const char *name;
};
constexpr DilFile kDilFiles[] = {{0, "dilithium-round1-mode0.rsp"},
                                 {1, "dilithium-round1-mode1.rsp"},
                                 {2, "dilithium-round1-mode2.rsp"},
                                 {3, "dilithium-round1-mode3.rsp"}};

// Only the two operations that need no random source are checked against recorded answers, so this
// test runs without a crypto module.
TEST_F(ExportTable, KnownAnswersDecapsulateAndVerify) {
  auto dec = Find<PylKemDecFn>("crypto_kem_dec");
  auto open = Find<PylSignOpenFn>("crypto_sign_open");
  ASSERT_TRUE(dec && open);
  for (const auto &file : kKyberFiles) {
    for (const auto &e : pqtest::ReadRsp(pqtest::DataPath(file.name))) {
      SCOPED_TRACE(std::string(file.name) + " " + e.at("count"));
      uint8_t ss[32];
      const Bytes ct = pqtest::FromHex(e.at("ct")), sk = pqtest::FromHex(e.at("sk"));
      // No lengths are passed, so the function can judge the sizes of ct and sk only by k; a file
      // paired with the wrong rank would make it read the wrong amount.
      ASSERT_EQ(dec(ss, ct.data(), sk.data(), file.k), 0);
      EXPECT_EQ(Bytes(ss, ss + 32), pqtest::FromHex(e.at("ss")));
    }
  }
  for (const auto &file : kDilFiles) {
    for (const auto &e : pqtest::ReadRsp(pqtest::DataPath(file.name))) {
      SCOPED_TRACE(std::string(file.name) + " " + e.at("count"));
      Bytes sm = pqtest::FromHex(e.at("sm"));
      const Bytes pk = pqtest::FromHex(e.at("pk")), msg = pqtest::FromHex(e.at("msg"));
      uint64_t mlen = 0;
      // Output and input are the same buffer, so opening must not overwrite signed data it still
      // needs. The length is checked before the comparison, which reads msg.size() bytes.
      ASSERT_EQ(open(sm.data(), &mlen, sm.data(), sm.size(), pk.data(), file.mode), 0);  // in place
      ASSERT_EQ(mlen, msg.size());
      EXPECT_EQ(0, std::memcmp(sm.data(), msg.data(), msg.size()));
    }
  }
}

TEST_F(ExportTable, BadRanksModesAndNullPointers) {
  auto keypair = Find<PylKemKeypairFn>("crypto_kem_keypair");
  auto enc = Find<PylKemEncFn>("crypto_kem_enc");
  auto dec = Find<PylKemDecFn>("crypto_kem_dec");
  auto sign_keypair = Find<PylSignKeypairFn>("crypto_sign_keypair");
  auto sign = Find<PylSignFn>("crypto_sign");
  auto open = Find<PylSignOpenFn>("crypto_sign_open");
  // One patterned buffer serves as every input and output, split at 4000, so that a single scan
  // can later show whether any refused call wrote to it.
  std::vector<uint8_t> buf(8000, 0xA5);
  uint8_t *p = buf.data();
  // 0x80000003 is a valid 3 with the top bit set; it catches a check that drops high bits or
  // compares signed values.
  for (uint32_t k : {0u, 1u, 5u, 0x80000003u}) {
    EXPECT_EQ(keypair(p, p + 4000, k), 2);
    EXPECT_EQ(enc(p, p + 4000, p, k), 2);
  }
  for (uint32_t mode : {4u, 5u, 0xFFFFFFFFu}) {
    uint64_t len = 7;
    EXPECT_EQ(sign_keypair(p, p + 4000, mode), 2);
    EXPECT_EQ(sign(p, &len, p + 4000, 10, p + 4000, mode), 2);
    EXPECT_EQ(len, 7u);
  }
  // This scan has to come before the open call below, which clears the first 100 bytes of the same
  // buffer.
  for (uint8_t b : buf) ASSERT_EQ(b, 0xA5);

  uint8_t ss[32];
  std::memset(ss, 0xA5, sizeof(ss));
  // Decapsulation and opening treat a bad rank or mode differently from the calls above: they
  // still return 2, but they clear their outputs so that no stale secret or message is left to be
  // used.
  EXPECT_EQ(dec(ss, p, p, 1), 2);
  for (uint8_t b : ss) EXPECT_EQ(b, 0);
  uint64_t mlen = 99;
  EXPECT_EQ(open(p, &mlen, p + 4000, 100, p + 4000, 4), 2);
  EXPECT_EQ(mlen, 0u);
  for (int i = 0; i < 100; i++) ASSERT_EQ(p[i], 0);

  // Rank and mode are valid from here on, so the null pointer alone decides the result, -1 instead
  // of 2. The 3000 bytes given to open also exceed mode 1's signature size of 2044, which rules
  // out the length as the cause.
  EXPECT_EQ(keypair(nullptr, p, 3), -1);
  EXPECT_EQ(enc(p, nullptr, p, 3), -1);
  EXPECT_EQ(dec(ss, nullptr, p, 3), -1);
  EXPECT_EQ(sign_keypair(p, nullptr, 1), -1);
  EXPECT_EQ(sign(p, nullptr, p, 1, p, 1), -1);
  EXPECT_EQ(open(p, &mlen, p, 3000, nullptr, 1), -1);
  EXPECT_EQ(open(nullptr, &mlen, p, 3000, p, 1), -1);
}

TEST_F(ExportTable, ShortSignedMessagesAreRejected) {
  auto open = Find<PylSignOpenFn>("crypto_sign_open");
  auto bytes = Find<PylDilQueryFn>("to_DIL_CRYPTO_BYTES");
  // The key buffer exceeds the largest public key, 1760 bytes, and sm exceeds the longest length
  // tried, 3365.
  std::vector<uint8_t> pk(2000, 1), sm(4000, 0x5A), out(4000, 0x77);
  for (uint32_t mode = 0; mode < 4; mode++) {
    // The last length is one byte short of a bare signature, 1486 for mode 0.
    for (uint64_t len : {uint64_t{0}, uint64_t{1}, uint64_t{bytes(mode) - 1}}) {
      SCOPED_TRACE(mode * 10000 + len);
      std::fill(out.begin(), out.end(), 0x77);
      uint64_t mlen = 0;
      EXPECT_EQ(open(out.data(), &mlen, sm.data(), len, pk.data(), mode), -1);
      // A rejected message sets the length to the largest 64-bit value, unlike a bad mode, which
      // sets it to 0.
      EXPECT_EQ(mlen, ~uint64_t{0});
      // Exactly len output bytes are cleared and the next one keeps its 0x77. With len 0 nothing
      // is written at all.
      for (uint64_t i = 0; i < len; i++) ASSERT_EQ(out[i], 0);
      EXPECT_EQ(out[len], 0x77);
    }
  }
}

// Key generation and encapsulation draw on the random source, which needs a
// crypto module behind the facade.
TEST_F(ExportTable, FreshKeysRoundTripThroughTheRandomSource) {
  if (!ModuleAttaches()) GTEST_SKIP() << "no crypto module attaches; the random source cannot start";
  auto keypair = Find<PylKemKeypairFn>("crypto_kem_keypair");
  auto enc = Find<PylKemEncFn>("crypto_kem_enc");
  auto dec = Find<PylKemDecFn>("crypto_kem_dec");
  for (uint32_t k = 2; k <= 4; k++) {
    SCOPED_TRACE(k);
    // The buffer sizes follow from the rank: k = 3 gives a public key of 1088 bytes, a secret key
    // of 2400 and a ciphertext of 1152.
    std::vector<uint8_t> pk(352 * k + 32), sk(768 * k + 96), ct(352 * k + 96), pk2(pk.size()), sk2(sk.size());
    uint8_t ss[32], ss2[32];
    ASSERT_EQ(keypair(pk.data(), sk.data(), k), 0);
    ASSERT_EQ(keypair(pk2.data(), sk2.data(), k), 0);
    // Two calls in a row must not give the same key, which a random source stuck on one output
    // would do.
    EXPECT_NE(pk, pk2);
    ASSERT_EQ(enc(ct.data(), ss, pk.data(), k), 0);
    ASSERT_EQ(dec(ss2, ct.data(), sk.data(), k), 0);
    EXPECT_EQ(0, std::memcmp(ss, ss2, 32));
  }
  auto sign_keypair = Find<PylSignKeypairFn>("crypto_sign_keypair");
  auto sign = Find<PylSignFn>("crypto_sign");
  auto open = Find<PylSignOpenFn>("crypto_sign_open");
  auto bytes = Find<PylDilQueryFn>("to_DIL_CRYPTO_BYTES");
  const char msg[] = "a message of fifty-nine bytes, signed through the table..";
  const uint64_t msg_len = sizeof(msg) - 1;
  for (uint32_t mode = 0; mode < 4; mode++) {
    SCOPED_TRACE(mode);
    // Buffers are sized through the table's own queries, as a caller without the Dilithium headers
    // would have to do.
    std::vector<uint8_t> pk(Find<PylDilQueryFn>("to_DIL_CRYPTO_PUBLICKEYBYTES")(mode));
    std::vector<uint8_t> sk(Find<PylDilQueryFn>("to_DIL_CRYPTO_SECRETKEYBYTES")(mode));
    std::vector<uint8_t> sm(msg_len + bytes(mode)), sm2(sm.size()), out(sm.size());
    ASSERT_EQ(sign_keypair(pk.data(), sk.data(), mode), 0);
    uint64_t smlen = 0, mlen = 0;
    ASSERT_EQ(sign(sm.data(), &smlen, reinterpret_cast<const uint8_t *>(msg), msg_len, sk.data(), mode), 0);
    EXPECT_EQ(smlen, sm.size());
    // Signing again with the same key must repeat every byte, so no fresh randomness may enter the
    // signature.
    ASSERT_EQ(sign(sm2.data(), &smlen, reinterpret_cast<const uint8_t *>(msg), msg_len, sk.data(), mode), 0);
    EXPECT_EQ(sm, sm2);  // deterministic
    // out is as large as the whole signed message, not just the text, because a rejection clears
    // that many bytes.
    ASSERT_EQ(open(out.data(), &mlen, sm.data(), smlen, pk.data(), mode), 0);
    ASSERT_EQ(mlen, msg_len);
    EXPECT_EQ(0, std::memcmp(out.data(), msg, msg_len));
  }
}

}  // namespace
