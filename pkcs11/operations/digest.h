// Message digests, and the two calls that run a cipher step and a digest
// step together. The digest part of the operation context may run beside a
// cipher operation of the same session.
#pragma once

#include "operations/op_common.h"

CK_RV DigestInit(const OperationScope &scope, const CK_MECHANISM *mechanism);
CK_RV Digest(const OperationScope &scope, const CK_BYTE *data, CK_ULONG data_len, CK_BYTE *out, CK_ULONG_PTR out_len);
CK_RV DigestUpdate(const OperationScope &scope, const CK_BYTE *part, CK_ULONG part_len);
CK_RV DigestFinal(const OperationScope &scope, CK_BYTE *out, CK_ULONG_PTR out_len);
// DigestEncryptUpdate encrypts a part and digests its plaintext;
// DecryptDigestUpdate decrypts a part and digests what it produced.
CK_RV DigestEncryptUpdate(const OperationScope &scope, const CK_BYTE *part, CK_ULONG part_len, CK_BYTE *out,
                          CK_ULONG_PTR out_len);
CK_RV DecryptDigestUpdate(const OperationScope &scope, const CK_BYTE *part, CK_ULONG part_len, CK_BYTE *out,
                          CK_ULONG_PTR out_len);

// DigestStart creates the digest context for a library digest name and
// starts it: CKR_OK also when the library does not know the name (no digest
// is set then and later steps fail); CKR_FUNCTION_FAILED when the start fails.
CK_RV DigestStart(const OperationScope &scope, const char *name);

// DigestByName looks a library digest up by name, remembering the last one
// per session (names are the mechanism tables' constant texts).
const EVP_MD *DigestByName(const OperationScope &scope, const char *name);

// NewDigestContext hands out the session's spare digest context, or a new one.
EVP_MD_CTX *NewDigestContext(const OperationScope &scope);
