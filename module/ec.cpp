// Elliptic-curve entries: EC keys, groups, points and ECDSA signatures stay
// OpenSSL's own objects, so each entry is OpenSSL's namesake with a guard
// against null arguments. New keys and named groups are made on the module's
// library context, so their random numbers come from its generator.
#include <openssl/ec.h>
#include <openssl/ecdsa.h>

#include "keys.h"

using namespace zyn::keys;

namespace {

// A named group decoded by OpenSSL lives on the default library context;
// the same curve from the module's context replaces it (keeping the
// encoding flags). Explicit curves are kept as decoded.
EC_GROUP *OnModuleContext(EC_GROUP *group) {
  // Parameters that match no known curve have no name, and the group is then handed back
  // unchanged, still owned by the caller.
  int nid = EC_GROUP_get_curve_name(group);
  if (nid == NID_undef) return group;
  // The replacement is made before the decoded group is released, so a failure here can fall back
  // to the decoded group. The result is therefore not null for a non-null input.
  EC_GROUP *own = EC_GROUP_new_by_curve_name_ex(zyn::mod::LibCtx(), nullptr, nid);
  if (own == nullptr) return group;
  // The flag decides whether a later encoding writes the curve's identifier or its full
  // parameters. Without this copy, a group could be written back in another form than it was read
  // in.
  EC_GROUP_set_asn1_flag(own, EC_GROUP_get_asn1_flag(group));
  EC_GROUP_set_point_conversion_form(own, EC_GROUP_get_point_conversion_form(group));
  // The input is consumed once the swap succeeds, so callers must go on with the returned pointer.
  EC_GROUP_free(group);
  return own;
}

EC_KEY *NewEcKey() { return EC_KEY_new_ex(zyn::mod::LibCtx(), nullptr); }

// d2i semantics with a key made on the module's context when none is given:
// on failure a key made here is freed and *key stays as it was.
using EcKeyDecoder = EC_KEY *(*)(EC_KEY **, const unsigned char **, long);
// Shared body of the private-key and parameter decoders, which differ just in the OpenSSL function
// passed as decode. The decoder works on a local pointer, so the caller's variable is written
// after success and not before.
EC_KEY *DecodeEcKey(EC_KEY **key, const unsigned char **in, long len, EcKeyDecoder decode) {
  if (in == nullptr || *in == nullptr || len <= 0) return nullptr;
  // Remembers who owns the target, because a key supplied by the caller must survive a failed
  // decode.
  bool fresh = key == nullptr || *key == nullptr;
  EC_KEY *target = fresh ? NewEcKey() : *key;
  // Handing a null target to the decoder would make OpenSSL create the key itself, on the default
  // library context.
  if (target == nullptr) return nullptr;
  EC_KEY *result = decode(&target, in, len);
  if (result == nullptr) {
    if (fresh) EC_KEY_free(target);
    return nullptr;
  }
  // For a reused key this stores the same pointer again. For a new one, *key and the return value
  // name one object with one reference, to be freed once.
  if (key != nullptr) *key = result;
  return result;
}

}  // namespace

ECDSA_SIG *Mod_ECDSA_SIG_new(void) { return ECDSA_SIG_new(); }
void Mod_ECDSA_SIG_free(ECDSA_SIG *sig) { ECDSA_SIG_free(sig); }
// Null gives -1 here, while the key and parameter encoders further down give 0, so code that
// handles both must treat zero or less as failure.
int Mod_i2d_ECDSA_SIG(const ECDSA_SIG *a, unsigned char **out) { return a == nullptr ? -1 : i2d_ECDSA_SIG(a, out); }
ECDSA_SIG *Mod_d2i_ECDSA_SIG(ECDSA_SIG **a, const unsigned char **in, long len) {
  if (in == nullptr || *in == nullptr || len <= 0) return nullptr;
  return d2i_ECDSA_SIG(a, in, len);
}

