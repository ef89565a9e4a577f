// The functions behind the export table's Kyber and Dilithium rows: argument
// checks, then the algorithm with the library's random source. The table
// itself is export_table_rows.c, a compile-time constant.
#include "export_table_rows.h"

#include "dilithium.h"
#include "kyber.h"
#include "pq_random.h"

using namespace zyn::pq;

namespace {
// Except for the size and parameter queries, the functions refuse null pointers before any
// algorithm runs, then return the algorithm's own result unchanged. The parameter set, k or mode,
// is passed on as given. No function keeps state between calls, so a caller carries the keys from
// one call to the next.
constexpr int kNullArgument = -1;
}  // namespace

extern "C" {

int zyn_pq_kem_keypair(unsigned char *pk, unsigned char *sk, uint32_t k) {
  if (pk == nullptr || sk == nullptr) return kNullArgument;
  return KyberKeypair(pk, sk, k, pq_random_bytes);
}

int zyn_pq_kem_enc(unsigned char *ct, unsigned char *ss, const unsigned char *pk, uint32_t k) {
  if (ct == nullptr || ss == nullptr || pk == nullptr) return kNullArgument;
  return KyberEnc(ct, ss, pk, k, pq_random_bytes);
}

// Decapsulation is given no random source, unlike the two functions above.
int zyn_pq_kem_dec(unsigned char *ss, const unsigned char *ct, const unsigned char *sk, uint32_t k) {
  if (ss == nullptr || ct == nullptr || sk == nullptr) return kNullArgument;
  return KyberDec(ss, ct, sk, k);
}

int zyn_pq_sign_keypair(unsigned char *pk, unsigned char *sk, uint32_t mode) {
  if (pk == nullptr || sk == nullptr) return kNullArgument;
  return DilKeypair(pk, sk, mode, pq_random_bytes);
}

int zyn_pq_sign(unsigned char *sm, uint64_t *smlen, const unsigned char *m, uint64_t mlen, const unsigned char *sk,
                uint32_t mode) {
  // A null m is accepted when mlen is 0, so an empty message needs no buffer.
  if (sm == nullptr || smlen == nullptr || sk == nullptr || (m == nullptr && mlen != 0)) return kNullArgument;
  // Keeps mlen plus the signature size from wrapping past 64 bits; subtracting first avoids the
  // overflow in the test itself. With 2420-byte signatures, an mlen of UINT64_MAX - 2420 passes
  // and one more is refused.
  if (mlen > UINT64_MAX - DilSignatureBytes(mode)) return kNullArgument;
  return DilSign(sm, smlen, m, mlen, sk, mode);
}

int zyn_pq_sign_open(unsigned char *m, uint64_t *mlen, const unsigned char *sm, uint64_t smlen, const unsigned char *pk,
                     uint32_t mode) {
  // Here m is an output, so it must not be null whatever the lengths are.
  if (m == nullptr || mlen == nullptr || sm == nullptr || pk == nullptr) return kNullArgument;
  return DilOpen(m, mlen, sm, smlen, pk, mode);
}

uint32_t zyn_pq_public_key_bytes(uint32_t mode) { return static_cast<uint32_t>(DilPublicKeyBytes(mode)); }
uint32_t zyn_pq_secret_key_bytes(uint32_t mode) { return static_cast<uint32_t>(DilSecretKeyBytes(mode)); }
uint32_t zyn_pq_signature_bytes(uint32_t mode) { return static_cast<uint32_t>(DilSignatureBytes(mode)); }
uint32_t zyn_pq_beta(uint32_t mode) { return DilBeta(mode); }
uint32_t zyn_pq_omega(uint32_t mode) { return DilOmega(mode); }

}  // extern "C"
