// First-version Dilithium signatures (q = 8380417, d = 14, 48-byte tr and
// mu) for parameter sets 0 to 3, chosen per call.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pq_util.h"

namespace zyn::pq {

constexpr int kDilOk = 0;
constexpr int kDilInvalid = -1;
constexpr int kDilBadMode = 2;
constexpr int kDilNoMemory = 3;

// Per-set sizes and bounds; 0 for a mode above 3. DilSignatureBytes is the
// signature field of a signed message (1487 for set 0, which holds the
// 1387-byte packed signature, 52 bytes left alone and tr).
size_t DilPublicKeyBytes(uint32_t mode);
size_t DilSecretKeyBytes(uint32_t mode);
size_t DilSignatureBytes(uint32_t mode);
uint32_t DilBeta(uint32_t mode);
uint32_t DilOmega(uint32_t mode);

// DilKeypair returns 0, 2 for a bad mode (nothing written), 3 when the work
// area cannot be allocated (the first 896 and 2096 bytes are cleared).
int DilKeypair(uint8_t *pk, uint8_t *sk, uint32_t mode, RandomBytesFn random_bytes);

// DilSign writes signature field then message to sm (mlen + field bytes;
// sm must not overlap m) and sets *smlen. Returns 0, 2 or 3.
int DilSign(uint8_t *sm, uint64_t *smlen, const uint8_t *m, uint64_t mlen, const uint8_t *sk, uint32_t mode);

// DilOpen verifies sm and moves the message to the start of m, which must
// hold smlen bytes (it is work space) and may equal sm. Returns 0 valid,
// -1 invalid (*mlen = 2^64 - 1, the first smlen bytes of m cleared),
// 2 bad mode or 3 no memory (*mlen = 0, the first smlen bytes cleared).
int DilOpen(uint8_t *m, uint64_t *mlen, const uint8_t *sm, uint64_t smlen, const uint8_t *pk, uint32_t mode);

}  // namespace zyn::pq