int Mod_ECDSA_sign(int type, const unsigned char *dgst, int dgstlen, unsigned char *sig, unsigned int *siglen,
                   EC_KEY *eckey) {
  // The caller's buffer must hold at least Mod_ECDSA_size bytes; *siglen is purely an output and
  // is not read as a capacity. A digest length of 0 passes this check.
  if (dgst == nullptr || dgstlen < 0 || sig == nullptr || siglen == nullptr || eckey == nullptr) return 0;
  return ECDSA_sign(type, dgst, dgstlen, sig, siglen, eckey);
}

int Mod_ECDSA_verify(int type, const unsigned char *dgst, int dgstlen, const unsigned char *sig, int siglen,
                     EC_KEY *eckey) {
  // Keeps the three-way result of OpenSSL: 1 for a valid signature, 0 for a wrong one, -1 for an
  // error. Callers must compare with 1, since -1 also counts as true.
  if (dgst == nullptr || dgstlen < 0 || sig == nullptr || siglen <= 0 || eckey == nullptr) return -1;
  return ECDSA_verify(type, dgst, dgstlen, sig, siglen, eckey);
}

// This is an upper bound for the DER form, not the exact length. For a 256-bit order it is 72: two
// integers of up to 33 bytes with 2 header bytes each make 70, plus 2 for the sequence header.
int Mod_ECDSA_size(const EC_KEY *eckey) { return eckey == nullptr ? 0 : ECDSA_size(eckey); }

// The EVP_PKEY takes its own reference, so the caller still has to free key.
int Mod_EVP_PKEY_set1_EC_KEY(EVP_PKEY *pkey, EC_KEY *key) {
  return pkey == nullptr || key == nullptr ? 0 : EVP_PKEY_set1_EC_KEY(pkey, key);
}

// The type test also covers a null pkey. The result carries a new reference that the caller must
// release.
EC_KEY *Mod_EVP_PKEY_get1_EC_KEY(EVP_PKEY *pkey) { return PkeyIsA(pkey, "EC") ? EVP_PKEY_get1_EC_KEY(pkey) : nullptr; }

EC_KEY *Mod_EC_KEY_new_by_curve_name(int nid) { return EC_KEY_new_by_curve_name_ex(zyn::mod::LibCtx(), nullptr, nid); }
EC_KEY *Mod_EC_KEY_new(void) { return NewEcKey(); }
void Mod_EC_KEY_free(EC_KEY *key) { EC_KEY_free(key); }
// The context argument is ignored, because the key already carries the library context it was made
// on. A group must be set first, or generation fails.
int Mod_EC_KEY_generate_key(ZynModuleContext *, EC_KEY *key) { return key == nullptr ? 0 : EC_KEY_generate_key(key); }
// The group is borrowed from the key and must not be freed or used after the key is gone.
const EC_GROUP *Mod_EC_KEY_get0_group(const EC_KEY *key) { return key == nullptr ? nullptr : EC_KEY_get0_group(key); }

// Zero equals NID_undef, so a null method reads as an unknown field type.
int Mod_EC_METHOD_get_field_type(const EC_METHOD *meth) { return meth == nullptr ? 0 : EC_METHOD_get_field_type(meth); }
const EC_METHOD *Mod_EC_GROUP_method_of(const EC_GROUP *group) {
  return group == nullptr ? nullptr : EC_GROUP_method_of(group);
}

EC_POINT *Mod_EC_POINT_new(const EC_GROUP *group) { return group == nullptr ? nullptr : EC_POINT_new(group); }
void Mod_EC_POINT_free(EC_POINT *point) { EC_POINT_free(point); }

