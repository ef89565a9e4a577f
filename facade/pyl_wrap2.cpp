// The facade's lifecycle: contexts, values, module choice, attach and cleanup.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "export.h"
#include "facade_context.h"
#include "loaded.h"
#include "tracer.h"
#include "zyn_thunks.h"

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
FacadeSettings g_settings;

void FillOk(StatusRecord *status) { FillStatus(status, 0, 0, "O.K."); }
void FillNotInitialized(StatusRecord *status) { FillStatus(status, -2, 10, "ZYN is not initialized"); }
void FillTruncated(StatusRecord *status) { FillStatus(status, 1, 8, "Value has been truncated"); }
void FillAllocationFailed(StatusRecord *status) {
  FillStatus(status, 2, 15, "Memory allocation failed (pyl_wrap2)");
}

const char *OnOff(uint32_t flag) { return flag ? "on" : "off"; }

void SetActiveMask(int mask) {
  g_settings.legacy_active = (mask & 1) != 0;
  g_settings.new_active = (mask & 2) != 0;
}

void ReadIgnoreFipsOnce() {
  if (g_settings.ignore_fips_read) return;
  g_settings.ignore_fips_read = true;
  const char *value = getenv("ZYN_IGNORE_FIPS");
  g_settings.ignore_fips = value != nullptr && (value[0] == 'Y' || value[0] == 'y' || value[0] == '1');
}

void ReadActiveLibsOnce() {
  TraceEnter(kSource, "libsCheck");
  if (!g_settings.active_libs_read) {
    g_settings.active_libs_read = true;
    const char *value = getenv("PYL_ZYN_ACTIVE_LIBS");
    TraceNote(kSource, "libsCheck", "PYL_ZYN_ACTIVE_LIBS", value != nullptr ? value : "(null)");
    if (value != nullptr) SetActiveMask(static_cast<int>(strtol(value, nullptr, 10)));
  }
  TraceExit(kSource, "libsCheck");
}

// Copies text into a caller's buffer of length bytes, truncated and terminated.
void CopyTruncated(void *buffer, int length, const char *text) {
  if (length <= 0) return;
  size_t room = static_cast<size_t>(length) - 1;
  size_t len = strnlen(text, room);
  memcpy(buffer, text, len);
  static_cast<char *>(buffer)[len] = '\0';
}

bool IsIntegerValue(int id) {
  switch (id) {
    case 8: case 11: case 12: case 15: case 16: case 18: case 19:
      return true;
    default:
      return false;
  }
}

// The answers ZYN_GetValue gives when no module is loaded.
int BuiltInValue(StatusRecord *status, int id, void *buffer, int length, int result) {
  if (buffer != nullptr && length > 0) memset(buffer, 0, static_cast<size_t>(length));
  if (IsIntegerValue(id)) {
    if (length >= 4) return result;
    FillStatus(status, 2, 9, "Value does not meet the minimum size requirement (pyl_wrap2)");
    return -2;
  }
  if (id == ZYN_FIPS_APPROVED_MODE) {
    FillOk(status);
    if (length >= 4 && buffer != nullptr) {
      memcpy(buffer, "off", 4);
      return 0;
    }
    FillTruncated(status);
    return 1;
  }
  if (id == ZYN_VALUE_INSTALL_DIR) {
    FillOk(status);
    char *dir = static_cast<char *>(calloc(1, 256));
    if (dir == nullptr) {
      FillAllocationFailed(status);
      return 2;
    }
    pylzyns_path(dir, 256);
    int rc = 0;
    if (strlen(dir) >= static_cast<size_t>(length < 0 ? 0 : length)) {
      FillTruncated(status);
      rc = 1;
    }
    if (buffer != nullptr) CopyTruncated(buffer, length, dir);
    free(dir);
    return rc;
  }
  if (id == ZYN_VALUE_VERSION) {
    FillOk(status);
    int rc = 0;
    if (length < 9) {
      FillTruncated(status);
      rc = 1;
    }
    if (buffer != nullptr) CopyTruncated(buffer, length, kLibraryVersion);
    return rc;
  }
  return result;
}

// The base directory below which the modules are searched.
void BaseDirectory(const FacadeContext *zyn, char *path) {
  if (zyn->install_dir[0] != '\0') {
    snprintf(path, kPathBuffer, "%s", zyn->install_dir);
    return;
  }
  path[0] = '\0';
  pylzyns8_path(path, kPathBuffer - 4);
  if (path[0] == '\0') snprintf(path, kPathBuffer, "%s", kDefaultInstallDir);
}

