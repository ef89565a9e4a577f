/* Uses the public header from plain C11: init, set value, attach, a routed
 * call and cleanup against the module below the directory given. */
#include <stdio.h>
#include <string.h>

#include "pylzyns.h"

int main(int argc, char **argv) {
  StatusRecord status;
  FacadeContext *zyn;
  int rc;
  if (argc != 2) return 2;
  zyn = ZYN_Init(&status, argv[1]);
  if (zyn == NULL || status.major != 0 || strcmp(status.description, "O.K.") != 0) return 3;
  rc = ZYN_SetValue(zyn, &status, ZYN_FIPS_APPROVED_MODE, "off");
  if (rc != 0) return 4;
  rc = ZYN_Attach(zyn, &status);
  if (rc != 0 && rc != 1) {
    fprintf(stderr, "attach: %d %s\n", rc, status.description);
    return 5;
  }
  if (ZYN_MemCheck_start(zyn) != -3) return 6;
  if (ZYN_Cleanup(zyn, &status) != 1) return 7;
  puts("c api ok");
  return 0;
}