int Mod_EC_POINT_get_affine_coordinates_GFp(const EC_GROUP *group, const EC_POINT *p, BIGNUM *x, BIGNUM *y,
                                            BN_CTX *ctx) {
  // The general call takes its arithmetic from the group, so nothing here restricts it to prime
  // fields despite the entry's name.
  return group == nullptr || p == nullptr ? 0 : EC_POINT_get_affine_coordinates(group, p, x, y, ctx);
}
int Mod_EC_POINT_set_affine_coordinates_GFp(const EC_GROUP *group, EC_POINT *p, const BIGNUM *x, const BIGNUM *y,
                                            BN_CTX *ctx) {
  // Both coordinates are required here, unlike in the getter. OpenSSL then rejects a pair that
  // does not lie on the curve, so 0 can also mean a bad point.
  if (group == nullptr || p == nullptr || x == nullptr || y == nullptr) return 0;
  return EC_POINT_set_affine_coordinates(group, p, x, y, ctx);
}
int Mod_EC_POINT_get_affine_coordinates_GF2m(const EC_GROUP *group, const EC_POINT *p, BIGNUM *x, BIGNUM *y,
                                             BN_CTX *ctx) {
  // OpenSSL declares the GF2m calls just when it is built with binary curves, so a library
  // configured without them breaks compilation here.
  return group == nullptr || p == nullptr ? 0 : EC_POINT_get_affine_coordinates_GF2m(group, p, x, y, ctx);
}
int Mod_EC_POINT_set_affine_coordinates_GF2m(const EC_GROUP *group, EC_POINT *p, const BIGNUM *x, const BIGNUM *y,
                                             BN_CTX *ctx) {
  if (group == nullptr || p == nullptr || x == nullptr || y == nullptr) return 0;
  return EC_POINT_set_affine_coordinates_GF2m(group, p, x, y, ctx);
}

const EC_POINT *Mod_EC_KEY_get0_public_key(const EC_KEY *key) {
  return key == nullptr ? nullptr : EC_KEY_get0_public_key(key);
}
int Mod_EC_KEY_set_public_key(EC_KEY *key, const EC_POINT *pub) {
  // The point is copied into the key, so the caller keeps ownership of pub. The key needs its
  // group beforehand.
  return key == nullptr || pub == nullptr ? 0 : EC_KEY_set_public_key(key, pub);
}
const BIGNUM *Mod_EC_KEY_get0_private_key(const EC_KEY *key) {
  return key == nullptr ? nullptr : EC_KEY_get0_private_key(key);
}
int Mod_EC_KEY_set_private_key(EC_KEY *key, const BIGNUM *prv) {
  // The number is copied, and the public key is not derived from it; a caller who wants a matching
  // pair has to set the public point as well.
  return key == nullptr || prv == nullptr ? 0 : EC_KEY_set_private_key(key, prv);
}

// The shared x-coordinate (or kdf of it) into out; its length, or -1.
int Mod_ECDH_compute_key(void *out, size_t outlen, const EC_POINT *pub_key, const EC_KEY *ecdh, ZYN_EcdhKdf kdf) {
  if (out == nullptr || pub_key == nullptr || ecdh == nullptr) return -1;
  // Without a kdf, the x-coordinate is cut to outlen: on a 256-bit curve a 20-byte buffer gets the
  // first 20 bytes and the result is 20, while a 64-byte buffer gets 32.
  return ECDH_compute_key(out, outlen, pub_key, ecdh, kdf);
}

EC_KEY *Mod_d2i_ECPrivateKey(EC_KEY **key, const unsigned char **in, long len) {
  // The encoding may leave out the curve, in which case the caller must pass a key that already
  // has its group.
  return DecodeEcKey(key, in, len, d2i_ECPrivateKey);
}
int Mod_i2d_ECPrivateKey(const EC_KEY *key, unsigned char **out) {
  // As usual for i2d, a null out just asks for the length, and a non-null *out is advanced past
  // the bytes written.
  return key == nullptr ? 0 : i2d_ECPrivateKey(key, out);
}
EC_KEY *Mod_d2i_ECParameters(EC_KEY **key, const unsigned char **in, long len) {
  return DecodeEcKey(key, in, len, d2i_ECParameters);
}
int Mod_i2d_ECParameters(const EC_KEY *key, unsigned char **out) {
  return key == nullptr ? 0 : i2d_ECParameters(key, out);
}

int Mod_EC_POINT_is_on_curve(const EC_GROUP *group, const EC_POINT *point, BN_CTX *ctx) {
  // Null arguments give -1, to stay distinct from 0, which means the point is off the curve.
  return group == nullptr || point == nullptr ? -1 : EC_POINT_is_on_curve(group, point, ctx);
}
int Mod_EC_POINT_is_at_infinity(const EC_GROUP *group, const EC_POINT *p) {
  // Zero stands for a finite point as well as for a null argument.
  return group == nullptr || p == nullptr ? 0 : EC_POINT_is_at_infinity(group, p);
}
int Mod_EC_KEY_check_key(const EC_KEY *key) { return key == nullptr ? 0 : EC_KEY_check_key(key); }

