// A facade context attached to one module generation of the build tree.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "hex.h"
#include "pylzyns.h"

enum class Generation { kNew, kLegacy };

inline const char *GenerationName(const testing::TestParamInfo<Generation> &info) {
  return info.param == Generation::kNew ? "New" : "Legacy";
}

// Attached brings up a context: FIPS approved mode "on" selects the legacy module.
class Attached {
 public:
  explicit Attached(Generation generation) {
    ctx_ = ZYN_Init(&status_, nullptr);
    if (ctx_ == nullptr) return;
    if (generation == Generation::kLegacy) ZYN_SetValue(ctx_, &status_, ZYN_FIPS_APPROVED_MODE, "on");
    attach_result_ = ZYN_Attach(ctx_, &status_);
  }
  ~Attached() {
    if (ctx_ != nullptr) ZYN_Cleanup(ctx_, &status_);
  }
  Attached(const Attached &) = delete;
  Attached &operator=(const Attached &) = delete;

  bool ok() const { return ctx_ != nullptr && (attach_result_ == 0 || attach_result_ == 1); }
  FacadeContext *get() const { return ctx_; }
  StatusRecord *status() { return &status_; }

 private:
  FacadeContext *ctx_ = nullptr;
  StatusRecord status_{};
  int attach_result_ = -2;
};

// A context fixture run once per module generation.
class BothModules : public testing::TestWithParam<Generation> {
 protected:
  void SetUp() override { ASSERT_TRUE(zyn_.ok()) << zyn_.status()->description; }
  FacadeContext *zyn() const { return zyn_.get(); }
  Attached zyn_{GetParam()};
};
