// The operations layer: key conversion, ciphers, digests, signatures, key
// generation, wrapping and derivation on the objects of a session.
//
// It owns the cryptography the C_ operation functions run and may call the
// token layer (token/: slots, sessions and their operation context, login
// state, the keystore) and the objects layer (objects/) below it, never the
// entry points at pkcs11/ above it.
#pragma once
