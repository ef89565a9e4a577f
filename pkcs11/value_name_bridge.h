// The name of a return code from the object layer's value-name tables.
#pragma once

#include "pkcs11/pkcs11.h"

// ReturnCodeName is the name without the CKR_ prefix, or null.
const char *ReturnCodeName(CK_RV rv);