// Releases the stubs a context still holds from an earlier attach, so that
// attaching again neither leaks them nor keeps their modules loaded.
void ReleaseStubs(FacadeContext *zyn) {
  StatusRecord scratch{};
  if (zyn->new_stub != nullptr) NewStub::Cleanup(zyn->new_stub, &scratch);
  if (zyn->legacy_stub != nullptr) LegacyStub::Cleanup(zyn->legacy_stub, &scratch);
  zyn->new_stub = nullptr;
  zyn->legacy_stub = nullptr;
}

void InitReal(FacadeContext *zyn, StatusRecord *status, bool prefer_legacy) {
  TraceEnter(kSource, "ZYN_InitReal");
  ReadActiveLibsOnce();
  char *path = static_cast<char *>(calloc(1, kPathBuffer));
  auto *private_status = static_cast<StatusRecord *>(calloc(1, sizeof(StatusRecord)));
  if (path == nullptr || private_status == nullptr || zyn == nullptr) {
    FillAllocationFailed(status);
  } else {
    FillNotInitialized(status);
    if (g_settings.new_active && !prefer_legacy) {
      BaseDirectory(zyn, path);
      strncat(path, "/N", kPathBuffer - strlen(path) - 1);
      zyn->new_stub = NewStub::Load(status, path);
    }
    if (g_settings.legacy_active && prefer_legacy) {
      BaseDirectory(zyn, path);
      strncat(path, "/C", kPathBuffer - strlen(path) - 1);
      zyn->legacy_stub = LegacyStub::Load(private_status, path);
      if (zyn->legacy_stub != nullptr && zyn->new_stub == nullptr && status != nullptr) *status = *private_status;
    }
  }
  free(path);
  free(private_status);
  TraceExit(kSource, "ZYN_InitReal");
}

}  // namespace

ZYN_API FacadeContext *ZYN_Init(StatusRecord *status, const char *install_dir) {
  if (!g_settings.trace_started) {
    g_settings.trace_started = true;
    TraceStart("pylon step library", nullptr);
  }
  TraceEnter(kSource, "ZYN_Init");
  FillOk(status);
  auto *zyn = static_cast<FacadeContext *>(calloc(1, sizeof(FacadeContext)));
  if (zyn != nullptr && install_dir != nullptr) {
    strncpy(zyn->install_dir, install_dir, sizeof(zyn->install_dir) - 1);
  }
  TraceExit(kSource, "ZYN_Init");
  return zyn;
}

ZYN_API int ZYN_SetValue(FacadeContext *zyn, StatusRecord *status, int id, const void *value) {
  TraceEnter(kSource, "ZYN_SetValue");
  FillOk(status);
  ReadIgnoreFipsOnce();
  int result = 0;
  if (id == PYL_ZYN_ACTIVE_LIBS) {
    if (value == nullptr) {  // nothing to read: the active modules stay as they are
      TraceExitResult(kSource, "ZYN_SetValue", -2);
      return -2;
    }
    int mask = 0;
    memcpy(&mask, value, sizeof(mask));
    char text[16];
    snprintf(text, sizeof(text), "%2d", mask);
    TraceNote(kSource, "ZYN_SetValue", "PYL_ZYN_ACTIVE_LIBS", text);
    SetActiveMask(mask);
    TraceExitResult(kSource, "ZYN_SetValue", 0);
    return 0;
  }
  if (id == ZYN_FIPS_APPROVED_MODE) {
    const char *text = static_cast<const char *>(value);
    TraceNote(kSource, "ZYN_SetValue", "ZYN_FIPS_APPROVED_MODE in", text != nullptr ? text : "(null)");
    if (zyn != nullptr) {
      if (text != nullptr && strcasecmp(text, "on") == 0) zyn->fips_approved = 1;
      if (text != nullptr && strcasecmp(text, "off") == 0) zyn->fips_approved = 0;
      TraceNote(kSource, "ZYN_SetValue", "ZYN_FIPS_APPROVED_MODE set to", OnOff(zyn->fips_approved));
    }
  }
  if (zyn != nullptr) {
    if (zyn->new_stub != nullptr && zyn->legacy_stub != nullptr) {
      StatusRecord new_status = status != nullptr ? *status : StatusRecord{};
      int new_result = NewStub::SetValue(zyn->new_stub, status != nullptr ? &new_status : nullptr, id, value);
      result = LegacyStub::SetValue(zyn->legacy_stub, status, id, value);
      if (result == 2) {
        result = new_result;
        if (status != nullptr) *status = new_status;
      }
    } else if (zyn->new_stub != nullptr) {
      result = NewStub::SetValue(zyn->new_stub, status, id, value);
    } else if (zyn->legacy_stub != nullptr) {
      result = LegacyStub::SetValue(zyn->legacy_stub, status, id, value);
    }
  }
  TraceExitResult(kSource, "ZYN_SetValue", result);
  return result;
}

