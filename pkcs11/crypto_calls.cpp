// Entry shims of encryption, decryption, digests, signing and verification:
// each finds the session (with the login check where it applies) and hands
// the call to its operation.
#include "operations/cipher.h"
#include "operations/digest.h"
#include "export.h"
#include "operations/sign.h"

namespace {

// Passed as check_login, so each call names its choice where a bare true or false would be easy to
// misread. The plain digest calls use no key and pass kNoLogin, while the calls that pair a digest
// with a cipher pass kLogin.
constexpr bool kLogin = true, kNoLogin = false;

// Run builds the scope and, when it holds, runs the operation.
template <typename Operation>
CK_RV Run(CK_SESSION_HANDLE session, bool check_login, Operation operation) {
  // The scope stays alive until Run returns, so the operation runs entirely inside it. The lambdas
  // capture the entry's parameters by reference, which holds because they are called here and
  // never stored.
  OperationScope scope(session, check_login);
  // A scope that failed gives its own code to the caller, and the operation is not called, so an
  // operation may assume that its scope holds.
  if (scope.rv() != CKR_OK) return scope.rv();
  return operation(scope);
}

}  // namespace

// The last argument of CipherInit picks the direction: true encrypts, false decrypts.
// C_DecryptInit makes the same call with false, so a change in CipherInit reaches both entries.
ZYN_API CK_RV C_EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  return Run(hSession, kLogin, [&](const OperationScope &s) { return CipherInit(s, pMechanism, hKey, true); });
}
// Pointers and lengths are handed on exactly as they came. Nothing is checked here but the session
// and the login, so null buffers and lengths are for CipherOneShot to answer.
ZYN_API CK_RV C_Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pEncryptedData,
                        CK_ULONG_PTR pulEncryptedDataLen) {
  return Run(hSession, kLogin, [&](const OperationScope &s) {
    return CipherOneShot(s, pData, ulDataLen, pEncryptedData, pulEncryptedDataLen, true);
  });
}
ZYN_API CK_RV C_EncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                              CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen) {
  return Run(hSession, kLogin, [&](const OperationScope &s) {
    // The direction is named again on each call and has to be the one C_EncryptInit gave; the shim
    // itself remembers nothing between parts.
    return CipherUpdate(s, pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen, true);
  });
}
ZYN_API CK_RV C_EncryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart,
                             CK_ULONG_PTR pulLastEncryptedPartLen) {
  return Run(hSession, kLogin, [&](const OperationScope &s) {
    // Takes no input part: what is left to put out can only come from state kept since the earlier
    // calls.
    return CipherFinal(s, pLastEncryptedPart, pulLastEncryptedPartLen, true);
  });
}
ZYN_API CK_RV C_DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  return Run(hSession, kLogin, [&](const OperationScope &s) { return CipherInit(s, pMechanism, hKey, false); });
}
// Mirrors C_Encrypt with the buffers in swapped roles: the ciphertext is the input and pData
// receives the result, so the argument order matters when the two are edited together.
ZYN_API CK_RV C_Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData, CK_ULONG ulEncryptedDataLen,
                        CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen) {
  return Run(hSession, kLogin, [&](const OperationScope &s) {
    return CipherOneShot(s, pEncryptedData, ulEncryptedDataLen, pData, pulDataLen, false);
  });
}
ZYN_API CK_RV C_DecryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen,
                              CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen) {
  return Run(hSession, kLogin, [&](const OperationScope &s) {
    return CipherUpdate(s, pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen, false);
  });
}
ZYN_API CK_RV C_DecryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart, CK_ULONG_PTR pulLastPartLen) {
  return Run(hSession, kLogin,
             [&](const OperationScope &s) { return CipherFinal(s, pLastPart, pulLastPartLen, false); });
}

