/* pylzyns.h: the public C interface of libpyl8zyns_64.
 *
 * A caller creates a FacadeContext with ZYN_Init, may set the FIPS approved
 * mode with ZYN_SetValue (identifier 0, "on" or "off"), brings up a crypto
 * module with ZYN_Attach, makes any number of routed ZYN_* calls and releases
 * everything with ZYN_Cleanup. Every routed function takes the context first
 * and the arguments of the like-named OpenSSL function after it.
 *
 * The header needs no OpenSSL header: OpenSSL's types appear here as their
 * struct tags declared incomplete, so it can be included with or without them. */
#ifndef PYLZYNS_H
#define PYLZYNS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* StatusRecord is the caller-owned status of the lifecycle calls and of the
 * crypto modules: 268 bytes, fields back to back. major: 0 success, 1 warning,
 * 2 error, 4 operating-system error, -2 not initialised. */
typedef struct StatusRecord {
  int32_t major;
  int32_t minor;
  char description[256]; /* at most 255 characters, always terminated */
  int32_t mode;
} StatusRecord;

/* FacadeContext is the opaque handle that ZYN_Init returns. C99 allows a
 * typedef only once, so the headers that share it guard it. */
#ifndef PYLZYNS_FACADE_CONTEXT_DECLARED
#define PYLZYNS_FACADE_CONTEXT_DECLARED
typedef struct FacadeContext FacadeContext;
#endif

/* Value identifiers of ZYN_SetValue and ZYN_GetValue. */
#define ZYN_FIPS_APPROVED_MODE 0 /* text "on" or "off" */
#define ZYN_VALUE_INSTALL_DIR 1  /* text */
#define ZYN_VALUE_VERSION 2      /* text */
#define PYL_ZYN_ACTIVE_LIBS 52   /* pointer to a 32-bit mask: bit 0 legacy, bit 1 new module */

/* OpenSSL types, as incomplete structs under OpenSSL's own tags. */
typedef struct asn1_object_st ASN1_OBJECT;
typedef struct bignum_st BIGNUM;
typedef struct bignum_ctx BN_CTX;
typedef struct bn_gencb_st BN_GENCB;
typedef struct CMAC_CTX_st CMAC_CTX;
typedef struct dh_st DH;
typedef struct dsa_st DSA;
typedef struct DSA_SIG_st DSA_SIG;
typedef struct ECDSA_SIG_st ECDSA_SIG;
typedef struct ec_group_st EC_GROUP;
typedef struct ec_key_st EC_KEY;
typedef struct ec_method_st EC_METHOD;
typedef struct ec_point_st EC_POINT;
typedef struct engine_st ENGINE;
typedef struct evp_cipher_st EVP_CIPHER;
typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;
typedef struct evp_Encode_Ctx_st EVP_ENCODE_CTX;
#ifndef PYLZYNS_EVP_MD_DECLARED
#define PYLZYNS_EVP_MD_DECLARED
typedef struct evp_md_st EVP_MD;
#endif
typedef struct evp_md_ctx_st EVP_MD_CTX;
typedef struct evp_pkey_st EVP_PKEY;
typedef struct evp_pkey_ctx_st EVP_PKEY_CTX;
typedef struct hmac_ctx_st HMAC_CTX;
typedef struct pkcs8_priv_key_info_st PKCS8_PRIV_KEY_INFO;
typedef struct rsa_st RSA;
typedef struct X509_algor_st X509_ALGOR;

/* The library's own types for functions without an OpenSSL namesake. */
typedef struct zyn_aes_gcm_ctx_st ZYN_AES_GCM_CTX; /* AES-GCM state, ZYN_AES_GCM_CTX_new */
typedef struct zyn_rng_ctx_st ZYN_RNG_CTX;         /* a deterministic random bit generator */
typedef struct zyn_rng_method_st ZYN_RNG_METHOD;   /* a generator kind, ZYN_get_RNGbyname */
typedef struct zyn_kdf_st ZYN_KDF;                 /* an SP 800-108 KDF, ZYN_SP800_108_get_KDFbyname */
typedef unsigned char ZYN_DES_cblock[8];
/* ZYN_EC_builtin_curve has the layout of OpenSSL's EC_builtin_curve. */
typedef struct ZYN_EC_builtin_curve {
  int nid;
  const char *comment;
} ZYN_EC_builtin_curve;

