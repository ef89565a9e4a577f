// Dilithium verification through the export table on arbitrary signed
// messages and public keys. Input: mode selector, flags, then
// - flags bit 0 clear: a public key, then the signed message;
// - flags bit 0 set: the signed message, checked with this process's own key;
// - flags bit 1 set: the rest is a message that is signed with the own key,
//   then one byte of it (offset from the next two bytes) is changed by the
//   byte after them; the unchanged form must verify.
// Verification must answer 0, -1, 2 or 3 and follow the documented outputs.
#include <cstdint>
#include <vector>

#include "fuzz_support.h"

namespace {

constexpr uint32_t kModes = 4;

struct SignFunctions {
  PylSignKeypairFn keypair = ExportFunction<PylSignKeypairFn>("crypto_sign_keypair");
  PylSignFn sign = ExportFunction<PylSignFn>("crypto_sign");
  PylSignOpenFn open = ExportFunction<PylSignOpenFn>("crypto_sign_open");
  PylDilQueryFn public_key_bytes = ExportFunction<PylDilQueryFn>("to_DIL_CRYPTO_PUBLICKEYBYTES");
  PylDilQueryFn secret_key_bytes = ExportFunction<PylDilQueryFn>("to_DIL_CRYPTO_SECRETKEYBYTES");
  PylDilQueryFn signature_bytes = ExportFunction<PylDilQueryFn>("to_DIL_CRYPTO_BYTES");
};
const SignFunctions &Sig() {
  static const SignFunctions sig;
  return sig;
}

struct KeyPair {
  std::vector<unsigned char> pk, sk;
};
const KeyPair &OwnKeys(uint32_t mode) {
  static KeyPair pairs[kModes];
  KeyPair &pair = pairs[mode];
  if (!pair.pk.empty()) return pair;
  pair.pk.resize(Sig().public_key_bytes(mode));
  pair.sk.resize(Sig().secret_key_bytes(mode));
  if (Sig().keypair(pair.pk.data(), pair.sk.data(), mode) != 0) Finding("key generation failed");
  return pair;
}

// Opens sm with pk and checks the documented outputs; returns the result.
int OpenChecked(const std::vector<unsigned char> &sm, const unsigned char *pk, uint32_t mode) {
  std::vector<unsigned char> m(sm.size() + 1, 0xa5);
  uint64_t mlen = 12345;
  int rc = Sig().open(m.data(), &mlen, sm.data(), sm.size(), pk, mode);
  if (m[sm.size()] != 0xa5) Finding("verification wrote past the message buffer");
  size_t sig_len = mode < kModes ? Sig().signature_bytes(mode) : 0;
  switch (rc) {
    case 0:
      if (sm.size() < sig_len || mlen != sm.size() - sig_len) Finding("wrong message length on success");
      if (mlen > 0 && memcmp(m.data(), sm.data() + sig_len, mlen) != 0) Finding("wrong message on success");
      break;
    case -1:
      if (mlen != UINT64_MAX) Finding("rejection does not mark the message length");
      break;
    case 2:
    case 3:
      if (mlen != 0) Finding("refusal leaves a message length");
      break;
    default: Finding("unexpected verification result");
  }
  if (mode >= kModes && rc != 2) Finding("unsupported mode not refused");
  return rc;
}

void SignChangeAndOpen(FuzzInput &in, uint32_t mode) {
  uint16_t offset = static_cast<uint16_t>(in.Byte() | in.Byte() << 8);
  uint8_t change = in.Byte();
  std::vector<unsigned char> msg = in.Rest();
  const KeyPair &keys = OwnKeys(mode);
  std::vector<unsigned char> sm(msg.size() + Sig().signature_bytes(mode));
  uint64_t sm_len = 0;
  if (Sig().sign(sm.data(), &sm_len, msg.data(), msg.size(), keys.sk.data(), mode) != 0 || sm_len != sm.size()) {
    Finding("signing failed");
  }
  if (OpenChecked(sm, keys.pk.data(), mode) != 0) Finding("a fresh signature does not verify");
  sm[offset % sm.size()] ^= change;
  OpenChecked(sm, keys.pk.data(), mode);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  for (uint32_t mode = 0; mode < kModes; ++mode) OwnKeys(mode);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzInput in(data, size);
  uint32_t mode = in.Byte() % 6;  // modes 0..5: four supported, two not
  uint8_t flags = in.Byte();
  uint32_t sized_mode = mode < kModes ? mode : 0;
  if ((flags & 2) && mode < kModes) {
    SignChangeAndOpen(in, mode);
    return 0;
  }
  std::vector<unsigned char> pk = (flags & 1) ? OwnKeys(sized_mode).pk : in.Bytes(Sig().public_key_bytes(sized_mode));
  std::vector<unsigned char> sm = in.Rest();
  OpenChecked(sm, pk.data(), mode);
  return 0;
}
