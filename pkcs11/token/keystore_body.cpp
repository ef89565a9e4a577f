/*
 * Turns the slot's token objects into body text and back. Measuring and writing make the same
 * StoreTokenObjects pass and differ only in the descriptor given to the writer; loading reads the
 * text into memory and hands it to ParseTokenObjects. Both directions work with a cipher built on
 * the slot, which asks for the master key through a callback.
 */
#include "token/keystore_body.h"

#include <string.h>
#include <unistd.h>

#include "token/keystore.h"
#include "objects/object_text.h"
#include "secure.h"

namespace {

bool UnwrapMasterKey(void *arg, uint8_t key[32]) {
  auto &slot = *static_cast<SlotRecord *>(arg);
  if (!MasterKeyUnwrap(slot)) return false;
  memcpy(key, slot.masterKey, 32);
  zyn::SecureZero(slot.masterKey, sizeof(slot.masterKey));
  return true;
}

// Saving always writes the current format (the header says 4), so protected
// values are encrypted the way the next load will read them.
ProtectedValueCipher CipherFor(SlotRecord &slot, uint64_t format_version) {
  return ProtectedValueCipher{slot.keystoreCtx, slot.guid, format_version, UnwrapMasterKey, &slot};
}

}  // namespace

bool KeystoreBodyMeasure(SlotRecord &slot, uint64_t *size) {
  ProtectedValueCipher cipher = CipherFor(slot, keystore::kFormatVersion);
  TokenObjectWriter writer{&cipher, -1, 0, 0, false};
  StoreTokenObjects(&slot.tokenObjects, &writer);
  *size = writer.total;
  return true;
}

bool KeystoreBodyWrite(SlotRecord &slot, uint64_t *count, uint64_t *size) {
  ProtectedValueCipher cipher = CipherFor(slot, keystore::kFormatVersion);
  TokenObjectWriter writer{&cipher, slot.keystoreFd, 0, 0, false};
  StoreTokenObjects(&slot.tokenObjects, &writer);
  *count = writer.count;
  *size = writer.total;
  return !writer.write_failed;
}

CK_RV KeystoreBodyLoad(SlotRecord &slot, uint64_t body_len) {
  if (body_len == 0) return CKR_OK;
  // The two extra bytes end the text: with body_len 100 the newline goes to index 100 and the zero
  // to 101, and the parser is told 101.
  zyn::SecretBytes body(body_len + 2);
  if (body.data() == nullptr) return CKR_HOST_MEMORY;
  uint8_t *p = body.data();
  for (uint64_t done = 0; done < body_len;) {
    ssize_t n = pread(slot.keystoreFd, p + done, body_len - done, static_cast<off_t>(keystore::kHeaderSize + done));
    // End of file before body_len bytes counts as a failure too, so a partly read body is never
    // parsed.
    if (n <= 0) return CKR_DEVICE_MEMORY;
    done += static_cast<uint64_t>(n);
  }
  p[body_len] = '\n';
  p[body_len + 1] = 0;
  ProtectedValueCipher cipher = CipherFor(slot, slot.formatVersion);
  ParseTokenObjects(reinterpret_cast<const char *>(p), body_len + 1, &slot.tokenObjects, &cipher);
  return CKR_OK;
}