/* Function-pointer parameters. */
typedef void (*ZYN_GenerateCallback)(int stage, int count, void *arg);
typedef void (*ZYN_CipherVisitor)(const EVP_CIPHER *cipher, const char *from, const char *to, void *arg);
typedef void (*ZYN_DigestVisitor)(const EVP_MD *md, const char *from, const char *to, void *arg);
typedef void *(*ZYN_EcdhKdf)(const void *in, size_t in_len, void *out, size_t *out_len);

/* ZYN_Init creates a FacadeContext. install_dir, when not NULL, names the
 * directory below which the modules lie (at most 255 characters are kept);
 * NULL means the library's own directory. Returns NULL when allocation fails.
 * status may be NULL. */
FacadeContext *ZYN_Init(StatusRecord *status, const char *install_dir);

/* ZYN_SetValue sets value id (see the identifiers above) and forwards it to
 * the module the context holds. Returns 0 on success or the module's result. */
int ZYN_SetValue(FacadeContext *zyn, StatusRecord *status, int id, const void *value);

/* ZYN_Attach brings up one crypto module for the context: the legacy module
 * in FIPS approved mode, else the new one, falling back to the other. Returns
 * the module's attach result (0 or 1 on success), or -2 when no module loads. */
int ZYN_Attach(FacadeContext *zyn, StatusRecord *status);

/* ZYN_Cleanup releases the module of the context and the context itself.
 * Returns 1 on success, 2 or -2 on failure; zyn may be NULL. */
int ZYN_Cleanup(FacadeContext *zyn, StatusRecord *status);

/* pylzyns8_path writes the directory this library was loaded from into buf
 * (at most len - 1 characters, terminated) and returns the number written;
 * 0 when it is unknown, -1 for a NULL buffer or a negative length.
 * pylzyns_path is the same function. */
int pylzyns8_path(char *buf, int len);
int pylzyns_path(char *buf, int len);

/* Version information of the library and of the two module stubs. */
extern const char pylzyns_SCCSInfo[615];
extern const char *const pylzyns_Crypto_VersionInfo[3];

