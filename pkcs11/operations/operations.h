// The operations layer: key conversion, ciphers, digests, signatures, key
// generation, wrapping and derivation on the objects of a session.
//
// It owns the cryptography the C_ operation functions run and may call the
// token layer (token/: slots, sessions and their operation context, login
// state, the keystore) and the objects layer (objects/) below it, never the
// entry points at pkcs11/ above it. It holds no code yet: the C_ operation
// functions answer CKR_FUNCTION_NOT_SUPPORTED until it does.
#pragma once
