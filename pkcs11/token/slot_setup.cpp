/*
 * Takes a slot from empty to usable and back, working on the shared record Token().slots[id].
 * SlotPrepare must run before SlotBringUp, which locks the slot, and SlotSetup must store a
 * context before SlotBringUp can fill in any texts. The version text read from that context drives
 * three things: the choice of mechanism table, the choice of keystore context and the visible
 * descriptions. SlotRelease undoes the setup but leaves the locks in place, and a null slot.ctx
 * marks a slot that is not set up.
 */
#include "token/slot_setup.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "objects/mechanism_tables.h"
#include "objects/records.h"
#include "token/ec_groups.h"
#include "token/keystore.h"
#include "token/login.h"
#include "token/session.h"

namespace {

constexpr size_t kVersionTextSize = 256;

// Fills the field with blanks first, so a short text is padded and no terminator is written: "ZYN"
// in a 32-byte label gives three letters and 29 blanks. Longer text is cut at size.
void BlankPad(CK_UTF8CHAR *field, size_t size, const char *text) {
  memset(field, ' ', size);
  memcpy(field, text, strnlen(text, size));
}

// Copies at most size - 1 bytes over zeros, so the last byte stays zero and the field can be read
// as a C string.
void ZeroFill(CK_UTF8CHAR *field, size_t size, const char *text) {
  memset(field, 0, size);
  memcpy(field, text, strnlen(text, size - 1));
}

void ReadVersionText(FacadeContext *ctx, char *text) {
  // The status of the read is not passed on; clearing first means that a call which writes nothing
  // leaves an empty string.
  memset(text, 0, kVersionTextSize);
  StatusRecord status;
  ZYN_GetValue(ctx, &status, ZYN_VALUE_VERSION, text, static_cast<int>(kVersionTextSize));
  text[kVersionTextSize - 1] = '\0';
}

// The library version is the "major.minor" head of the module version text.
CK_VERSION LibraryVersion(const char *text) {
  // "3.12" gives 3 and 12, "7" gives 7 and 0, and text without a leading number gives 0 and 0.
  CK_VERSION v = {0, 0};
  char *end = nullptr;
  v.major = static_cast<CK_BYTE>(strtoul(text, &end, 10));
  if (end != nullptr && *end == '.') v.minor = static_cast<CK_BYTE>(strtoul(end + 1, nullptr, 10));
  return v;
}

void FreeContext(FacadeContext *ctx) {
  StatusRecord status;
  ZYN_Cleanup(ctx, &status);
}

// Chooses the slot's mechanism table and builds its mechanism list.
bool ChooseMechanisms(SlotRecord &slot, bool current) {
  uint32_t count = 0;
  const MechanismEntry *table =
      MechanismTableFor(slot.id == kFipsSlot ? MechanismTableKind::kFips : MechanismTableKind::kPlain, current, &count);
  // Allocated before the slot is touched, so on failure the old table, count and list still match
  // each other.
  auto *types = static_cast<CK_MECHANISM_TYPE *>(calloc(count, sizeof(CK_MECHANISM_TYPE)));
  if (types == nullptr) return false;
  for (uint32_t i = 0; i < count; i++) types[i] = table[i].type;
  // Frees the list of an earlier setup; the pointer must be null or come from calloc. The table
  // itself is not owned here and is never freed.
  free(slot.mechanismTypes);
  slot.mechanismTable = table;
  slot.mechanismCount = count;
  slot.mechanismTypes = types;
  return true;
}

}  // namespace

CK_RV SlotSetup(CK_SLOT_ID id) {
  if (id != kPlainSlot && id != kFipsSlot) return CKR_SLOT_ID_INVALID;
  SlotRecord &slot = Token().slots[id];
  StatusRecord status;
  FacadeContext *ctx = ZYN_Init(&status, nullptr);
  // Without a context the slot can do no work: it stays out of the slot list.
  if (ctx == nullptr) return CKR_DEVICE_ERROR;
  // A refused mode setting is fatal only for the FIPS slot; the plain slot carries on whatever the
  // result.
  if (ZYN_SetValue(ctx, &status, ZYN_FIPS_APPROVED_MODE, id == kFipsSlot ? "on" : "off") != 0 && id == kFipsSlot) {
    FreeContext(ctx);
    return CKR_SLOT_ID_INVALID;
  }
  if (ZYN_Attach(ctx, &status) == 2) {
    FreeContext(ctx);
    return CKR_DEVICE_ERROR;
  }
  // Stored only after attaching, so the failures above free their own context. From here
  // SlotRelease owns the clean-up, also when the mechanism list cannot be allocated.
  slot.ctx = ctx;
  char text[kVersionTextSize];
  ReadVersionText(ctx, text);
  bool current = MechanismVersionIsCurrent(text);
  // With an older module the FIPS slot copies the plain slot's context pointer, so the plain slot
  // has to be set up first.
  if (current) {
    slot.keystoreCtx = ctx;
  } else {
    // An older module: the FIPS slot does its keystore work on the plain
    // slot's context, the plain slot has none.
    slot.keystoreCtx = id == kFipsSlot ? Token().slots[kPlainSlot].ctx : nullptr;
  }
  slot.id = id;
  return ChooseMechanisms(slot, current) ? CKR_OK : CKR_HOST_MEMORY;
}

