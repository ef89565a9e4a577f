// Byte strings written as hex in test vectors and failure messages.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

using Bytes = std::vector<unsigned char>;

// FromHex reads pairs of hex digits; a trailing odd digit is ignored.
inline Bytes FromHex(std::string_view hex) {
  Bytes out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<unsigned char>(std::stoul(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

inline std::string ToHex(const unsigned char *data, size_t len) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (size_t i = 0; i < len; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}

inline std::string ToHex(const Bytes &bytes) { return ToHex(bytes.data(), bytes.size()); }
