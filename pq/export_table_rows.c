/* pyl_exp_init and its table of named functions. The table is written in C
 * so that it is a compile-time constant in read-only memory: no code runs to
 * fill it when the library loads. */
#include <argon2.h>

#include "export.h"
#include "export_table_rows.h"
#include "pyl_exp.h"

#define ZYN_ROW(name, fn) \
  { name, (PylExpFunction)(fn) }

/* Fifteen rows in their published order, then the terminating row. */
static const ExportEntry kExportTable[16] = {
    ZYN_ROW("crypto_kem_keypair", zyn_pq_kem_keypair),
    ZYN_ROW("crypto_kem_enc", zyn_pq_kem_enc),
    ZYN_ROW("crypto_kem_dec", zyn_pq_kem_dec),
    ZYN_ROW("crypto_sign_keypair", zyn_pq_sign_keypair),
    ZYN_ROW("crypto_sign", zyn_pq_sign),
    ZYN_ROW("crypto_sign_open", zyn_pq_sign_open),
    ZYN_ROW("to_DIL_CRYPTO_PUBLICKEYBYTES", zyn_pq_public_key_bytes),
    ZYN_ROW("to_DIL_CRYPTO_SECRETKEYBYTES", zyn_pq_secret_key_bytes),
    ZYN_ROW("to_DIL_CRYPTO_BYTES", zyn_pq_signature_bytes),
    ZYN_ROW("to_BETA", zyn_pq_beta),
    ZYN_ROW("to_OMEGA", zyn_pq_omega),
    ZYN_ROW("argon2_hash", argon2_hash),
    ZYN_ROW("argon2_verify", argon2_verify),
    ZYN_ROW("argon2_error_message", argon2_error_message),
    ZYN_ROW("argon2_encodedlen", argon2_encodedlen),
    {NULL, NULL},
};

ZYN_API const ExportEntry *pyl_exp_init(void) { return kExportTable; }
