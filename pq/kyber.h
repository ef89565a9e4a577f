// First-version Kyber key encapsulation (q = 7681, compressed public keys)
// for ranks 2, 3 and 4, chosen per call.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pq_util.h"

namespace zyn::pq {

constexpr int kKyberOk = 0;
constexpr int kKyberRejected = -1;
constexpr int kKyberBadRank = 2;
constexpr int kKyberNoMemory = 3;
constexpr size_t kKyberSharedSecretBytes = 32;

// Sizes for rank k; 0 for a rank other than 2, 3 or 4.
size_t KyberPublicKeyBytes(uint32_t k);
size_t KyberSecretKeyBytes(uint32_t k);
size_t KyberCiphertextBytes(uint32_t k);

// KyberKeypair writes a public and a secret key of rank k. Returns 0, 2 for
// an unsupported rank (nothing written), 3 when the work area cannot be
// allocated (the outputs hold no key).
int KyberKeypair(uint8_t *pk, uint8_t *sk, uint32_t k, RandomBytesFn random_bytes);

// KyberEnc writes a ciphertext and the 32-byte shared secret for pk.
// Returns 0, or 2 for an unsupported rank (nothing written).
int KyberEnc(uint8_t *ct, uint8_t *ss, const uint8_t *pk, uint32_t k, RandomBytesFn random_bytes);

// KyberDec recovers the shared secret. Returns 0 when the ciphertext
// re-encrypts to itself, -1 when it does not (ss is then derived from the
// secret key's z), 2 for an unsupported rank (ss set to zeros).
int KyberDec(uint8_t *ss, const uint8_t *ct, const uint8_t *sk, uint32_t k);

}  // namespace zyn::pq
