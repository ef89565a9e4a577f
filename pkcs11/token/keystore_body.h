// The keystore body: the slot's token objects as text, from byte 4096 to the
// end of the file. The keystore calls these three around its header work.
#pragma once

#include <stdint.h>

#include "token/slot.h"

// KeystoreBodyMeasure sets *size to the length of the text of every token
// object; false when it cannot be built.
bool KeystoreBodyMeasure(SlotRecord &slot, uint64_t *size);

// KeystoreBodyWrite writes the text at the current position of keystoreFd and
// sets *count to the number of objects and *size to the bytes written; false
// on a short write.
bool KeystoreBodyWrite(SlotRecord &slot, uint64_t *count, uint64_t *size);

// KeystoreBodyLoad reads body_len bytes from offset 4096 of keystoreFd and
// appends the objects parsed from them to the token object list.
CK_RV KeystoreBodyLoad(SlotRecord &slot, uint64_t body_len);
