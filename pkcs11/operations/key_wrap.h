// Key wrapping and unwrapping behind C_WrapKey and C_UnwrapKey, through the
// token's own encryption: a secret key is wrapped as its value, a private key
// as its PKCS #8 PrivateKeyInfo (DER). AES key wrap (with and without
// padding) is served beside the slot's cipher mechanisms.
#pragma once

#include "operations/op_common.h"

CK_RV WrapKey(const OperationScope &scope, const CK_MECHANISM *mechanism, CK_OBJECT_HANDLE wrapping_key,
              CK_OBJECT_HANDLE key, CK_BYTE_PTR out, CK_ULONG_PTR out_len);

CK_RV UnwrapKey(const OperationScope &scope, const CK_MECHANISM *mechanism, CK_OBJECT_HANDLE unwrapping_key,
                const CK_BYTE *wrapped, CK_ULONG wrapped_len, const CK_ATTRIBUTE *templ, CK_ULONG count,
                CK_OBJECT_HANDLE_PTR out);