// Digests take no key handle, and this shim asks for no login check, so the session check alone
// decides whether DigestInit runs.
ZYN_API CK_RV C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism) {
  return Run(hSession, kNoLogin, [&](const OperationScope &s) { return DigestInit(s, pMechanism); });
}
ZYN_API CK_RV C_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pDigest,
                       CK_ULONG_PTR pulDigestLen) {
  return Run(hSession, kNoLogin,
             [&](const OperationScope &s) { return Digest(s, pData, ulDataLen, pDigest, pulDigestLen); });
}
// Returns no data, hence no output buffer or length; the digest comes out in C_DigestFinal.
ZYN_API CK_RV C_DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  return Run(hSession, kNoLogin, [&](const OperationScope &s) { return DigestUpdate(s, pPart, ulPartLen); });
}
ZYN_API CK_RV C_DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) {
  return Run(hSession, kNoLogin, [&](const OperationScope &s) { return DigestFinal(s, pDigest, pulDigestLen); });
}
// One pass feeds both a digest and an encryption. The login check follows the cipher half, though
// digesting alone would not ask for it.
ZYN_API CK_RV C_DigestEncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                                    CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen) {
  return Run(hSession, kLogin, [&](const OperationScope &s) {
    return DigestEncryptUpdate(s, pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen);
  });
}
// The input here is ciphertext and the output plaintext. No direction flag is passed, since the
// operation's name already fixes it, unlike CipherUpdate.
ZYN_API CK_RV C_DecryptDigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen,
                                    CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen) {
  return Run(hSession, kLogin, [&](const OperationScope &s) {
    return DecryptDigestUpdate(s, pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen);
  });
}

ZYN_API CK_RV C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  // True selects signing; C_VerifyInit calls the same function with false.
  return Run(hSession, kLogin, [&](const OperationScope &s) { return SignVerifyInit(s, pMechanism, hKey, true); });
}
ZYN_API CK_RV C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                     CK_ULONG_PTR pulSignatureLen) {
  return Run(hSession, kNoLogin, [&](const OperationScope &s) {
    return SignVerifyOneShot(s, pData, ulDataLen, pSignature, pulSignatureLen, true);
  });
}
ZYN_API CK_RV C_SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  return Run(hSession, kLogin, [&](const OperationScope &s) {
    // Answers before SignVerifyUpdate when no mechanism is set. The cast gives both returns of the
    // lambda the type CK_RV, because a lambda without a stated return type must deduce the same
    // type from each return.
    if (s.op().mechanism == nullptr) return static_cast<CK_RV>(CKR_OPERATION_NOT_INITIALIZED);
    return SignVerifyUpdate(s, pPart, ulPartLen, true);
  });
}
ZYN_API CK_RV C_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
  // Signing and verifying share their init, update and one-shot functions but end in separate
  // ones: SignFinal takes a pointer to the length, VerifyFinal the length itself.
  return Run(hSession, kLogin, [&](const OperationScope &s) { return SignFinal(s, pSignature, pulSignatureLen); });
}
ZYN_API CK_RV C_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  return Run(hSession, kLogin, [&](const OperationScope &s) { return SignVerifyInit(s, pMechanism, hKey, false); });
}
ZYN_API CK_RV C_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                       CK_ULONG ulSignatureLen) {
  return Run(hSession, kLogin, [&](const OperationScope &s) {
    // The shared function takes the length by pointer, as signing needs. Here it points at this
    // call's own copy of ulSignatureLen, which outlives the lambda, and a value written there
    // would not reach the caller.
    return SignVerifyOneShot(s, pData, ulDataLen, pSignature, &ulSignatureLen, false);
  });
}
ZYN_API CK_RV C_VerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  return Run(hSession, kLogin, [&](const OperationScope &s) { return SignVerifyUpdate(s, pPart, ulPartLen, false); });
}
ZYN_API CK_RV C_VerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen) {
  return Run(hSession, kLogin, [&](const OperationScope &s) { return VerifyFinal(s, pSignature, ulSignatureLen); });
}
