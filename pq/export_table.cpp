// pyl_exp_init and its static table of named functions.
#include "pyl_exp.h"

#include <argon2.h>

#include "dilithium.h"
#include "export.h"
#include "kyber.h"
#include "pq_random.h"

namespace zyn::pq {
namespace {

constexpr int kNullArgument = -1;

int KemKeypair(unsigned char *pk, unsigned char *sk, uint32_t k) {
  if (pk == nullptr || sk == nullptr) return kNullArgument;
  return KyberKeypair(pk, sk, k, pq_random_bytes);
}

int KemEnc(unsigned char *ct, unsigned char *ss, const unsigned char *pk, uint32_t k) {
  if (ct == nullptr || ss == nullptr || pk == nullptr) return kNullArgument;
  return KyberEnc(ct, ss, pk, k, pq_random_bytes);
}

int KemDec(unsigned char *ss, const unsigned char *ct, const unsigned char *sk, uint32_t k) {
  if (ss == nullptr || ct == nullptr || sk == nullptr) return kNullArgument;
  return KyberDec(ss, ct, sk, k);
}

int SignKeypair(unsigned char *pk, unsigned char *sk, uint32_t mode) {
  if (pk == nullptr || sk == nullptr) return kNullArgument;
  return DilKeypair(pk, sk, mode, pq_random_bytes);
}

int Sign(unsigned char *sm, uint64_t *smlen, const unsigned char *m, uint64_t mlen, const unsigned char *sk,
         uint32_t mode) {
  if (sm == nullptr || smlen == nullptr || sk == nullptr || (m == nullptr && mlen != 0)) return kNullArgument;
  if (mlen > UINT64_MAX - DilSignatureBytes(mode)) return kNullArgument;
  return DilSign(sm, smlen, m, mlen, sk, mode);
}

int SignOpen(unsigned char *m, uint64_t *mlen, const unsigned char *sm, uint64_t smlen, const unsigned char *pk,
             uint32_t mode) {
  if (m == nullptr || mlen == nullptr || sm == nullptr || pk == nullptr) return kNullArgument;
  return DilOpen(m, mlen, sm, smlen, pk, mode);
}

uint32_t PublicKeyBytes(uint32_t mode) { return static_cast<uint32_t>(DilPublicKeyBytes(mode)); }
uint32_t SecretKeyBytes(uint32_t mode) { return static_cast<uint32_t>(DilSecretKeyBytes(mode)); }
uint32_t SignatureBytes(uint32_t mode) { return static_cast<uint32_t>(DilSignatureBytes(mode)); }
uint32_t Beta(uint32_t mode) { return DilBeta(mode); }
uint32_t Omega(uint32_t mode) { return DilOmega(mode); }

template <typename Fn>
PylExpFunction Entry(Fn fn) {
  return reinterpret_cast<PylExpFunction>(fn);
}

// Fifteen rows in their published order, then the terminating row.
const ExportEntry kExportTable[16] = {
    {"crypto_kem_keypair", Entry<PylKemKeypairFn>(KemKeypair)},
    {"crypto_kem_enc", Entry<PylKemEncFn>(KemEnc)},
    {"crypto_kem_dec", Entry<PylKemDecFn>(KemDec)},
    {"crypto_sign_keypair", Entry<PylSignKeypairFn>(SignKeypair)},
    {"crypto_sign", Entry<PylSignFn>(Sign)},
    {"crypto_sign_open", Entry<PylSignOpenFn>(SignOpen)},
    {"to_DIL_CRYPTO_PUBLICKEYBYTES", Entry<PylDilQueryFn>(PublicKeyBytes)},
    {"to_DIL_CRYPTO_SECRETKEYBYTES", Entry<PylDilQueryFn>(SecretKeyBytes)},
    {"to_DIL_CRYPTO_BYTES", Entry<PylDilQueryFn>(SignatureBytes)},
    {"to_BETA", Entry<PylDilQueryFn>(Beta)},
    {"to_OMEGA", Entry<PylDilQueryFn>(Omega)},
    {"argon2_hash", Entry(argon2_hash)},
    {"argon2_verify", Entry(argon2_verify)},
    {"argon2_error_message", Entry(argon2_error_message)},
    {"argon2_encodedlen", Entry(argon2_encodedlen)},
    {nullptr, nullptr},
};

}  // namespace
}  // namespace zyn::pq

ZYN_API const ExportEntry *pyl_exp_init(void) { return zyn::pq::kExportTable; }
