/*
 * Gives slots an empty keystore body: measuring, writing and loading succeed without data.
 */
#include "keystore_body.h"

bool KeystoreBodyMeasure(SlotRecord &, uint64_t *size) {
  *size = 0;
  return true;
}

bool KeystoreBodyWrite(SlotRecord &, uint64_t *count) {
  *count = 0;
  return true;
}

CK_RV KeystoreBodyLoad(SlotRecord &, uint64_t) { return CKR_OK; }
