// Entry shims of key generation, wrapping, unwrapping and derivation: each
// finds the session with the login check and hands the call to its
// operation. Null handle outputs are refused before any work.
#include "export.h"
#include "operations/derive.h"
#include "operations/key_wrap.h"
#include "operations/keygen.h"

namespace {

// The scope is a local object, so it lives exactly as long as the operation runs, and the
// operation may use it only until it returns. A failed session or login check is returned at once,
// before the operation looks at its own arguments.
template <typename Operation>
CK_RV WithLoggedInSession(CK_SESSION_HANDLE session, Operation operation) {
  OperationScope scope(session, true);
  if (scope.rv() != CKR_OK) return scope.rv();
  return operation(scope);
}

}  // namespace

ZYN_API CK_RV C_GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pTemplate,
                            CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey) {
  return WithLoggedInSession(hSession, [&](const OperationScope &s) {
    // The cast is needed because all returns of a lambda without a declared return type must have
    // the same type, here that of GenerateKey.
    if (phKey == nullptr) return static_cast<CK_RV>(CKR_ARGUMENTS_BAD);
    return GenerateKey(s, pMechanism, pTemplate, ulCount, phKey);
  });
}
ZYN_API CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                CK_ATTRIBUTE_PTR pPublicKeyTemplate, CK_ULONG ulPublicKeyAttributeCount,
                                CK_ATTRIBUTE_PTR pPrivateKeyTemplate, CK_ULONG ulPrivateKeyAttributeCount,
                                CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey) {
  return WithLoggedInSession(hSession, [&](const OperationScope &s) {
    // Both outputs are tested before either key exists, so no pair is generated whose handles
    // could not be handed back.
    if (phPublicKey == nullptr || phPrivateKey == nullptr) return static_cast<CK_RV>(CKR_ARGUMENTS_BAD);
    return GenerateKeyPair(s, pMechanism, pPublicKeyTemplate, ulPublicKeyAttributeCount, pPrivateKeyTemplate,
                           ulPrivateKeyAttributeCount, phPublicKey, phPrivateKey);
  });
}
ZYN_API CK_RV C_WrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hWrappingKey,
                        CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pWrappedKey, CK_ULONG_PTR pulWrappedKeyLen) {
  return WithLoggedInSession(hSession, [&](const OperationScope &s) {
    // Only the length pointer is refused here. A null pWrappedKey is passed on, since PKCS#11
    // callers use it to ask for the length.
    if (pulWrappedKeyLen == nullptr) return static_cast<CK_RV>(CKR_ARGUMENTS_BAD);
    return WrapKey(s, pMechanism, hWrappingKey, hKey, pWrappedKey, pulWrappedKeyLen);
  });
}
ZYN_API CK_RV C_UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hUnwrappingKey,
                          CK_BYTE_PTR pWrappedKey, CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate,
                          CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey) {
  return WithLoggedInSession(hSession, [&](const OperationScope &s) {
    // The wrapped bytes, their length and the template go to UnwrapKey unchecked; only the place
    // for the new handle is tested here.
    if (phKey == nullptr) return static_cast<CK_RV>(CKR_ARGUMENTS_BAD);
    return UnwrapKey(s, pMechanism, hUnwrappingKey, pWrappedKey, ulWrappedKeyLen, pTemplate, ulAttributeCount, phKey);
  });
}
ZYN_API CK_RV C_DeriveKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hBaseKey,
                          CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey) {
  return WithLoggedInSession(hSession, [&](const OperationScope &s) {
    // The test runs after the session check, so a bad session is reported even when phKey is null
    // too.
    if (phKey == nullptr) return static_cast<CK_RV>(CKR_ARGUMENTS_BAD);
    return DeriveKey(s, pMechanism, hBaseKey, pTemplate, ulAttributeCount, phKey);
  });
}