ZYN_API int ZYN_Attach(FacadeContext *zyn, StatusRecord *status) {
  TraceEnter(kSource, "ZYN_Attach");
  FillNotInitialized(status);
  if (zyn == nullptr) {
    TraceExitResult(kSource, "ZYN_Attach", -2);
    return -2;
  }
  ReleaseStubs(zyn);
  bool prefer_legacy = zyn->fips_approved && !g_settings.ignore_fips;
  InitReal(zyn, status, prefer_legacy);
  if (zyn->new_stub == nullptr && zyn->legacy_stub == nullptr) InitReal(zyn, status, !prefer_legacy);
  TraceNote(kSource, "ZYN_Attach", "internal ZYN_FIPS_APPROVED_MODE set", OnOff(zyn->fips_approved));
  if (zyn->new_stub != nullptr || zyn->legacy_stub != nullptr) {
    ZYN_SetValue(zyn, status, ZYN_FIPS_APPROVED_MODE, OnOff(zyn->fips_approved));
  }
  int result = -2;
  StatusRecord scratch{};
  if (zyn->legacy_stub != nullptr) {
    result = LegacyStub::Attach(zyn->legacy_stub, status);
    if (static_cast<uint32_t>(result) > 1) {
      LegacyStub::Cleanup(zyn->legacy_stub, &scratch);
      zyn->legacy_stub = nullptr;
    }
  } else if (zyn->new_stub != nullptr) {
    result = NewStub::Attach(zyn->new_stub, status);
    if (static_cast<uint32_t>(result) > 1) {
      NewStub::Cleanup(zyn->new_stub, &scratch);
      zyn->new_stub = nullptr;
    }
  }
  TraceExitResult(kSource, "ZYN_Attach", result);
  return result;
}

ZYN_API int ZYN_GetValue(FacadeContext *zyn, StatusRecord *status, int id, void *buffer, int length) {
  TraceEnter(kSource, "ZYN_GetValue");
  FillNotInitialized(status);
  int result = status != nullptr ? 2 : -2;
  if (zyn != nullptr) {
    if (zyn->new_stub != nullptr) {
      result = NewThunk_GetValue(zyn->new_stub, status, id, buffer, length);
    } else if (zyn->legacy_stub != nullptr) {
      result = LegacyThunk_GetValue(zyn->legacy_stub, status, id, buffer, length);
    } else {
      result = BuiltInValue(status, id, buffer, length, result);
    }
  }
  TraceExitResult(kSource, "ZYN_GetValue", result);
  return result;
}

ZYN_API int ZYN_GetStatus(FacadeContext *zyn, StatusRecord *status) {
  FillStatus(status, 2, 10, "ZYN is not initialized (pyl_wrap2)");
  if (zyn == nullptr) return -2;
  if (zyn->new_stub != nullptr) return NewThunk_GetStatus(zyn->new_stub, status);
  if (zyn->legacy_stub != nullptr) return LegacyThunk_GetStatus(zyn->legacy_stub, status);
  return -2;
}

ZYN_API void ZYN_GenerateRandomSeed(FacadeContext *zyn, StatusRecord *status, int length, unsigned char *buffer) {
  if (status != nullptr) memset(status, 0, sizeof(*status));
  if (zyn == nullptr) return;
  if (zyn->new_stub != nullptr) NewThunk_GenerateRandomSeed(zyn->new_stub, status, length, buffer);
  if (zyn->legacy_stub != nullptr) LegacyThunk_GenerateRandomSeed(zyn->legacy_stub, status, length, buffer);
}

ZYN_API int ZYN_Cleanup(FacadeContext *zyn, StatusRecord *status) {
  TraceEnter(kSource, "ZYN_Cleanup");
  FillNotInitialized(status);
  int result = 1;
  if (zyn != nullptr) {
    if (zyn->new_stub != nullptr) {
      result = NewStub::Cleanup(zyn->new_stub, status);
      zyn->new_stub = nullptr;
    }
    if (zyn->legacy_stub != nullptr) {
      result = LegacyStub::Cleanup(zyn->legacy_stub, status);
      zyn->legacy_stub = nullptr;
    }
  }
  free(zyn);
  TraceExitResult(kSource, "ZYN_Cleanup", result);
  return result;
}
