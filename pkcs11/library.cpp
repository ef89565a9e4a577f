// The top of the token: the function list, C_Initialize and C_Finalize. With
// the entry-point shims beside it (token_calls, object_calls, operation_calls,
// unsupported) this folder is the PKCS#11 edge: it may call every layer below
// (operations/, token/, objects/), and nothing below calls it.
#include <stdlib.h>

#include "export.h"
#include "objects/mechanism_tables.h"
#include "objects/templates.h"
#include "objects/value_names.h"
#include "token/keystore.h"
#include "token/session.h"
#include "token/slot.h"
#include "token/slot_setup.h"

namespace {

#define ZYN_FUNCTION_LIST_ENTRY(name, args) name,
CK_FUNCTION_LIST g_function_list = {{2, 20}, CK_PKCS11_FUNCTIONS(ZYN_FUNCTION_LIST_ENTRY)};
#undef ZYN_FUNCTION_LIST_ENTRY

// ZYN_P11_MAX_RW absent or starting with N, n or 0: no read/write limit.
// Nothing sets the limit back within the process.
void ReadRwLimit() {
  const char *value = getenv("ZYN_P11_MAX_RW");
  if (value == nullptr || value[0] == 'N' || value[0] == 'n' || value[0] == '0') Token().rwUnlimited = 1;
}

// A missing keystore is no error at start-up; a broken one is not on the
// plain slot either.
CK_RV BringUpResult(CK_SLOT_ID id, CK_RV rv) {
  if (rv == CKR_CRYPTOKI_NOT_INITIALIZED) return CKR_OK;
  if (id == kPlainSlot && rv == CKR_DEVICE_MEMORY) return CKR_OK;
  return rv;
}

CK_RV Initialize() {
  TokenState &token = Token();
  ReadRwLimit();
  if (token.initialized) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
  token.initialized = 1;
  MechanismTablesSort();
  ValueNamesPrepare();
  TemplatesRelease();
  if (!TemplatesPrepare()) {
    token.initialized = 0;
    return CKR_HOST_MEMORY;
  }
  SlotPrepare(kPlainSlot);
  SlotPrepare(kFipsSlot);
  CK_RV rv = CKR_OK;
  if (SlotSetup(kPlainSlot) == CKR_OK) {
    token.slotCount = 1;
    rv = BringUpResult(kPlainSlot, SlotBringUp(kPlainSlot));
    if (SlotSetup(kFipsSlot) != CKR_OK) return rv;
  } else if (SlotSetup(kFipsSlot) != CKR_OK) {
    return CKR_OK;
  }
  token.slotCount = 2;
  return BringUpResult(kFipsSlot, SlotBringUp(kFipsSlot));
}

CK_RV Finalize() {
  TokenState &token = Token();
  if (!token.initialized) return CKR_OK;
  for (CK_SLOT_ID id = 0; id < token.slotCount; id++) CloseAllSessions(id);
  for (SlotRecord &slot : token.slots) {
    pthread_mutex_lock(&slot.mutex);
    if (slot.ctx != nullptr) TokenUnload(slot);
  }
  token.initialized = 0;
  for (CK_SLOT_ID id = 0; id < kSlotCount; id++) SlotRelease(id);
  TemplatesRelease();
  for (SlotRecord &slot : token.slots) {
    slot.state = kStateFinalized;
    pthread_mutex_unlock(&slot.mutex);
    pthread_mutex_destroy(&slot.mutex);
  }
  return CKR_OK;
}

}  // namespace

ZYN_API CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) {
  if (ppFunctionList == nullptr) return CKR_ARGUMENTS_BAD;
  *ppFunctionList = &g_function_list;
  return CKR_OK;
}

// The argument is not examined: the token always uses its own mutexes.
ZYN_API CK_RV C_Initialize(CK_VOID_PTR) { return Initialize(); }
ZYN_API CK_RV C_Finalize(CK_VOID_PTR) { return Finalize(); }