/* Functions without an OpenSSL namesake (prototypes in pylzyns_api.h):
 *
 * ZYN_GetStatus(zyn, status): the module's state in status; -2 without a module.
 * ZYN_SelfTest(zyn, status): runs the module's known-answer tests; 1 when all pass.
 * ZYN_GetValue(zyn, status, id, buffer, length): reads value id into buffer;
 *   without a module, built-in answers for identifiers 0, 1 and 2.
 * ZYN_GenerateRandomSeed(zyn, status, length, buffer): fills buffer with
 *   length bytes of seed material from the operating system's entropy source.
 * ZYN_MemCheck_start, ZYN_MemCheck_stop: always -3 (not offered).
 *
 * AES-GCM (NIST SP 800-38D), all 1 on success and 0 on failure:
 * ZYN_AES_GCM_CTX_new() / ZYN_AES_GCM_CTX_free(ctx): create and release a state.
 * ZYN_AES_GCM_CTX_ctrl(ctx, type, arg, ptr): OpenSSL's EVP_CTRL_GCM_* controls.
 * ZYN_AES_GCM_Init(ctx, iv, iv_len, key, key_len): a 16, 24 or 32-byte key.
 * ZYN_AES_GCM_EncryptUpdate / ZYN_AES_GCM_DecryptUpdate(ctx, aad, aad_len, in,
 *   in_len, out, out_len): feeds additional data (aad may be NULL) and then
 *   data (in may be NULL); *out_len receives the bytes written to out.
 * ZYN_AES_GCM_EncryptFinal(ctx, out, out_len, tag): finishes and writes the
 *   16-byte tag. ZYN_AES_GCM_DecryptFinal(ctx, out, out_len, tag, tag_len):
 *   finishes and checks the tag (1 to 16 bytes); 0 when it does not match.
 * ZYN_AES_GCM_GenerateIV(iv, iv_len): iv_len random bytes.
 * ZYN_AES_GCM_GenerateIV_NIST(ctx, iv, iv_len): deterministic construction of
 *   SP 800-38D 8.2.1 for iv_len 12 to 16: a random fixed field of the state
 *   followed by its 8-byte invocation counter; 0 once the counter is exhausted.
 *   The first update after ZYN_AES_GCM_Init fixes the direction; each Init
 *   starts one message.
 * ZYN_GHASH(h, y_in, in, in_len, y_out): y_out = GHASH under the 16-byte hash
 *   subkey h of the blocks of in (in_len a multiple of 16), starting from y_in.
 * ZYN_AES_CCM_Encrypt(key, key_len, nonce, nonce_len, aad, aad_len, in, in_len,
 *   out, tag_len): NIST SP 800-38C; out receives in_len bytes of ciphertext
 *   followed by the tag_len-byte tag. ZYN_AES_CCM_Decrypt takes the same
 *   arguments with in = ciphertext followed by the tag (in_len counts both) and
 *   writes in_len - tag_len bytes of plaintext; 0 when the tag does not match.
 * ZYN_SP800_38F_KW(in, in_len, out, out_len, key, key_bits, flags): AES key
 *   wrap of NIST SP 800-38F. flags: 4 KW or 8 KWP (with padding), plus 1 to
 *   wrap (without it: unwrap). *out_len receives the output length. 1 on success.
 * ZYN_SP800_108_get_KDFbyname(name): a KDF in counter mode of SP 800-108, by
 *   name: "AES-256-CTR" (CMAC-AES-256 as PRF), "HMAC-SHA256-CTR", "HMAC-SHA512-CTR".
 * ZYN_SP800_108_KDF(kdf, key, key_len, label, label_len, context, context_len,
 *   out, out_len): derives out_len bytes from PRF(key, [i]32 || label || 0x00 ||
 *   context || [L]32) for i = 1, 2, ...; 1 on success.
 * ZYN_get_RNGbyname(name): a generator kind of SP 800-90A: "CTR-DRBG" (AES-256),
 *   "HASH-DRBG" (SHA-256), "HMAC-DRBG" (SHA-256).
 * ZYN_RNG_CTX_new() / ZYN_RNG_CTX_free(ctx).
 * ZYN_RNG_CTX_Init(ctx, method, entropy, entropy_len, pers, pers_len): instantiates;
 *   caller entropy is the entropy input followed by a 16-byte nonce; with
 *   entropy NULL the generator is seeded from the module's own generator.
 *   ZYN_RNG_Generate(ctx, out, out_len, addin, addin_len);
 *   ZYN_RNG_ReSeed(ctx, entropy, entropy_len), only for a generator started
 *   with caller entropy; ZYN_RNG_CTX_ctrl(ctx, type, arg, ptr) with type 1
 *   prediction resistance (arg 0/1), 2 security strength into *(unsigned *)ptr,
 *   3 reseed interval (arg), 4 uninstantiate. All answer 0 on success, 1 on
 *   failure, 0xFFFFFFFE when no module serves the call.
 * ZYN_RAND_seed mixes the caller's bytes into a reseed that also takes fresh
 *   entropy; they never become the only seed.
 * ZYN_DH_get_PublicKey(dh) / ZYN_DH_get_PrivateKey(dh): the key's public or
 *   private value, owned by dh (NULL when not set).
 * ZYN_dh_builtin_genparams_with_q(dh, prime_bits, q_bits, cb): generates
 *   domain parameters p, q, g (FIPS 186-4) into dh; 1 on success.
 *
 * Differences from the OpenSSL namesakes: ZYN_EVP_PKEY_encrypt and
 * ZYN_EVP_PKEY_decrypt have the older form (out, in, in_len, pkey);
 * ZYN_EVP_PKEY_encrypt_new and _decrypt_new the current one. ZYN_CMAC_Init
 * takes no ENGINE, ZYN_PKCS12_pbe_crypt takes a terminated password without a
 * length, ZYN_CRYPTO_free only the pointer. ZYN_EVP_MD_CTX_free,
 * ZYN_EVP_CIPHER_CTX_free and ZYN_EVP_ENCODE_CTX_free return 1. */

#ifdef __cplusplus
}
#endif

#include "pylzyns_api.h"
#include "pylzyns_util.h"

#endif
