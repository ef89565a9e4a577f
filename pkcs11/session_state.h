// Per-session state owned by the object layer: the object search.
#pragma once

#include <stdint.h>

struct SessionSearch {
  uint32_t state;  // 0 none
};

// SessionSearchRelease frees what a search holds.
inline void SessionSearchRelease(SessionSearch *) {}
