// Kyber decapsulation through the export table on arbitrary ciphertexts and
// secret keys. Input: rank selector, flags (bit 0: use this process's own
// key pair instead of a secret key from the input), ciphertext, secret key.
// Decapsulation must answer 0 or -1 for ranks 2 to 4 and 2 for any other,
// always writing exactly the 32-byte secret.
#include <cstdint>
#include <vector>

#include "fuzz_support.h"

namespace {

constexpr size_t kSecretBytes = 32;
constexpr uint32_t kFirstRank = 2, kLastRank = 4;

size_t PublicKeyBytes(uint32_t k) { return 352 * k + 32; }
size_t SecretKeyBytes(uint32_t k) { return 768 * k + 96; }
size_t CiphertextBytes(uint32_t k) { return 352 * k + 96; }
bool Supported(uint32_t k) { return k >= kFirstRank && k <= kLastRank; }

struct KemFunctions {
  PylKemKeypairFn keypair = ExportFunction<PylKemKeypairFn>("crypto_kem_keypair");
  PylKemEncFn enc = ExportFunction<PylKemEncFn>("crypto_kem_enc");
  PylKemDecFn dec = ExportFunction<PylKemDecFn>("crypto_kem_dec");
};
const KemFunctions &Kem() {
  static const KemFunctions kem;
  return kem;
}

// One key pair per rank, checked once by a full round trip.
const std::vector<unsigned char> &OwnSecretKey(uint32_t k) {
  static std::vector<unsigned char> keys[kLastRank + 1];
  std::vector<unsigned char> &sk = keys[k];
  if (!sk.empty()) return sk;
  std::vector<unsigned char> pk(PublicKeyBytes(k)), ct(CiphertextBytes(k));
  sk.resize(SecretKeyBytes(k));
  unsigned char sent[kSecretBytes], got[kSecretBytes];
  if (Kem().keypair(pk.data(), sk.data(), k) != 0 || Kem().enc(ct.data(), sent, pk.data(), k) != 0 ||
      Kem().dec(got, ct.data(), sk.data(), k) != 0 || memcmp(sent, got, kSecretBytes) != 0) {
    Finding("a fresh key pair does not round-trip");
  }
  return sk;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  for (uint32_t k = kFirstRank; k <= kLastRank; ++k) OwnSecretKey(k);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzInput in(data, size);
  uint32_t k = in.Byte() % 8;  // ranks 0..7: three supported, five not
  bool own_key = in.Byte() & 1;
  uint32_t sized_k = Supported(k) ? k : kFirstRank;
  std::vector<unsigned char> ct = in.Bytes(CiphertextBytes(sized_k));
  std::vector<unsigned char> sk = own_key && Supported(k) ? OwnSecretKey(k) : in.Bytes(SecretKeyBytes(sized_k));
  std::vector<unsigned char> ss(kSecretBytes + 1, 0xa5);
  int rc = Kem().dec(ss.data(), ct.data(), sk.data(), k);
  if (Supported(k) ? (rc != 0 && rc != -1) : rc != 2) Finding("unexpected decapsulation result");
  if (ss[kSecretBytes] != 0xa5) Finding("decapsulation wrote past the secret");
  return 0;
}
