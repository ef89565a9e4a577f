/* The functions the export table's Kyber and Dilithium rows bind. */
#ifndef ZYN_EXPORT_TABLE_ROWS_H
#define ZYN_EXPORT_TABLE_ROWS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* These declarations give the C++ definitions C linkage, so that the table, compiled as C, can
   name them. The table casts each to one common pointer type, so a caller must cast back to the
   exact signature given here. */
int zyn_pq_kem_keypair(unsigned char *pk, unsigned char *sk, uint32_t k);
int zyn_pq_kem_enc(unsigned char *ct, unsigned char *ss, const unsigned char *pk, uint32_t k);
int zyn_pq_kem_dec(unsigned char *ss, const unsigned char *ct, const unsigned char *sk, uint32_t k);
int zyn_pq_sign_keypair(unsigned char *pk, unsigned char *sk, uint32_t mode);
/* The message is m with mlen; smlen points to an output. */
int zyn_pq_sign(unsigned char *sm, uint64_t *smlen, const unsigned char *m, uint64_t mlen, const unsigned char *sk,
                uint32_t mode);
/* The roles swap: smlen is the input length, mlen an output. */
int zyn_pq_sign_open(unsigned char *m, uint64_t *mlen, const unsigned char *sm, uint64_t smlen, const unsigned char *pk,
                     uint32_t mode);
uint32_t zyn_pq_public_key_bytes(uint32_t mode);
uint32_t zyn_pq_secret_key_bytes(uint32_t mode);
uint32_t zyn_pq_signature_bytes(uint32_t mode);
uint32_t zyn_pq_beta(uint32_t mode);
uint32_t zyn_pq_omega(uint32_t mode);

#ifdef __cplusplus
}
#endif

#endif
