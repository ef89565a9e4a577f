// Shared pieces of the fuzz targets: attached facade contexts, export-table
// lookup and a reader that splits one input into fields.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "pyl_exp.h"
#include "pylzyns.h"

// Targets linked from the token's object libraries find the modules below
// the build tree's library folder; the others next to the library.
#ifndef ZYN_FUZZ_INSTALL_DIR
#define ZYN_FUZZ_INSTALL_DIR nullptr
#endif

// A context attached to the new module, or to the legacy one when legacy is
// set; made once per process and kept, as a long-running caller would.
inline FacadeContext *AttachedContext(bool legacy) {
  static FacadeContext *contexts[2] = {};
  FacadeContext *&ctx = contexts[legacy ? 1 : 0];
  if (ctx != nullptr) return ctx;
  StatusRecord status{};
  ctx = ZYN_Init(&status, ZYN_FUZZ_INSTALL_DIR);
  if (ctx != nullptr && legacy) ZYN_SetValue(ctx, &status, ZYN_FIPS_APPROVED_MODE, "on");
  int attached = ctx != nullptr ? ZYN_Attach(ctx, &status) : -2;
  if (attached != 0 && attached != 1) {
    fprintf(stderr, "attach failed: %s\n", status.description);
    abort();
  }
  return ctx;
}

// The export-table function named name, converted to Fn; aborts when missing.
template <typename Fn>
Fn ExportFunction(const char *name) {
  for (const ExportEntry *row = pyl_exp_init(); row->name != nullptr; ++row) {
    if (strcmp(row->name, name) == 0) return reinterpret_cast<Fn>(row->function);
  }
  fprintf(stderr, "no export-table row %s\n", name);
  abort();
}

// Fails the run with a message: what the fuzzer reports as a finding.
[[noreturn]] inline void Finding(const char *what) {
  fprintf(stderr, "finding: %s\n", what);
  abort();
}

// Hands out an input's bytes front to back; past the end it yields zeros, so
// every input fills every field.
class FuzzInput {
 public:
  FuzzInput(const uint8_t *data, size_t size) : data_(data), size_(size) {}

  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }

  // The next n bytes, zero-padded when the input runs out. The data pointer
  // is never null, also for no bytes, so callees see an empty buffer rather
  // than a missing one.
  std::vector<unsigned char> Bytes(size_t n) {
    std::vector<unsigned char> out;
    out.reserve(std::max<size_t>(n, 1));
    out.resize(n, 0);
    size_t take = pos_ < size_ ? std::min(n, size_ - pos_) : 0;
    if (take > 0) memcpy(out.data(), data_ + pos_, take);
    pos_ += take;
    return out;
  }

  // Everything not yet handed out.
  std::vector<unsigned char> Rest() { return Bytes(pos_ < size_ ? size_ - pos_ : 0); }

 private:
  const uint8_t *data_;
  size_t size_;
  size_t pos_ = 0;
};