int Mod_EC_POINT_mul(const EC_GROUP *group, EC_POINT *r, const BIGNUM *n, const EC_POINT *q, const BIGNUM *m,
                     BN_CTX *ctx) {
  // Computes r = n*G + m*q, where G is the group's generator. The scalars and q are optional and
  // so left unchecked: n = 3 with q and m null gives 3*G.
  return group == nullptr || r == nullptr ? 0 : EC_POINT_mul(group, r, n, q, m, ctx);
}
int Mod_EC_GROUP_get_order(const EC_GROUP *group, BIGNUM *order, BN_CTX *ctx) {
  return group == nullptr || order == nullptr ? 0 : EC_GROUP_get_order(group, order, ctx);
}
EC_POINT *Mod_EC_POINT_dup(const EC_POINT *src, const EC_GROUP *group) {
  return src == nullptr || group == nullptr ? nullptr : EC_POINT_dup(src, group);
}

// The degree is the field size in bits, for example 521 for P-521, which needs 66 bytes per
// coordinate.
int Mod_EC_GROUP_get_degree(const EC_GROUP *group) { return group == nullptr ? 0 : EC_GROUP_get_degree(group); }
int Mod_EC_GROUP_get_curve_GFp(const EC_GROUP *group, BIGNUM *p, BIGNUM *a, BIGNUM *b, BN_CTX *ctx) {
  return group == nullptr ? 0 : EC_GROUP_get_curve(group, p, a, b, ctx);
}
int Mod_EC_GROUP_get_curve_GF2m(const EC_GROUP *group, BIGNUM *p, BIGNUM *a, BIGNUM *b, BN_CTX *ctx) {
  return group == nullptr ? 0 : EC_GROUP_get_curve_GF2m(group, p, a, b, ctx);
}
const EC_POINT *Mod_EC_GROUP_get0_generator(const EC_GROUP *group) {
  // Borrowed from the group; duplicate it if it has to outlive the group.
  return group == nullptr ? nullptr : EC_GROUP_get0_generator(group);
}

int Mod_i2o_ECPublicKey(const EC_KEY *key, unsigned char **out) {
  return key == nullptr ? 0 : i2o_ECPublicKey(key, out);
}
EC_KEY *Mod_o2i_ECPublicKey(EC_KEY **key, const unsigned char **in, long len) {
  // The octets hold a bare point without its curve, so a key that already has a group is required.
  // That is why this entry does not go through DecodeEcKey, which would make an empty key.
  if (key == nullptr || *key == nullptr || in == nullptr || *in == nullptr || len <= 0) return nullptr;
  return o2i_ECPublicKey(key, in, len);
}

int Mod_i2d_ECPKParameters(const EC_GROUP *group, unsigned char **out) {
  return group == nullptr ? 0 : i2d_ECPKParameters(group, out);
}

// d2i semantics; a group given in *group is replaced by the decoded one.
EC_GROUP *Mod_d2i_ECPKParameters(EC_GROUP **group, const unsigned char **in, long len) {
  if (in == nullptr || *in == nullptr || len <= 0) return nullptr;
  // Parsing moves a local cursor, so on failure *in still points at the start of the input.
  const unsigned char *cursor = *in;
  // Passing null keeps OpenSSL from touching the caller's group; the old one is released after the
  // new one is complete.
  EC_GROUP *decoded = d2i_ECPKParameters(nullptr, &cursor, len);
  if (decoded == nullptr) return nullptr;
  // Needs no null check, since OnModuleContext falls back to the group it was given.
  decoded = OnModuleContext(decoded);
  *in = cursor;
  if (group != nullptr) {
    // Other pointers to the old group become invalid here. A null *group is fine, as EC_GROUP_free
    // ignores it.
    EC_GROUP_free(*group);
    *group = decoded;
  }
  return decoded;
}

