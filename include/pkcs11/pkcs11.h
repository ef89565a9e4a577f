/* pkcs11.h: the PKCS#11 v2.20 interface of this library's software token.
 *
 * Include this file only. It defines the platform macros PKCS#11 asks for
 * (Linux, no special calling convention), pulls in the types and constants of
 * pkcs11t.h and declares the 68 C_ functions and CK_FUNCTION_LIST from the one
 * table in pkcs11f.h. The standard's CK_PTR / CK_DEFINE_FUNCTION /
 * CK_DECLARE_FUNCTION(_POINTER) / CK_CALLBACK_FUNCTION macros may be defined
 * by the includer first; the defaults below suit GCC and Clang on Linux. */
#ifndef ZYN_PKCS11_H
#define ZYN_PKCS11_H

#ifdef __cplusplus
extern "C" {
#endif

#ifndef CK_PTR
#define CK_PTR *
#endif
#ifndef CK_DEFINE_FUNCTION
#define CK_DEFINE_FUNCTION(returnType, name) returnType name
#endif
#ifndef CK_DECLARE_FUNCTION
#define CK_DECLARE_FUNCTION(returnType, name) returnType name
#endif
#ifndef CK_DECLARE_FUNCTION_POINTER
#define CK_DECLARE_FUNCTION_POINTER(returnType, name) returnType(*name)
#endif
#ifndef CK_CALLBACK_FUNCTION
#define CK_CALLBACK_FUNCTION(returnType, name) returnType(*name)
#endif
#ifndef NULL_PTR
#define NULL_PTR 0
#endif

#include "pkcs11t.h"
#include "pkcs11f.h"

/* Prototypes of the exported functions. */
#define ZYN_PKCS11_PROTOTYPE(name, args) CK_DECLARE_FUNCTION(CK_RV, name) args;
CK_PKCS11_FUNCTIONS(ZYN_PKCS11_PROTOTYPE)
#undef ZYN_PKCS11_PROTOTYPE

/* CK_C_<name>: pointer to each function, as in the standard. */
#define ZYN_PKCS11_POINTER_TYPE(name, args) typedef CK_DECLARE_FUNCTION_POINTER(CK_RV, CK_##name) args;
CK_PKCS11_FUNCTIONS(ZYN_PKCS11_POINTER_TYPE)
#undef ZYN_PKCS11_POINTER_TYPE

/* CK_FUNCTION_LIST: the version, then one pointer per function in standard order. */
struct CK_FUNCTION_LIST {
  CK_VERSION version;
#define ZYN_PKCS11_MEMBER(name, args) CK_##name name;
  CK_PKCS11_FUNCTIONS(ZYN_PKCS11_MEMBER)
#undef ZYN_PKCS11_MEMBER
};

#ifdef __cplusplus
}
#endif

#endif /* ZYN_PKCS11_H */
