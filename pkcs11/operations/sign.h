// Signing and verification for seven families: HMAC, block-cipher MACs
// (CMAC), raw RSA, RSA PKCS #1 v1.5 with a digest, RSA-PSS with a digest, DSA
// and ECDSA. MACs and signatures are compared in constant time.
//
// DSA and ECDSA signatures are DER by default; with ZYN_P11_SIGNATURE_FORMAT
// set to "pkcs11" (read at each C_SignInit and C_VerifyInit) they are r || s,
// each padded to the group order's length, as PKCS#11 clients expect.
#pragma once

#include "operations/op_common.h"

CK_RV SignVerifyInit(const OperationScope &scope, const CK_MECHANISM *mechanism, CK_OBJECT_HANDLE key_handle,
                     bool sign);
CK_RV SignVerifyUpdate(const OperationScope &scope, const CK_BYTE *part, CK_ULONG part_len, bool sign);
CK_RV SignFinal(const OperationScope &scope, CK_BYTE *signature, CK_ULONG_PTR signature_len);
CK_RV VerifyFinal(const OperationScope &scope, const CK_BYTE *signature, CK_ULONG signature_len);
// SignVerifyOneShot signs (signature_len in and out) or verifies (the value
// at signature_len is the signature's length) a whole message.
CK_RV SignVerifyOneShot(const OperationScope &scope, const CK_BYTE *data, CK_ULONG data_len, CK_BYTE *signature,
                        CK_ULONG_PTR signature_len, bool sign);
