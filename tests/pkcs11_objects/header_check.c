/* Compiled as C11: the PKCS#11 header builds as plain C and has the layout
 * 64-bit Linux clients expect. */
#include <stddef.h>

#include "pkcs11/pkcs11.h"

/* Checks at compile time that the PKCS#11 structures have the sizes and offsets a 64-bit client
   was built against, so a member added, dropped or reordered stops the build. One small function
   repeats the entry count at run time for the C++ test. */
_Static_assert(sizeof(CK_ULONG) == 8, "CK_ULONG is 64-bit");
/* The two-byte version is padded to 8 for pointer alignment, so the whole is 8 + 68 * 8 = 552
   bytes. */
_Static_assert(sizeof(CK_FUNCTION_LIST) == 8 + 68 * sizeof(void *), "68 entries after the version");
_Static_assert(offsetof(CK_FUNCTION_LIST, C_Initialize) == 8, "first entry");
_Static_assert(offsetof(CK_FUNCTION_LIST, C_GetFunctionList) == 8 + 3 * 8, "fourth entry");
_Static_assert(offsetof(CK_FUNCTION_LIST, C_Login) == 8 + 18 * 8, "C_Login");
_Static_assert(offsetof(CK_FUNCTION_LIST, C_FindObjects) == 8 + 27 * 8, "C_FindObjects");
_Static_assert(offsetof(CK_FUNCTION_LIST, C_GenerateRandom) == 8 + 64 * 8, "C_GenerateRandom");
_Static_assert(offsetof(CK_FUNCTION_LIST, C_WaitForSlotEvent) == 8 + 67 * 8, "last entry");
_Static_assert(sizeof(CK_INFO) == 88, "CK_INFO");
_Static_assert(sizeof(CK_SLOT_INFO) == 112, "CK_SLOT_INFO");
_Static_assert(sizeof(CK_TOKEN_INFO) == 208, "CK_TOKEN_INFO");
/* Four text fields come first: 32 + 32 + 16 + 16 = 96. */
_Static_assert(offsetof(CK_TOKEN_INFO, flags) == 96, "CK_TOKEN_INFO flags");
_Static_assert(sizeof(CK_SESSION_INFO) == 32, "CK_SESSION_INFO");
_Static_assert(sizeof(CK_ATTRIBUTE) == 24, "CK_ATTRIBUTE");
_Static_assert(sizeof(CK_MECHANISM) == 24, "CK_MECHANISM");
_Static_assert(sizeof(CK_MECHANISM_INFO) == 24, "CK_MECHANISM_INFO");
_Static_assert(sizeof(CK_C_INITIALIZE_ARGS) == 48, "CK_C_INITIALIZE_ARGS");
_Static_assert(sizeof(CK_GCM_PARAMS) == 40, "CK_GCM_PARAMS");
_Static_assert(CKA_WRAP_TEMPLATE == 0x40000211UL, "array attribute");
_Static_assert(CKM_AES_CFB128 == 0x2107UL && CKM_SHA3_224_RSA_PKCS == 0x66UL, "later mechanisms");

/* Referenced by the C++ test so the file is linked, not only compiled. */
int zyn_pkcs11_header_entry_count(void) {
  /* Never initialised, as only its size is used: (552 - 8) / 8 = 68. */
  CK_FUNCTION_LIST list;
  return (int)((sizeof(list) - offsetof(CK_FUNCTION_LIST, C_Initialize)) / sizeof(CK_C_Initialize));
}