void SlotLabels(CK_SLOT_ID id, CK_INFO *info) {
  SlotRecord &slot = Token().slots[id];
  if (slot.ctx == nullptr) return;
  char version[kVersionTextSize];
  ReadVersionText(slot.ctx, version);
  CK_TOKEN_INFO &ti = slot.tokenInfo;
  BlankPad(ti.manufacturerID, sizeof(ti.manufacturerID), "TOV");
  // The literals are padded to exactly 16 characters, so no terminator is copied.
  memcpy(ti.model, "ZYN Software    ", 16);
  memcpy(ti.serialNumber, "00000000        ", 16);
  ti.ulMaxPinLen = kMaxPinLength;
  ti.ulMinPinLen = kMinPinLength;
  // Assigns rather than adds, dropping earlier flags; SlotBringUp therefore sets
  // CKF_TOKEN_INITIALIZED after this call.
  ti.flags = CKF_RNG | CKF_RESTORE_KEY_NOT_NEEDED | CKF_DUAL_CRYPTO_OPERATIONS;
  ti.ulMaxSessionCount = ti.ulSessionCount = ti.ulMaxRwSessionCount = ti.ulRwSessionCount = 0;
  ti.ulTotalPublicMemory = 0;
  ti.ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
  ti.ulTotalPrivateMemory = 0;
  ti.ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;

  char description[64];
  if (id == kPlainSlot) {
    // A label that is already present is kept; the default goes in only when the first byte is
    // zero.
    if (ti.label[0] == 0) BlankPad(ti.label, sizeof(ti.label), "ZYN");
    // Both slots write this shared description, so the slot labelled last decides it, while only
    // the plain slot sets libraryVersion.
    ZeroFill(info->libraryDescription, sizeof(info->libraryDescription), "ZYN");
    info->libraryVersion = LibraryVersion(version);
    // The cut keeps the text within 64 bytes: 4 for "ZYN ", 59 of version and the terminator. The
    // FIPS form allows 52, as " (FIPS)" takes 7 more.
    snprintf(description, sizeof(description), "ZYN %.59s", version);
  } else {
    ti.flags |= CKF_LOGIN_REQUIRED;
    if (ti.label[0] == 0) BlankPad(ti.label, sizeof(ti.label), "ZYN_FIPS");
    ZeroFill(info->libraryDescription, sizeof(info->libraryDescription), "ZYN (FIPS)");
    snprintf(description, sizeof(description), "ZYN %.52s (FIPS)", version);
  }
  ZeroFill(slot.slotInfo.slotDescription, sizeof(slot.slotInfo.slotDescription), description);
  ZeroFill(slot.slotInfo.manufacturerID, sizeof(slot.slotInfo.manufacturerID), "TOV");
}

void SlotPrepare(CK_SLOT_ID id) {
  SlotRecord &slot = Token().slots[id];
  slot.id = id;
  slot.keystoreDir = KeystoreDirectory();
  slot.keystoreFd = -1;
  if (!slot.mutexReady) {
    pthread_mutex_init(&slot.mutex, nullptr);
    for (SessionShard &shard : slot.sessionShards) pthread_mutex_init(&shard.mutex, nullptr);
    slot.mutexReady = true;
  }
  if (!slot.listsReady) {
    ObjectListInit(&slot.tokenObjects);
    ObjectListInit(&slot.sessionObjects);
    slot.listsReady = true;
  }
  // Unlike the locks and lists, the session counts and login state start afresh on each call.
  for (SessionShard &shard : slot.sessionShards) shard.open = 0;
  slot.rwSessionCount = 0;
  slot.state = CKS_RO_PUBLIC_SESSION;
}

CK_RV SlotBringUp(CK_SLOT_ID id) {
  SlotRecord &slot = Token().slots[id];
  SlotLock lock(slot);
  SlotLabels(id, &Token().info);
  slot.slotInfo.flags = CKF_TOKEN_PRESENT;
  slot.tokenInfo.flags |= CKF_TOKEN_INITIALIZED;
  CK_RV rv = TokenLoad(slot);
  slot.state = CKS_RO_PUBLIC_SESSION;
  // A keystore held elsewhere for long, an unsafe file or a refused folder do
  // not stop the library: the slot comes up without a token loaded, and the
  // calls that need the keystore report it.
  if (rv == CKR_DEVICE_ERROR || rv == CKR_TOKEN_NOT_PRESENT) return CKR_CRYPTOKI_NOT_INITIALIZED;
  return rv;
}

void SlotRelease(CK_SLOT_ID id) {
  SlotRecord &slot = Token().slots[id];
  if (slot.ctx != nullptr) {
    // Objects, EC groups and error state go while the context still exists; it is freed last. A
    // second call skips this block, and freeing the null list below does nothing.
    TokenDropObjects(slot);
    LListDestroy(&slot.sessionObjects);
    SlotEcGroupsRelease(slot);
    ZYN_ERR_clear_error(slot.ctx);
    ZYN_ERR_remove_state(slot.ctx, 0);
    FreeContext(slot.ctx);
    slot.ctx = nullptr;
    slot.keystoreCtx = nullptr;
  }
  free(slot.mechanismTypes);
  slot.mechanismTypes = nullptr;
  slot.mechanismTable = nullptr;
  slot.mechanismCount = 0;
}
