// Key, parameter and signature import through the crypto modules: the first
// byte picks a decoder, the second the module generation, the rest is the DER
// text. Whatever decodes must have stayed inside the input, must encode with
// the length its length query gave, and the encoding must decode again.
#include <cstdint>
#include <vector>

#include "fuzz_support.h"

namespace {

constexpr int kRsa = 6, kDsa = 116, kEc = 408;  // EVP_PKEY_* identifiers

// This wrapper and the four after it fix the key type, giving ZYN_d2i_PrivateKey and
// ZYN_d2i_PublicKey the four-argument shape that DecodeWithin calls, so they can stand in the
// table as template arguments.
EVP_PKEY *D2iRsaPrivate(FacadeContext *z, EVP_PKEY **a, const unsigned char **in, long len) {
  return ZYN_d2i_PrivateKey(z, kRsa, a, in, len);
}
EVP_PKEY *D2iDsaPrivate(FacadeContext *z, EVP_PKEY **a, const unsigned char **in, long len) {
  return ZYN_d2i_PrivateKey(z, kDsa, a, in, len);
}
EVP_PKEY *D2iEcPrivate(FacadeContext *z, EVP_PKEY **a, const unsigned char **in, long len) {
  return ZYN_d2i_PrivateKey(z, kEc, a, in, len);
}
EVP_PKEY *D2iRsaPublic(FacadeContext *z, EVP_PKEY **a, const unsigned char **in, long len) {
  return ZYN_d2i_PublicKey(z, kRsa, a, in, len);
}
EVP_PKEY *D2iDsaPublic(FacadeContext *z, EVP_PKEY **a, const unsigned char **in, long len) {
  return ZYN_d2i_PublicKey(z, kDsa, a, in, len);
}

// The module's two-call encoding: the length first, then the bytes.
template <typename T, auto Encode>
std::vector<unsigned char> EncodeTwice(FacadeContext *zyn, const T *obj) {
  // A null output pointer asks for the length only. A result of zero or less ends here with an
  // empty vector, which RoundTrip takes as nothing to decode again.
  int len = Encode(zyn, obj, nullptr);
  if (len <= 0) return {};
  // Sixteen guard bytes of 0xa5 follow the announced length: for len 20 the buffer has 36 bytes,
  // and bytes 20 to 35 must still be 0xa5 after the second call.
  std::vector<unsigned char> out(static_cast<size_t>(len) + 16, 0xa5);
  // The encoder moves the pointer it is given, so it gets a copy; the distance p has moved must
  // equal len, as must the return value.
  unsigned char *p = out.data();
  if (Encode(zyn, obj, &p) != len || p != out.data() + len) Finding("encoding differs from its length query");
  for (size_t i = static_cast<size_t>(len); i < out.size(); ++i) {
    if (out[i] != 0xa5) Finding("encoding wrote past its length");
  }
  // Cuts off the guard bytes so that a second decoding sees the encoding alone.
  out.resize(static_cast<size_t>(len));
  return out;
}

template <typename T, auto Decode>
T *DecodeWithin(FacadeContext *zyn, const std::vector<unsigned char> &der) {
  // The decoder advances p past what it consumed. Its final position is checked against the input
  // only when an object came back.
  const unsigned char *p = der.data();
  T *obj = Decode(zyn, nullptr, &p, static_cast<long>(der.size()));
  if (obj != nullptr && (p < der.data() || p > der.data() + der.size())) Finding("decoder read past its input");
  return obj;
}

template <typename T, auto Decode, auto Encode, auto Release>
void RoundTrip(FacadeContext *zyn, const std::vector<unsigned char> &der) {
  T *obj = DecodeWithin<T, Decode>(zyn, der);
  if (obj == nullptr) return;
  std::vector<unsigned char> again = EncodeTwice<T, Encode>(zyn, obj);
  // The object can go before the second decoding because again holds its own copy of the bytes.
  Release(zyn, obj);
  if (again.empty()) return;
  T *back = DecodeWithin<T, Decode>(zyn, again);
  if (back == nullptr) Finding("an encoding made by the module does not decode");
  Release(zyn, back);
}

// PKCS #8: the key inside is taken out and put back in both directions.
void Pkcs8RoundTrip(FacadeContext *zyn, const std::vector<unsigned char> &der) {
  PKCS8_PRIV_KEY_INFO *p8 = DecodeWithin<PKCS8_PRIV_KEY_INFO, &ZYN_d2i_PKCS8_PRIV_KEY_INFO>(zyn, der);
  if (p8 == nullptr) return;
  EVP_PKEY *pkey = ZYN_EVP_PKCS82PKEY(zyn, p8);
  // From here on only pkey is used, so it has to remain valid after the structure it was taken
  // from is freed.
  ZYN_PKCS8_PRIV_KEY_INFO_free(zyn, p8);
  if (pkey == nullptr) return;
  // The returned bytes are dropped; the call is made for the length and guard checks inside
  // EncodeTwice.
  EncodeTwice<EVP_PKEY, &ZYN_i2d_PrivateKey>(zyn, pkey);
  PKCS8_PRIV_KEY_INFO *back = ZYN_EVP_PKEY2PKCS8(zyn, pkey);
  if (back != nullptr) EncodeTwice<PKCS8_PRIV_KEY_INFO, &ZYN_i2d_PKCS8_PRIV_KEY_INFO>(zyn, back);
  // Also reached with a null back, when the conversion failed, so the free function must accept
  // null.
  ZYN_PKCS8_PRIV_KEY_INFO_free(zyn, back);
  ZYN_EVP_PKEY_free(zyn, pkey);
}

using Decoder = void (*)(FacadeContext *, const std::vector<unsigned char> &);
// The first input byte modulo the 17 entries is the index, so byte 20 picks entry 3, the EC
// private key. Adding, removing or reordering entries changes which decoder a saved input reaches.
constexpr Decoder kDecoders[] = {
    &Pkcs8RoundTrip,
    &RoundTrip<EVP_PKEY, &D2iRsaPrivate, &ZYN_i2d_PrivateKey, &ZYN_EVP_PKEY_free>,
    &RoundTrip<EVP_PKEY, &D2iDsaPrivate, &ZYN_i2d_PrivateKey, &ZYN_EVP_PKEY_free>,
    &RoundTrip<EVP_PKEY, &D2iEcPrivate, &ZYN_i2d_PrivateKey, &ZYN_EVP_PKEY_free>,
    &RoundTrip<EVP_PKEY, &D2iRsaPublic, &ZYN_i2d_PublicKey, &ZYN_EVP_PKEY_free>,
    &RoundTrip<EVP_PKEY, &D2iDsaPublic, &ZYN_i2d_PublicKey, &ZYN_EVP_PKEY_free>,
    &RoundTrip<EVP_PKEY, &ZYN_d2i_PUBKEY, &ZYN_i2d_PUBKEY, &ZYN_EVP_PKEY_free>,
    &RoundTrip<DH, &ZYN_d2i_DHparams, &ZYN_i2d_DHparams, &ZYN_DH_free>,
    &RoundTrip<DSA, &ZYN_d2i_DSAparams, &ZYN_i2d_DSAparams, &ZYN_DSA_free>,
    &RoundTrip<DSA, &ZYN_d2i_DSAPublicKey, &ZYN_i2d_DSAPublicKey, &ZYN_DSA_free>,
    &RoundTrip<DSA, &ZYN_d2i_DSAPrivateKey, &ZYN_i2d_DSAPrivateKey, &ZYN_DSA_free>,
    &RoundTrip<DSA, &ZYN_d2i_DSA_PUBKEY, &ZYN_i2d_DSA_PUBKEY, &ZYN_DSA_free>,
    &RoundTrip<ECDSA_SIG, &ZYN_d2i_ECDSA_SIG, &ZYN_i2d_ECDSA_SIG, &ZYN_ECDSA_SIG_free>,
    &RoundTrip<EC_KEY, &ZYN_d2i_ECPrivateKey, &ZYN_i2d_ECPrivateKey, &ZYN_EC_KEY_free>,
    &RoundTrip<EC_KEY, &ZYN_d2i_ECParameters, &ZYN_i2d_ECParameters, &ZYN_EC_KEY_free>,
    &RoundTrip<EC_GROUP, &ZYN_d2i_ECPKParameters, &ZYN_i2d_ECPKParameters, &ZYN_EC_GROUP_free>,
    &RoundTrip<DSA_SIG, &ZYN_d2i_DSA_SIG, &ZYN_i2d_DSA_SIG, &ZYN_DSA_SIG_free>,
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // Requests the contexts of both generations before the first input runs.
  AttachedContext(false);
  AttachedContext(true);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzInput in(data, size);
  Decoder decode = kDecoders[in.Byte() % std::size(kDecoders)];
  // Only the lowest bit counts: an even byte passes false, an odd one true. This byte must be read
  // after the selector and before Rest takes what remains.
  FacadeContext *zyn = AttachedContext(in.Byte() & 1);
  std::vector<unsigned char> der = in.Rest();
  // An empty vector may have a null data pointer, so the decoders are run only with at least one
  // byte.
  if (!der.empty()) decode(zyn, der);
  return 0;
}
