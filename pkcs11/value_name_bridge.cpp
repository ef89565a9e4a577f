/*
 * Gives null for every code, so callers always need a fallback.
 */
#include "value_name_bridge.h"

const char *ReturnCodeName(CK_RV) { return nullptr; }
