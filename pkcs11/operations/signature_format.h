// The two encodings of a DSA or ECDSA signature: DER (SEQUENCE of the
// INTEGERs r and s), which the library produces and checks, and the PKCS#11
// form, r and s each as an unsigned big-endian number of the group order's
// length, concatenated.
#pragma once

#include <cstddef>
#include <cstdint>

// DerToConcatenated writes r || s (each half_len bytes) into out from a DER
// signature; false when the DER is malformed or a number is too long.
bool DerToConcatenated(const uint8_t *der, size_t der_len, size_t half_len, uint8_t *out);

// ConcatenatedToDer encodes r || s (sig_len even) as DER into out (at least
// ConcatenatedDerMax(sig_len) bytes); returns the length written.
size_t ConcatenatedToDer(const uint8_t *sig, size_t sig_len, uint8_t *out);
constexpr size_t ConcatenatedDerMax(size_t sig_len) { return sig_len + 16; }

// SignatureFormatIsPkcs11: the format named to C_Initialize is "pkcs11";
// without one, ZYN_P11_SIGNATURE_FORMAT is "pkcs11" (any case).
bool SignatureFormatIsPkcs11();

// SignatureFormatName makes "pkcs11" or "der" (any case) the format until the
// next call, ahead of the environment; nullptr or another text leaves the
// environment in charge. C_Initialize calls it with what its text names.
void SignatureFormatName(const char *name);
