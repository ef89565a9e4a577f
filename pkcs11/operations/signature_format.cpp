/*
 * Converts two-number signatures between DER and fixed-width r || s, and holds the process-wide
 * choice between the two forms. Decoding walks one cursor through the SEQUENCE header and both
 * INTEGERs, checking the remaining bytes before it advances. Encoding reduces each half to its
 * minimal body first, because the SEQUENCE length must be written before the numbers. The choice
 * is an atomic that overrides the environment once a known name is stored.
 */
#include "operations/signature_format.h"

#include <strings.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

// The format named to C_Initialize: 1 PKCS#11, 0 DER, -1 none (the
// environment decides). Written at C_Initialize, read at each operation's init.
std::atomic<int> g_named_format{-1};

constexpr uint8_t kSequence = 0x30, kInteger = 0x02;

// ReadLength reads a DER length (short form, or long form of up to two bytes).
bool ReadLength(const uint8_t *&p, const uint8_t *end, size_t *length) {
  if (p >= end) return false;
  uint8_t first = *p++;
  if (first < 0x80) {
    *length = first;
    return true;
  }
  size_t count = first & 0x7F;
  // A count of 0 is the indefinite form, which DER forbids; the last test keeps the loop below
  // inside the buffer.
  if (count == 0 || count > 2 || static_cast<size_t>(end - p) < count) return false;
  size_t value = 0;
  for (size_t i = 0; i < count; i++) value = (value << 8) | *p++;
  *length = value;
  return true;
}

// ReadInteger copies one non-negative INTEGER right-aligned into out[half_len].
bool ReadInteger(const uint8_t *&p, const uint8_t *end, size_t half_len, uint8_t *out) {
  size_t length = 0;
  if (p >= end || *p++ != kInteger || !ReadLength(p, end, &length) || length == 0 ||
      length > static_cast<size_t>(end - p)) {
    return false;
  }
  const uint8_t *value = p;
  p += length;
  if ((value[0] & 0x80) != 0) return false;  // negative
  // Dropping zeros before the width test lets a sign byte through: 00 80 01 with half_len 2
  // becomes 80 01, while 05 becomes 00 05.
  while (length > 0 && *value == 0) {
    value++;
    length--;
  }
  if (length > half_len) return false;
  memset(out, 0, half_len - length);
  memcpy(out + half_len - length, value, length);
  return true;
}

size_t WriteLength(size_t length, uint8_t *out) {
  if (length < 0x80) {
    out[0] = static_cast<uint8_t>(length);
    return 1;
  }
  if (length < 0x100) {
    out[0] = 0x81;
    out[1] = static_cast<uint8_t>(length);
    return 2;
  }
  out[0] = 0x82;
  out[1] = static_cast<uint8_t>(length >> 8);
  out[2] = static_cast<uint8_t>(length);
  return 3;
}

// IntegerBody: the minimal two's-complement form of an unsigned number.
struct IntegerBody {
  const uint8_t *value;
  size_t length;
  bool leading_zero;
  size_t Size() const { return length + (leading_zero ? 1 : 0); }
};

IntegerBody Minimal(const uint8_t *value, size_t length) {
  while (length > 1 && *value == 0) {
    value++;
    length--;
  }
  // An empty number still needs one content byte, so the leading zero alone makes it 02 01 00.
  if (length == 0) return {value, 0, true};
  return {value, length, (value[0] & 0x80) != 0};
}

size_t WriteInteger(const IntegerBody &body, uint8_t *out) {
  size_t at = 0;
  out[at++] = kInteger;
  at += WriteLength(body.Size(), out + at);
  if (body.leading_zero) out[at++] = 0;
  memcpy(out + at, body.value, body.length);
  return at + body.length;
}

// Must agree with WriteLength, or the SEQUENCE length computed ahead would not match the bytes
// written.
size_t LengthOfLength(size_t length) { return length < 0x80 ? 1 : length < 0x100 ? 2 : 3; }

}  // namespace

bool DerToConcatenated(const uint8_t *der, size_t der_len, size_t half_len, uint8_t *out) {
  const uint8_t *p = der, *end = der + der_len;
  size_t length = 0;
  if (der == nullptr || p >= end || *p++ != kSequence || !ReadLength(p, end, &length) ||
      length != static_cast<size_t>(end - p)) {
    return false;
  }
  // The first call leaves p at s; out may already hold r when this returns false.
  return ReadInteger(p, end, half_len, out) && ReadInteger(p, end, half_len, out + half_len) && p == end;
}

size_t ConcatenatedToDer(const uint8_t *sig, size_t sig_len, uint8_t *out) {
  const size_t half = sig_len / 2;
  const IntegerBody r = Minimal(sig, half), s = Minimal(sig + half, half);
  // Two 32-byte halves with their top bits set give 33-byte bodies, 35 bytes per INTEGER and 72 in
  // all.
  const size_t r_size = 1 + LengthOfLength(r.Size()) + r.Size();
  const size_t s_size = 1 + LengthOfLength(s.Size()) + s.Size();
  size_t at = 0;
  out[at++] = kSequence;
  at += WriteLength(r_size + s_size, out + at);
  at += WriteInteger(r, out + at);
  at += WriteInteger(s, out + at);
  return at;
}

void SignatureFormatName(const char *name) {
  int format = -1;
  if (name != nullptr && strcasecmp(name, "pkcs11") == 0) format = 1;
  if (name != nullptr && strcasecmp(name, "der") == 0) format = 0;
  g_named_format.store(format, std::memory_order_relaxed);
}

bool SignatureFormatIsPkcs11() {
  const int named = g_named_format.load(std::memory_order_relaxed);
  // A stored -1 falls through to the environment, read afresh on each call.
  if (named >= 0) return named == 1;
  const char *value = getenv("ZYN_P11_SIGNATURE_FORMAT");
  return value != nullptr && strcasecmp(value, "pkcs11") == 0;
}
