// A facade context on one module generation, and small helpers for the key
// tests: big numbers from hex, component slots, DER through a buffer.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "hex.h"
#include "pylzyns.h"

enum class Generation { kNew, kLegacy };

inline std::string GenerationName(const testing::TestParamInfo<Generation> &info) {
  return info.param == Generation::kNew ? "New" : "Legacy";
}

// The k-th pointer-sized slot of a module key object, as the token reaches it.
inline BIGNUM *&Slot(void *key, int k) { return reinterpret_cast<BIGNUM **>(key)[k]; }
inline int32_t &DhLengthSlot(DH *dh) { return *reinterpret_cast<int32_t *>(reinterpret_cast<void **>(dh) + 3); }

// A context attached to one module generation (FIPS approved mode "on"
// selects the legacy module), with helpers bound to it.
class KeysTest : public testing::TestWithParam<Generation> {
 protected:
  void SetUp() override {
    zyn_ = ZYN_Init(&status_, nullptr);
    ASSERT_NE(zyn_, nullptr);
    if (GetParam() == Generation::kLegacy) ZYN_SetValue(zyn_, &status_, ZYN_FIPS_APPROVED_MODE, "on");
    int attach = ZYN_Attach(zyn_, &status_);
    ASSERT_TRUE(attach == 0 || attach == 1) << status_.description;
  }
  void TearDown() override {
    for (BIGNUM *bn : owned_) ZYN_BN_clear_free(zyn_, bn);
    if (zyn_ != nullptr) ZYN_Cleanup(zyn_, &status_);
  }

  FacadeContext *zyn() const { return zyn_; }

  // A big number that the fixture frees at the end of the test.
  BIGNUM *Owned(BIGNUM *bn) {
    owned_.push_back(bn);
    return bn;
  }
  BIGNUM *BnHex(const std::string &hex) { return Owned(Fresh(hex)); }
  BIGNUM *BnWord(unsigned long w) {
    BIGNUM *bn = Owned(ZYN_BN_new(zyn_));
    ZYN_BN_set_word(zyn_, bn, w);
    return bn;
  }
  // A big number the caller hands over (e.g. into a key slot).
  BIGNUM *Fresh(const std::string &hex) {
    Bytes bytes = FromHex(hex);
    return ZYN_BN_bin2bn(zyn_, bytes.data(), static_cast<int>(bytes.size()), nullptr);
  }
  BIGNUM *Copy(const BIGNUM *bn) { return Fresh(ToHex(BnBytes(bn))); }

  Bytes BnBytes(const BIGNUM *bn) {
    if (bn == nullptr) return {};
    Bytes out(static_cast<size_t>((ZYN_BN_num_bits(zyn_, bn) + 7) / 8));
    ZYN_BN_bn2bin(zyn_, bn, out.data());
    return out;
  }
  bool BnEqual(const BIGNUM *a, const BIGNUM *b) { return a != nullptr && b != nullptr && ZYN_BN_cmp(zyn_, a, b) == 0; }

  // DER through a caller buffer: the length query first, then the encoding;
  // checks that both agree and that the cursor moved by the length.
  template <class Object, class Encoder>
  Bytes Der(const Object *object, Encoder encode) {
    int len = encode(zyn_, object, nullptr);
    if (len <= 0) return {};
    Bytes out(static_cast<size_t>(len));
    unsigned char *cursor = out.data();
    EXPECT_EQ(encode(zyn_, object, &cursor), len);
    EXPECT_EQ(cursor, out.data() + len);
    return out;
  }

  FacadeContext *zyn_ = nullptr;
  StatusRecord status_{};
  std::vector<BIGNUM *> owned_;
};
