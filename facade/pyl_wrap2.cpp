// The facade's lifecycle: contexts, values, module choice, attach and cleanup.
#include <strings.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "export.h"
#include "facade_context.h"
#include "loaded.h"
#include "trace_scope.h"
#include "tracer.h"
#include "zyn_module_abi.h"
#include "zyn_thunks.h"

using namespace zyn::abi;  // NOLINT: the facade speaks the module interface

namespace {

constexpr const char *kSource = "pyl_wrap2";
constexpr const char *kLibraryVersion = "8.7.22.0";
constexpr const char *kDefaultInstallDir = "/usr/local/tov/pyl8_64/lib64";
constexpr size_t kPathBuffer = 4096;

// Process-wide settings, plain memory: the first ZYN_Init and ZYN_Attach of a
// process run before other threads use the library.
struct FacadeSettings {
  int legacy_active = 1;
  int new_active = 1;
  int ignore_fips = 0;
  bool active_libs_read = false;
  bool ignore_fips_read = false;
  bool trace_started = false;
};
// Shared by all contexts: switching modules on or off through one affects the next attach of every
// other.
FacadeSettings g_settings;

void FillOk(StatusRecord *status) { FillStatus(status, kStatusOk, kMinorNone, "O.K."); }
void FillNotInitialized(StatusRecord *status) {
  FillStatus(status, kStatusNotInitialized, kMinorNotInitialized, "ZYN is not initialized");
}
void FillTruncated(StatusRecord *status) {
  FillStatus(status, kStatusWarning, kMinorTruncated, "Value has been truncated");
}

const char *OnOff(uint32_t flag) { return flag ? "on" : "off"; }

bool HoldsModule(const FacadeContext *zyn) { return zyn->new_stub != nullptr || zyn->legacy_stub != nullptr; }

// Bit 0 stands for the legacy module and bit 1 for the new one: 1 is legacy only, 2 new only, 3
// both and 0 neither.
void SetActiveMask(int mask) {
  g_settings.legacy_active = (mask & 1) != 0;
  g_settings.new_active = (mask & 2) != 0;
}

void ReadIgnoreFipsOnce() {
  if (g_settings.ignore_fips_read) return;
  g_settings.ignore_fips_read = true;
  const char *value = getenv("ZYN_IGNORE_FIPS");
  // Only the first character counts, so "Yes", "y" and "1" switch it on and "on" does not. The
  // variable is read once per process.
  g_settings.ignore_fips = value != nullptr && (value[0] == 'Y' || value[0] == 'y' || value[0] == '1');
}

// Runs at the first module search. If the variable is set, it replaces a mask given earlier
// through ZYN_SetValue; masks set later stand, because the variable is not read again.
void ReadActiveLibsOnce() {
  TraceScope trace(kSource, "libsCheck");
  if (g_settings.active_libs_read) return;
  g_settings.active_libs_read = true;
  const char *value = getenv("PYL_ZYN_ACTIVE_LIBS");
  trace.Note("PYL_ZYN_ACTIVE_LIBS", value != nullptr ? value : "(null)");
  // A text without leading digits converts to 0 and so disables both modules.
  if (value != nullptr) SetActiveMask(static_cast<int>(strtol(value, nullptr, 10)));
}

// Copies text into a caller's buffer of length bytes, truncated and terminated.
void CopyTruncated(void *buffer, int length, const char *text) {
  if (length <= 0) return;
  size_t room = static_cast<size_t>(length) - 1;
  size_t len = strnlen(text, room);
  memcpy(buffer, text, len);
  static_cast<char *>(buffer)[len] = '\0';
}

// Answers a text value: 0 when it fits in length bytes, else 1 (truncated).
int CopyTextValue(StatusRecord *status, void *buffer, int length, const char *text) {
  FillOk(status);
  int rc = 0;
  if (strlen(text) >= static_cast<size_t>(length < 0 ? 0 : length)) {
    FillTruncated(status);
    rc = 1;
  }
  if (buffer != nullptr) CopyTruncated(buffer, length, text);
  return rc;
}

// The answers ZYN_GetValue gives when no module is loaded.
int BuiltInValue(StatusRecord *status, int id, void *buffer, int length, int result) {
  // Cleared first, so an integer value that nobody can answer reads as zero while result tells the
  // caller that it was not served.
  if (buffer != nullptr && length > 0) memset(buffer, 0, static_cast<size_t>(length));
  if (IsIntegerValue(id)) {
    if (length >= 4) return result;
    FillStatus(status, kStatusError, kMinorBadSize, "Value does not meet the minimum size requirement (pyl_wrap2)");
    return -2;
  }
  if (id == ZYN_FIPS_APPROVED_MODE) {
    FillOk(status);
    // "off" and its terminator take exactly 4 bytes.
    if (length >= 4 && buffer != nullptr) {
      memcpy(buffer, "off", 4);
      return 0;
    }
    FillTruncated(status);
    return 1;
  }
  if (id == ZYN_VALUE_INSTALL_DIR) {
    char dir[256] = {};
    pylzyns_path(dir, sizeof(dir));
    return CopyTextValue(status, buffer, length, dir);
  }
  if (id == ZYN_VALUE_VERSION) return CopyTextValue(status, buffer, length, kLibraryVersion);
  return result;
}

// The directory below which a generation's module is searched: the base
// directory (the context's, else the library's own, else the default) and
// the generation's folder.
void ModuleDirectory(const FacadeContext *zyn, const Generation &generation, char (&path)[kPathBuffer]) {
  if (zyn->install_dir[0] != '\0') {
    snprintf(path, kPathBuffer, "%s", zyn->install_dir);
  } else {
    path[0] = '\0';
    pylzyns8_path(path, kPathBuffer - 4);
    if (path[0] == '\0') snprintf(path, kPathBuffer, "%s", kDefaultInstallDir);
  }
  // The folder is appended without adding a separator. strncat's limit does not include the
  // terminator, hence the - 1.
  strncat(path, generation.directory, kPathBuffer - strlen(path) - 1);
}

// Releases the stubs a context still holds from an earlier attach, so that
// attaching again neither leaks them nor keeps their modules loaded.
void ReleaseStubs(FacadeContext *zyn) {
  // The modules write their cleanup outcome here, so the caller's status is not touched.
  StatusRecord scratch{};
  if (zyn->new_stub != nullptr) NewStub::Cleanup(zyn->new_stub, &scratch);
  if (zyn->legacy_stub != nullptr) LegacyStub::Cleanup(zyn->legacy_stub, &scratch);
  zyn->new_stub = nullptr;
  zyn->legacy_stub = nullptr;
}

// Tries one generation per call, chosen by prefer_legacy, and only if it is active. An inactive
// one loads nothing and leaves the status at "not initialized"; ZYN_Attach then calls again with
// the choice reversed.
void InitReal(FacadeContext *zyn, StatusRecord *status, bool prefer_legacy) {
  TraceScope trace(kSource, "ZYN_InitReal");
  ReadActiveLibsOnce();
  FillNotInitialized(status);
  char path[kPathBuffer];
  if (g_settings.new_active && !prefer_legacy) {
    ModuleDirectory(zyn, kNewGeneration, path);
    zyn->new_stub = NewStub::Load(status, path);
  }
  if (g_settings.legacy_active && prefer_legacy) {
    // The legacy module's outcome reaches the caller only when it loaded.
    StatusRecord legacy_status{};
    ModuleDirectory(zyn, kLegacyGeneration, path);
    zyn->legacy_stub = LegacyStub::Load(&legacy_status, path);
    if (zyn->legacy_stub != nullptr && zyn->new_stub == nullptr && status != nullptr) *status = legacy_status;
  }
}

// Attaches the module behind stub; a failed attach releases it.
template <typename Stub>
int AttachOrRelease(StubContext *&stub, StatusRecord *status) {
  int result = Stub::Attach(stub, status);
  // The cast folds negative results into the same test: -2 becomes 4294967294. Only 0 and 1 keep
  // the module. The stub is a reference, so clearing it clears the context's own pointer, and the
  // scratch record preserves the status of the failed attach.
  if (static_cast<uint32_t>(result) > 1) {
    StatusRecord scratch{};
    Stub::Cleanup(stub, &scratch);
    stub = nullptr;
  }
  return result;
}

// Forwards a value to the modules the context holds. Holding both, the
// legacy module's answer stands unless it is 2; then the new module's does.
int ForwardValue(FacadeContext *zyn, StatusRecord *status, int id, const void *value) {
  if (zyn->new_stub != nullptr && zyn->legacy_stub != nullptr) {
    // The new module works on a copy, so the two modules do not overwrite each other's status. The
    // copy replaces the caller's record only when the new module's answer is the one returned.
    StatusRecord new_status = status != nullptr ? *status : StatusRecord{};
    int new_result = NewStub::SetValue(zyn->new_stub, status != nullptr ? &new_status : nullptr, id, value);
    int result = LegacyStub::SetValue(zyn->legacy_stub, status, id, value);
    if (result != 2) return result;
    if (status != nullptr) *status = new_status;
    return new_result;
  }
  if (zyn->new_stub != nullptr) return NewStub::SetValue(zyn->new_stub, status, id, value);
  if (zyn->legacy_stub != nullptr) return LegacyStub::SetValue(zyn->legacy_stub, status, id, value);
  // With no module loaded the call counts as done; an approved-mode setting has by then been
  // stored in the context.
  return 0;
}

}  // namespace

