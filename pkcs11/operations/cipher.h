// Encryption and decryption: one body per step with a direction switch,
// shared by C_Encrypt* and C_Decrypt* and by key wrapping.
//
// Output lengths follow PKCS#11: a null output asks for the length only; a
// short buffer gives CKR_BUFFER_TOO_SMALL with the needed length. A step that
// reports CKR_BUFFER_TOO_SMALL from an update or one-shot call has consumed
// nothing, so it can be repeated with a larger buffer; a final call with an
// output buffer ends the operation whatever its result.
#pragma once

#include "operations/op_common.h"

// CipherInit starts an encryption or decryption with a key handle: the key
// must be usable by the session and carry CKA_ENCRYPT or CKA_DECRYPT.
CK_RV CipherInit(const OperationScope &scope, const CK_MECHANISM *mechanism, CK_OBJECT_HANDLE key_handle, bool encrypt);

// CipherInitWithKey starts the operation with a key object the caller has
// already found and checked (key wrapping checks CKA_WRAP and CKA_UNWRAP).
CK_RV CipherInitWithKey(const OperationScope &scope, const CK_MECHANISM *mechanism, ObjectRecord *key, bool encrypt);

// CipherUpdate processes one part. CKR_OPERATION_NOT_INITIALIZED when the
// running operation goes the other way; CKR_MECHANISM_INVALID when none runs.
CK_RV CipherUpdate(const OperationScope &scope, const CK_BYTE *in, CK_ULONG in_len, CK_BYTE *out, CK_ULONG_PTR out_len,
                   bool encrypt);

// CipherFinal finishes a multi-part operation (GCM: writes or checks the tag)
// and, unless it was a length query, ends it.
CK_RV CipherFinal(const OperationScope &scope, CK_BYTE *out, CK_ULONG_PTR out_len, bool encrypt);

// CipherOneShot processes a whole message and ends the operation once the
// cryptographic step ran (RSA keeps its key for another call).
CK_RV CipherOneShot(const OperationScope &scope, const CK_BYTE *in, CK_ULONG in_len, CK_BYTE *out, CK_ULONG_PTR out_len,
                    bool encrypt);

// CipherRunning: an encryption or decryption context exists.
bool CipherRunning(const OperationContext &op);
