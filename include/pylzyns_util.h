/* HKDF, compression wrappers and the high-resolution interval timer. */
#ifndef PYLZYNS_UTIL_H
#define PYLZYNS_UTIL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The facade context and OpenSSL's digest type, declared incomplete, once
 * for all the library's headers (C99 allows a typedef only once). */
#ifndef PYLZYNS_FACADE_CONTEXT_DECLARED
#define PYLZYNS_FACADE_CONTEXT_DECLARED
typedef struct FacadeContext FacadeContext;
#endif
#ifndef PYLZYNS_EVP_MD_DECLARED
#define PYLZYNS_EVP_MD_DECLARED
typedef struct evp_md_st EVP_MD;
#endif

/* zlib's stream structure. Include <zlib.h> for its definition; the library
 * carries its own zlib, so callers need not link one. */
struct z_stream_s;

/* HKDF (RFC 5869), computed with the HMAC functions of the context's module,
 * so it works with every digest that module offers (md from, for example,
 * ZYN_EVP_get_digestbyname). Buffers belong to the caller. Lengths above
 * INT_MAX are refused. */

/* ZYN_HKDF_Extract computes PRK = HMAC(salt, key) into prk, which must hold
 * the digest size, and writes its length to *prk_len. A null salt with length
 * 0 is the empty salt. Returns prk on success; null on failure, and *prk_len
 * is then not written. */
unsigned char *ZYN_HKDF_Extract(FacadeContext *zyn, const EVP_MD *md, const unsigned char *salt, size_t salt_len,
                                const unsigned char *key, size_t key_len, unsigned char *prk, size_t *prk_len);

/* ZYN_HKDF_Expand derives out_len bytes from prk and info into out, at most
 * 255 digest blocks. Returns out on success (also for out_len 0, which writes
 * nothing); null on failure, and out may then hold part of the bytes. */
unsigned char *ZYN_HKDF_Expand(FacadeContext *zyn, const EVP_MD *md, const unsigned char *prk, size_t prk_len,
                               const unsigned char *info, size_t info_len, unsigned char *out, size_t out_len);

/* ZYN_HKDF is ZYN_HKDF_Extract followed by ZYN_HKDF_Expand, with the PRK kept
 * in a wiped internal buffer. Returns out on success; null on failure. */
unsigned char *ZYN_HKDF(FacadeContext *zyn, const EVP_MD *md, const unsigned char *salt, size_t salt_len,
                        const unsigned char *key, size_t key_len, const unsigned char *info, size_t info_len,
                        unsigned char *out, size_t out_len);

/* Compression wrappers: zlib's stream functions under the library's names,
 * with zlib's arguments, results and stream rules. The stream is the
 * caller's; set its fields as zlib documents. */

/* pylzyns_deflateInit is zlib's deflateInit: prepares strm for compression at
 * level (-1 default, 0 to 9). Returns Z_OK (0), or Z_STREAM_ERROR (-2) for a
 * bad level, Z_MEM_ERROR (-4) or Z_VERSION_ERROR (-6). Release with
 * pylzyns_deflateEnd. */
int pylzyns_deflateInit(struct z_stream_s *strm, int level);

/* pylzyns_deflate is zlib's deflate: compresses what strm holds. Returns
 * Z_OK, Z_STREAM_END after Z_FINISH completed, Z_BUF_ERROR when no progress
 * was possible, or Z_STREAM_ERROR for an inconsistent stream. */
int pylzyns_deflate(struct z_stream_s *strm, int flush);

/* pylzyns_deflateEnd is zlib's deflateEnd: frees the compression state.
 * Returns Z_OK, Z_DATA_ERROR when the stream was freed early, or
 * Z_STREAM_ERROR for an inconsistent stream. */
int pylzyns_deflateEnd(struct z_stream_s *strm);

/* pylzyns_inflateInit is zlib's inflateInit: prepares strm to decompress a
 * zlib-wrapped stream. Returns Z_OK, Z_MEM_ERROR or Z_VERSION_ERROR. Release
 * with pylzyns_inflateEnd. */
int pylzyns_inflateInit(struct z_stream_s *strm);

/* pylzyns_inflate is zlib's inflate: decompresses what strm holds. Returns
 * Z_OK, Z_STREAM_END at the end of the data, Z_NEED_DICT, Z_BUF_ERROR when no
 * progress was possible, Z_DATA_ERROR (-3) for corrupt input with the reason
 * in strm->msg, Z_STREAM_ERROR or Z_MEM_ERROR. */
int pylzyns_inflate(struct z_stream_s *strm, int flush);

/* pylzyns_inflateEnd is zlib's inflateEnd: frees the decompression state.
 * Returns Z_OK, or Z_STREAM_ERROR for an inconsistent stream. */
int pylzyns_inflateEnd(struct z_stream_s *strm);

/* High-resolution timer over the processor's free-running tick counter, read
 * without a system call. Ticks convert to nanoseconds with a rate calibrated
 * once per process against the wall clock. */

/* Delta_T with start 1 stores the current tick count in *mark and returns 0.
 * With any other start it returns the ticks elapsed since *mark, taking a
 * count not above the mark as a wrap of Delta_spanC ticks; *mark is kept.
 * A null mark returns 0. */
uint64_t Delta_T(int start, uint64_t *mark);

/* Delta_spanC returns the tick span taken as the counter's wrap, 0xFFFFFFFF. */
uint64_t Delta_spanC(void);

/* Delta_res returns the tick resolution, 1. */
int Delta_res(void);

/* Delta2Time returns nanoseconds per tick. The first call, and every call
 * with a nonzero force, calibrates first, busy-waiting about 2^28 ticks. */
double Delta2Time(int force);

/* Delta_spanT returns the nanoseconds that Delta_spanC ticks take,
 * calibrating first when that has not happened yet. */
double Delta_spanT(void);

#ifdef __cplusplus
}
#endif

#endif /* PYLZYNS_UTIL_H */