ZYN_API FacadeContext *ZYN_Init(StatusRecord *status, const char *install_dir) {
  if (!g_settings.trace_started) {
    g_settings.trace_started = true;
    TraceStart("pylon step library", nullptr);
  }
  TraceScope trace(kSource, "ZYN_Init");
  FillOk(status);
  // The braces zero the record: no stubs, approved mode off and an empty install directory. The
  // strncpy below relies on this, since it writes at most 255 characters and leaves the last zero
  // as terminator.
  auto *zyn = new (std::nothrow) FacadeContext{};
  if (zyn != nullptr && install_dir != nullptr) {
    strncpy(zyn->install_dir, install_dir, sizeof(zyn->install_dir) - 1);
  }
  return zyn;
}

ZYN_API int ZYN_SetValue(FacadeContext *zyn, StatusRecord *status, int id, const void *value) {
  TraceScope trace(kSource, "ZYN_SetValue");
  FillOk(status);
  ReadIgnoreFipsOnce();
  // Handled before the context is looked at, because the mask belongs to the process. It works
  // with a null context and is not forwarded to a module.
  if (id == PYL_ZYN_ACTIVE_LIBS) {
    if (value == nullptr) return trace.Return(-2);  // nothing to read: the active modules stay as they are
    int mask = 0;
    // Copies the integer out, so the caller's pointer need not be aligned.
    memcpy(&mask, value, sizeof(mask));
    char text[16];
    snprintf(text, sizeof(text), "%2d", mask);
    trace.Note("PYL_ZYN_ACTIVE_LIBS", text);
    SetActiveMask(mask);
    return trace.Return(0);
  }
  if (id == ZYN_FIPS_APPROVED_MODE) {
    const char *text = static_cast<const char *>(value);
    trace.Note("ZYN_FIPS_APPROVED_MODE in", text != nullptr ? text : "(null)");
    if (zyn != nullptr) {
      // Text other than "on" or "off", in any letter case, leaves the stored mode as it was but is
      // still forwarded below.
      if (text != nullptr && strcasecmp(text, "on") == 0) zyn->fips_approved = 1;
      if (text != nullptr && strcasecmp(text, "off") == 0) zyn->fips_approved = 0;
      trace.Note("ZYN_FIPS_APPROVED_MODE set to", OnOff(zyn->fips_approved));
    }
  }
  if (zyn == nullptr) return trace.Return(0);
  return trace.Return(ForwardValue(zyn, status, id, value));
}

