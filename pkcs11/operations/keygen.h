// Key and key-pair generation behind C_GenerateKey and C_GenerateKeyPair.
// Both answer with complete, registered objects (token objects saved in the
// keystore first) or with no object at all and zero handles.
#pragma once

#include "operations/op_common.h"

// SlotMechanism is the slot's table row of a mechanism, or null.
const MechanismEntry *SlotMechanism(const OperationScope &scope, CK_MECHANISM_TYPE type);

// GenerateKey makes a secret key or a set of domain parameters.
CK_RV GenerateKey(const OperationScope &scope, const CK_MECHANISM *mechanism, const CK_ATTRIBUTE *templ, CK_ULONG count,
                  CK_OBJECT_HANDLE_PTR out);

// GenerateKeyPair makes an RSA, DSA, DH or EC key pair; the parameters are
// read from the public template.
CK_RV GenerateKeyPair(const OperationScope &scope, const CK_MECHANISM *mechanism, const CK_ATTRIBUTE *pub_templ,
                      CK_ULONG pub_count, const CK_ATTRIBUTE *priv_templ, CK_ULONG priv_count,
                      CK_OBJECT_HANDLE_PTR pub_out, CK_OBJECT_HANDLE_PTR priv_out);
