// Key derivation behind C_DeriveKey: Diffie-Hellman (CKM_DH_PKCS_DERIVE) and
// ECDH (CKM_ECDH1_DERIVE, raw or through one digest of the shared secret).
#pragma once

#include "operations/op_common.h"

CK_RV DeriveKey(const OperationScope &scope, const CK_MECHANISM *mechanism, CK_OBJECT_HANDLE base_key,
                const CK_ATTRIBUTE *templ, CK_ULONG count, CK_OBJECT_HANDLE_PTR out);