ZYN_API int ZYN_Attach(FacadeContext *zyn, StatusRecord *status) {
  TraceScope trace(kSource, "ZYN_Attach");
  FillNotInitialized(status);
  if (zyn == nullptr) return trace.Return(-2);
  ReleaseStubs(zyn);
  // Approved mode asks for the legacy generation first, unless ZYN_IGNORE_FIPS was found switched
  // on.
  bool prefer_legacy = zyn->fips_approved && !g_settings.ignore_fips;
  InitReal(zyn, status, prefer_legacy);
  // Falls back to the other generation when the first gave no module. Since the old stubs were
  // released and the second try runs only without one, at most one stub is held from here on.
  if (!HoldsModule(zyn)) InitReal(zyn, status, !prefer_legacy);
  trace.Note("internal ZYN_FIPS_APPROVED_MODE set", OnOff(zyn->fips_approved));
  // Hands the stored mode to the module before it is attached. The call also refills status, which
  // the attach below then receives.
  if (HoldsModule(zyn)) ZYN_SetValue(zyn, status, ZYN_FIPS_APPROVED_MODE, OnOff(zyn->fips_approved));
  if (zyn->legacy_stub != nullptr) return trace.Return(AttachOrRelease<LegacyStub>(zyn->legacy_stub, status));
  if (zyn->new_stub != nullptr) return trace.Return(AttachOrRelease<NewStub>(zyn->new_stub, status));
  return trace.Return(-2);
}