void Mod_EC_GROUP_free(EC_GROUP *group) { EC_GROUP_free(group); }
int Mod_EC_KEY_set_group(EC_KEY *key, const EC_GROUP *group) {
  // The key stores a copy, so later changes to group do not reach it.
  return key == nullptr || group == nullptr ? 0 : EC_KEY_set_group(key, group);
}
EC_KEY *Mod_EC_KEY_dup(const EC_KEY *src) { return src == nullptr ? nullptr : EC_KEY_dup(src); }
void Mod_EC_GROUP_set_asn1_flag(EC_GROUP *group, int flag) {
  if (group != nullptr) EC_GROUP_set_asn1_flag(group, flag);
}

int Mod_ECDSA_sign_setup(EC_KEY *eckey, BN_CTX *ctx, BIGNUM **kinv, BIGNUM **rp) {
  // The two results are meant for Mod_ECDSA_do_sign_ex and belong to the caller. One pair must
  // serve one signature: using it twice reveals the private key.
  if (eckey == nullptr || kinv == nullptr || rp == nullptr) return 0;
  return ECDSA_sign_setup(eckey, ctx, kinv, rp);
}
ECDSA_SIG *Mod_ECDSA_do_sign_ex(const unsigned char *dgst, int dgstlen, const BIGNUM *kinv, const BIGNUM *rp,
                                EC_KEY *eckey) {
  // kinv and rp may be null, and OpenSSL then picks a fresh nonce itself, so they are not checked.
  if (dgst == nullptr || dgstlen < 0 || eckey == nullptr) return nullptr;
  return ECDSA_do_sign_ex(dgst, dgstlen, kinv, rp, eckey);
}
int Mod_ECDSA_do_verify(const unsigned char *dgst, int dgst_len, const ECDSA_SIG *sig, EC_KEY *eckey) {
  // Same three-way result as Mod_ECDSA_verify, so compare with 1.
  if (dgst == nullptr || dgst_len < 0 || sig == nullptr || eckey == nullptr) return -1;
  return ECDSA_do_verify(dgst, dgst_len, sig, eckey);
}

int Mod_EC_GROUP_get_curve_name(const EC_GROUP *group) { return group == nullptr ? 0 : EC_GROUP_get_curve_name(group); }
int Mod_EC_POINT_oct2point(const EC_GROUP *group, EC_POINT *p, const unsigned char *buf, size_t len, BN_CTX *ctx) {
  // The first octet selects the format: 2 or 3 for compressed, 4 for uncompressed. The point must
  // have been created for the same group.
  return group == nullptr || p == nullptr || buf == nullptr ? 0 : EC_POINT_oct2point(group, p, buf, len, ctx);
}
size_t Mod_EC_POINT_point2oct(const EC_GROUP *group, const EC_POINT *p, int form, unsigned char *buf, size_t len,
                              BN_CTX *ctx) {
  if (group == nullptr || p == nullptr) return 0;
  // The integer form uses OpenSSL's enum values, 2 compressed and 4 uncompressed. On a 256-bit
  // curve these need 33 and 65 bytes; a null buf returns that size without writing.
  return EC_POINT_point2oct(group, p, static_cast<point_conversion_form_t>(form), buf, len, ctx);
}

// ZYN_EC_builtin_curve has the layout of OpenSSL's EC_builtin_curve.
size_t Mod_EC_get_builtin_curves(ZYN_EC_builtin_curve *r, size_t nitems) {
  // The cast below is valid just as long as both structs agree in size and in the position of
  // comment, so a mismatch stops the build.
  static_assert(sizeof(ZYN_EC_builtin_curve) == sizeof(EC_builtin_curve));
  static_assert(offsetof(ZYN_EC_builtin_curve, comment) == offsetof(EC_builtin_curve, comment));
  // The result is the total number of curves, whatever nitems is. Callers can ask with a null r,
  // allocate, then call again.
  return EC_get_builtin_curves(reinterpret_cast<EC_builtin_curve *>(r), r == nullptr ? 0 : nitems);
}
