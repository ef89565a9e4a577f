// Secret handling shared by every subsystem: wiping, constant-time
// comparison and buffers that wipe themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

namespace zyn {

// SecureZero overwrites len bytes at p with zeros; the compiler may not drop it.
void SecureZero(void *p, size_t len);

// ValueBarrier hands v back unchanged where the optimiser cannot see it, so
// that masks built from secret data are not turned back into branches.
inline uint64_t ValueBarrier(uint64_t v) {
  __asm__("" : "+r"(v));
  return v;
}

// ConstantTimeDiffers returns 1 when the len bytes at a and b differ anywhere,
// 0 otherwise, reading every byte without an early exit.
inline uint8_t ConstantTimeDiffers(const void *a, const void *b, size_t len) {
  const auto *x = static_cast<const uint8_t *>(a);
  const auto *y = static_cast<const uint8_t *>(b);
  uint64_t acc = 0;
  for (size_t i = 0; i < len; i++) acc |= x[i] ^ y[i];
  acc = ValueBarrier(acc);
  return static_cast<uint8_t>((0 - acc) >> 63);
}

// ConstantTimeEqual compares len bytes without an early exit; true when equal.
inline bool ConstantTimeEqual(const void *a, const void *b, size_t len) { return ConstantTimeDiffers(a, b, len) == 0; }

// Secret<N> is a fixed-size byte array wiped when it goes out of scope.
template <size_t N>
struct Secret {
  uint8_t bytes[N] = {};
  Secret() = default;
  Secret(const Secret &) = delete;
  Secret &operator=(const Secret &) = delete;
  ~Secret() { SecureZero(bytes, N); }
  uint8_t *data() { return bytes; }
  const uint8_t *data() const { return bytes; }
  static constexpr size_t size() { return N; }
};

// SecretBytes is a heap buffer of run-time size, wiped before it is freed.
// Allocation failure leaves it empty (data() null) instead of throwing.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(size_t len) { Resize(len); }
  SecretBytes(const SecretBytes &) = delete;
  SecretBytes &operator=(const SecretBytes &) = delete;
  SecretBytes(SecretBytes &&o) noexcept : data_(o.data_), len_(o.len_) {
    o.data_ = nullptr;
    o.len_ = 0;
  }
  SecretBytes &operator=(SecretBytes &&o) noexcept {
    if (this != &o) {
      Clear();
      data_ = o.data_;
      len_ = o.len_;
      o.data_ = nullptr;
      o.len_ = 0;
    }
    return *this;
  }
  ~SecretBytes() { Clear(); }

  // Resize replaces the content with len zero bytes; false when allocation fails.
  bool Resize(size_t len) {
    Clear();
    if (len == 0) return true;
    data_ = new (std::nothrow) uint8_t[len]();
    if (data_ == nullptr) return false;
    len_ = len;
    return true;
  }
  void Clear() {
    if (data_ != nullptr) {
      SecureZero(data_, len_);
      delete[] data_;
    }
    data_ = nullptr;
    len_ = 0;
  }
  uint8_t *data() { return data_; }
  const uint8_t *data() const { return data_; }
  size_t size() const { return len_; }

 private:
  uint8_t *data_ = nullptr;
  size_t len_ = 0;
};

}  // namespace zyn