ZYN_API int ZYN_GetValue(FacadeContext *zyn, StatusRecord *status, int id, void *buffer, int length) {
  TraceScope trace(kSource, "ZYN_GetValue");
  FillNotInitialized(status);
  // The code for an unanswered value depends on the status record: 2 when the caller passed one,
  // -2 when it did not.
  int not_served = status != nullptr ? 2 : -2;
  if (zyn == nullptr) return trace.Return(not_served);
  if (zyn->new_stub != nullptr) {
    return trace.Return(Thunk_GetValue<NewModuleTraits>(zyn->new_stub, status, id, buffer, length));
  }
  if (zyn->legacy_stub != nullptr) {
    return trace.Return(Thunk_GetValue<LegacyModuleTraits>(zyn->legacy_stub, status, id, buffer, length));
  }
  return trace.Return(BuiltInValue(status, id, buffer, length, not_served));
}

ZYN_API int ZYN_GetStatus(FacadeContext *zyn, StatusRecord *status) {
  // Stands as the answer only if no module is held; otherwise the module's own status call decides
  // the result.
  FillStatus(status, kStatusError, kMinorNotInitialized, "ZYN is not initialized (pyl_wrap2)");
  if (zyn == nullptr) return -2;
  if (zyn->new_stub != nullptr) return Thunk_GetStatus<NewModuleTraits>(zyn->new_stub, status);
  if (zyn->legacy_stub != nullptr) return Thunk_GetStatus<LegacyModuleTraits>(zyn->legacy_stub, status);
  return -2;
}

ZYN_API void ZYN_GenerateRandomSeed(FacadeContext *zyn, StatusRecord *status, int length, unsigned char *buffer) {
  if (status != nullptr) *status = StatusRecord{};
  RouteAll(zyn, &Thunk_GenerateRandomSeed<NewModuleTraits>, &Thunk_GenerateRandomSeed<LegacyModuleTraits>, status,
           length, buffer);
}

ZYN_API int ZYN_Cleanup(FacadeContext *zyn, StatusRecord *status) {
  TraceScope trace(kSource, "ZYN_Cleanup");
  FillNotInitialized(status);
  // Returned when there was nothing to clean up, including for a null context.
  int result = 1;
  if (zyn != nullptr) {
    if (zyn->new_stub != nullptr) result = NewStub::Cleanup(zyn->new_stub, status);
    if (zyn->legacy_stub != nullptr) result = LegacyStub::Cleanup(zyn->legacy_stub, status);
  }
  // The stubs must be cleaned up first, as their pointers are lost with the record. The context is
  // invalid after this call, whatever the result.
  delete zyn;
  return trace.Return(result);
}
