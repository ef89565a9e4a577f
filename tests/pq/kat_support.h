// Known-answer test support: the NIST AES-256-CTR DRBG that the KAT
// generator uses, and a reader for NIST .rsp files.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "hex.h"

namespace pqtest {

using ::Bytes;
using ::FromHex;

// The DRBG of the NIST KAT generator (rng.c): AES-256 in counter mode with
// the update step after every request, seeded from a 48-byte seed.
class NistDrbg {
 public:
  void Seed(const uint8_t seed[48]) {
    std::memset(key_, 0, sizeof(key_));
    std::memset(v_, 0, sizeof(v_));
    Update(seed);
  }
  void Generate(uint8_t *out, size_t len) {
    while (len > 0) {
      uint8_t block[16];
      Increment();
      Aes(v_, block);
      const size_t n = len < 16 ? len : 16;
      std::memcpy(out, block, n);
      out += n;
      len -= n;
    }
    Update(nullptr);
  }

 private:
  void Increment() {
    for (int j = 15; j >= 0; j--) {
      if (++v_[j] != 0) break;
    }
  }
  void Aes(const uint8_t in[16], uint8_t out[16]) {
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr, key_, nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out, &len, in, 16);
    EVP_CIPHER_CTX_free(ctx);
  }
  void Update(const uint8_t *provided) {
    uint8_t temp[48];
    for (int i = 0; i < 3; i++) {
      Increment();
      Aes(v_, temp + 16 * i);
    }
    if (provided != nullptr) {
      for (int i = 0; i < 48; i++) temp[i] ^= provided[i];
    }
    std::memcpy(key_, temp, 32);
    std::memcpy(v_, temp + 32, 16);
  }
  uint8_t key_[32];
  uint8_t v_[16];
};

// One process-wide DRBG behind a plain function, the form the algorithms take.
inline NistDrbg &TestDrbg() {
  static NistDrbg drbg;
  return drbg;
}
inline int DrbgRandomBytes(unsigned char *buf, int len) {
  TestDrbg().Generate(buf, static_cast<size_t>(len));
  return 0;
}

// A KAT entry: field name to value as written in the file.
using KatEntry = std::map<std::string, std::string>;

inline std::vector<KatEntry> ReadRsp(const std::string &path) {
  std::vector<KatEntry> entries;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t eq = line.find(" = ");
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    const std::string name = line.substr(0, eq);
    if (name == "count") entries.emplace_back();
    if (!entries.empty()) entries.back()[name] = line.substr(eq + 3);
  }
  return entries;
}

inline std::string DataPath(const std::string &name) { return std::string(PQ_TEST_DATA_DIR) + "/" + name; }

}  // namespace pqtest
