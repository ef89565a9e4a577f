// Random numbers of the token, from the generator of the slot's context.
#pragma once

#include "pkcs11/pkcs11.h"

// GenerateRandom fills out with length bytes; no login needed.
CK_RV GenerateRandom(CK_SESSION_HANDLE handle, CK_BYTE_PTR out, CK_ULONG length);

// SeedRandom mixes the caller's bytes (at most 80 count) into 80 bytes of
// fresh entropy and reseeds the generator with them.
CK_RV SeedRandom(CK_SESSION_HANDLE handle, const CK_BYTE *seed, CK_ULONG length);
