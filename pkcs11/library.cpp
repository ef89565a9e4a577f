// The top of the token: the function list, C_Initialize and C_Finalize. With
// the entry-point shims beside it (token_calls, object_calls, operation_calls,
// unsupported) this folder is the PKCS#11 edge: it may call every layer below
// (operations/, token/, objects/), and nothing below calls it.
#include <ctype.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>

#include "export.h"
#include "objects/mechanism_tables.h"
#include "objects/records.h"
#include "objects/templates.h"
#include "objects/value_names.h"
#include "operations/signature_format.h"
#include "token/audit.h"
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

// The text that C_Initialize's pReserved may point to is read up to its
// terminator or this many bytes, whichever comes first.
constexpr size_t kMaxInitText = 8192;

// InitSetting finds "<key><value>" (key ending in '=') among the
// blank-separated settings of the initialisation text (the value may be
// quoted with ' or "); other settings are ignored. Hosts that cannot give a
// module its own environment hand such a text over (p11-kit's
// x-init-reserved, NSS's module parameters). Writes the value into out,
// which holds the whole text, and returns true; false when there is none.
bool InitSetting(CK_VOID_PTR init_args, const char *key, char *out, size_t out_len) {
  const auto *args = static_cast<const CK_C_INITIALIZE_ARGS *>(init_args);
  if (args == nullptr || args->pReserved == nullptr) return false;
  const char *text = static_cast<const char *>(args->pReserved);
  const size_t len = strnlen(text, kMaxInitText), key_len = strlen(key);
  for (size_t at = 0; at + key_len <= len; at++) {
    if (strncmp(text + at, key, key_len) != 0 || (at > 0 && !isspace(static_cast<unsigned char>(text[at - 1])))) {
      continue;
    }
    size_t start = at + key_len;
    const char quote = start < len && (text[start] == '"' || text[start] == '\'') ? text[start++] : 0;
    size_t end = start;
    while (end < len && (quote ? text[end] != quote : !isspace(static_cast<unsigned char>(text[end])))) end++;
    if (end == start || end - start >= out_len) return false;
    memcpy(out, text + start, end - start);
    out[end - start] = '\0';
    return true;
  }
  return false;
}

// ReadInitText takes the settings of the initialisation text: root= names
// the keystore folder (ahead of ZYN_PKCS11_ROOT), signature-format= the DSA
// and ECDSA signature format (ahead of ZYN_P11_SIGNATURE_FORMAT). Each
// C_Initialize starts again from its own text.
void ReadInitText(CK_VOID_PTR init_args) {
  char value[kMaxInitText + 1];
  KeystoreRootSet(InitSetting(init_args, "root=", value, sizeof(value)) ? value : nullptr);
  SignatureFormatName(InitSetting(init_args, "signature-format=", value, sizeof(value)) ? value : nullptr);
}

// A missing keystore is no error at start-up; a broken one is not on the
// plain slot either.
CK_RV BringUpResult(CK_SLOT_ID id, CK_RV rv) {
  if (rv == CKR_CRYPTOKI_NOT_INITIALIZED) return CKR_OK;
  if (id == kPlainSlot && rv == CKR_DEVICE_MEMORY) return CKR_OK;
  return rv;
}

CK_RV Initialize(CK_VOID_PTR init_args) {
  TokenState &token = Token();
  ReadRwLimit();
  if (token.initialized) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
  token.initialized = 1;
  ReadInitText(init_args);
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
    token.slotCount = 0;  // no slot has a crypto context: none is listed
    return CKR_OK;
  }
  token.slotCount = 2;
  return BringUpResult(kFipsSlot, SlotBringUp(kFipsSlot));
}

// Calls still running on a closed session hold its record; the slot's
// contexts and token objects stay until the last of them has returned.
void AwaitSessionRecords(const SlotRecord &slot) {
  for (const SessionShard &shard : slot.sessionShards) {
    while (shard.records.load(std::memory_order_acquire) != 0) sched_yield();
  }
}

CK_RV Finalize() {
  TokenState &token = Token();
  if (!token.initialized) return CKR_OK;
  for (CK_SLOT_ID id = 0; id < token.slotCount; id++) CloseAllSessions(id);
  for (SlotRecord &slot : token.slots) AwaitSessionRecords(slot);
  for (SlotRecord &slot : token.slots) {
    pthread_mutex_lock(&slot.mutex);
    if (slot.ctx != nullptr) TokenUnload(slot);
    TokenWatchClose(slot);
    AuditClose(slot.id);
  }
  token.initialized = 0;
  for (CK_SLOT_ID id = 0; id < kSlotCount; id++) SlotRelease(id);
  TemplatesRelease();
  ObjectsReclaim();  // nobody reads any more: records that waited for readers go
  for (SlotRecord &slot : token.slots) {
    slot.state = kStateFinalized;
    pthread_mutex_unlock(&slot.mutex);
  }
  return CKR_OK;
}

}  // namespace

ZYN_API CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) {
  if (ppFunctionList == nullptr) return CKR_ARGUMENTS_BAD;
  *ppFunctionList = &g_function_list;
  return CKR_OK;
}

// Of the arguments only the initialisation text (pReserved) is read, for the
// keystore folder: the token always uses its own mutexes.
ZYN_API CK_RV C_Initialize(CK_VOID_PTR pInitArgs) { return Initialize(pInitArgs); }
ZYN_API CK_RV C_Finalize(CK_VOID_PTR) { return Finalize(); }
