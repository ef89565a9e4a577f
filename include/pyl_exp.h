/* pyl_exp.h: the table of named functions that libpyl8zyns_64 offers besides
 * the ZYN_* interface: Kyber key encapsulation, Dilithium signatures with their
 * size and bound queries, and Argon2 password hashing (libargon2's own
 * functions).
 *
 * pyl_exp_init returns the table; a caller walks it from the first row until
 * the row whose name is NULL, picks the entry whose name matches exactly
 * (case included) and converts its function to the signature listed below.
 *
 * Kyber ranks k are 2, 3 and 4; Dilithium modes are 0 (weak), 1 (medium),
 * 2 (recommended) and 3 (very high). The Kyber and Dilithium entries return
 * 0 for success, 2 for an unsupported rank or mode, 3 when working memory
 * cannot be obtained and -1 for a rejected ciphertext or an invalid
 * signature; they also return -1, writing nothing, when a required pointer
 * is NULL. */
#ifndef PYL_EXP_H
#define PYL_EXP_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The generic function pointer a row holds. */
typedef void (*PylExpFunction)(void);

/* ExportEntry is one {name, function} row of the table. */
typedef struct ExportEntry {
  const char *name;
  PylExpFunction function;
} ExportEntry;

/* pyl_exp_init returns the first row of the static table: the fifteen rows
 * below in this order, then a row whose name and function are NULL. It needs
 * no initialisation, cannot fail and returns the same pointer every time. */
const ExportEntry *pyl_exp_init(void);

/* "crypto_kem_keypair": public key (352k + 32 bytes) and secret key
 * (768k + 96 bytes) out. 0, 2 (nothing written) or 3. */
typedef int (*PylKemKeypairFn)(unsigned char *pk, unsigned char *sk, uint32_t k);
/* "crypto_kem_enc": ciphertext (352k + 96 bytes) and 32-byte shared secret
 * out, public key in. 0 or 2 (nothing written). */
typedef int (*PylKemEncFn)(unsigned char *ct, unsigned char *ss, const unsigned char *pk, uint32_t k);
/* "crypto_kem_dec": 32-byte shared secret out, ciphertext and secret key in.
 * 0 accepted, -1 rejected (a pseudo-random secret is still delivered), 2 for
 * an unsupported rank (the secret is set to zeros). */
typedef int (*PylKemDecFn)(unsigned char *ss, const unsigned char *ct, const unsigned char *sk, uint32_t k);

/* "crypto_sign_keypair": public and secret key out. 0, 2 or 3. */
typedef int (*PylSignKeypairFn)(unsigned char *pk, unsigned char *sk, uint32_t mode);
/* "crypto_sign": signed message out (signature field then the message;
 * mlen + to_DIL_CRYPTO_BYTES(mode) bytes, not overlapping m), its length out.
 * Signing is deterministic. 0, 2 or 3. */
typedef int (*PylSignFn)(unsigned char *sm, uint64_t *smlen, const unsigned char *m, uint64_t mlen,
                         const unsigned char *sk, uint32_t mode);
/* "crypto_sign_open": message out (also work space: at least smlen bytes; may
 * be sm itself), its length out. 0 valid; -1 invalid (*mlen = 2^64 - 1 and
 * the first smlen bytes of m cleared); 2 or 3 (*mlen = 0, m cleared). */
typedef int (*PylSignOpenFn)(unsigned char *m, uint64_t *mlen, const unsigned char *sm, uint64_t smlen,
                             const unsigned char *pk, uint32_t mode);
/* "to_DIL_CRYPTO_PUBLICKEYBYTES", "to_DIL_CRYPTO_SECRETKEYBYTES",
 * "to_DIL_CRYPTO_BYTES" (the signature field), "to_BETA", "to_OMEGA": the
 * set's value, 0 for an unsupported mode. */
typedef uint32_t (*PylDilQueryFn)(uint32_t mode);

/* "argon2_hash", "argon2_verify", "argon2_error_message",
 * "argon2_encodedlen": libargon2's functions of the same names, with its
 * signatures and results (type 0 Argon2d, 1 Argon2i, 2 Argon2id; version
 * 0x10 or 0x13). */
typedef int (*PylArgon2HashFn)(uint32_t t_cost, uint32_t m_cost, uint32_t parallelism, const void *pwd, size_t pwd_len,
                               const void *salt, size_t salt_len, void *hash, size_t hash_len, char *encoded,
                               size_t encoded_len, int type, uint32_t version);
typedef int (*PylArgon2VerifyFn)(const char *encoded, const void *pwd, size_t pwd_len, int type);
typedef const char *(*PylArgon2ErrorMessageFn)(int error_code);
typedef size_t (*PylArgon2EncodedLenFn)(uint32_t t_cost, uint32_t m_cost, uint32_t parallelism, uint32_t salt_len,
                                        uint32_t hash_len, int type);

#ifdef __cplusplus
}
#endif

#endif /* PYL_EXP_H */
