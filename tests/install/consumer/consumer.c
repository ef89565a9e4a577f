/* A program built against an installed copy of the library, as a user would
 * build one. It finds the library's directory, hashes through the crypto
 * module found below it, and lists the token's slots.
 * Usage: consumer <expected library directory> */
#include <stdio.h>
#include <string.h>

#include "pkcs11/pkcs11.h"
#include "pyl_exp.h"
#include "pylzyns.h"
#include "pylzyns_util.h"

static int Sha256Abc(FacadeContext *zyn) {
  static const unsigned char kExpected[4] = {0xba, 0x78, 0x16, 0xbf};
  const EVP_MD *md = ZYN_EVP_get_digestbyname(zyn, "SHA256");
  EVP_MD_CTX *ctx = ZYN_EVP_MD_CTX_new(zyn);
  unsigned char digest[32];
  unsigned int len = 0;
  int ok = md != NULL && ctx != NULL && ZYN_EVP_DigestInit(zyn, ctx, md) == 1 &&
           ZYN_EVP_DigestUpdate(zyn, ctx, "abc", 3) == 1 && ZYN_EVP_DigestFinal(zyn, ctx, digest, &len) == 1 &&
           len == 32 && memcmp(digest, kExpected, sizeof(kExpected)) == 0;
  if (ctx != NULL) ZYN_EVP_MD_CTX_free(zyn, ctx);
  return ok;
}

static int SlotCount(CK_ULONG *count) {
  CK_FUNCTION_LIST_PTR p11 = NULL;
  if (C_GetFunctionList(&p11) != CKR_OK || p11->C_Initialize(NULL) != CKR_OK) return 0;
  int ok = p11->C_GetSlotList(CK_FALSE, NULL, count) == CKR_OK;
  p11->C_Finalize(NULL);
  return ok;
}

int main(int argc, char **argv) {
  char dir[4096];
  StatusRecord status;
  CK_ULONG slots = 0;
  if (argc != 2) return 2;
  if (pylzyns8_path(dir, (int)sizeof(dir)) <= 0 || strcmp(dir, argv[1]) != 0) {
    fprintf(stderr, "library directory '%s', expected '%s'\n", dir, argv[1]);
    return 3;
  }
  FacadeContext *zyn = ZYN_Init(&status, NULL);
  if (zyn == NULL || ZYN_Attach(zyn, &status) == 2 || !Sha256Abc(zyn)) {
    fprintf(stderr, "no digest from the module below %s: %s\n", dir, zyn ? status.description : "no context");
    return 4;
  }
  ZYN_Cleanup(zyn, &status);
  if (!SlotCount(&slots) || slots != 2) {
    fprintf(stderr, "token slots: %lu\n", (unsigned long)slots);
    return 5;
  }
  printf("consumer ok: %s, SHA-256 and %lu slots\n", dir, (unsigned long)slots);
  return 0;
}
