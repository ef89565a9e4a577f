/*
 * Finds the shared object that contains this code and reports its path or directory. The path
 * comes from dladdr on one of the file's own functions and is made canonical with realpath; if
 * that is disabled or fails, a fixed install file is tried in the same way. pylzyns8_path builds
 * on that result, cutting the file name and copying the rest into the caller's buffer. The steps
 * are traced, and the work buffers are released by MallocText on return.
 */
#include "loaded.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tracer.h"

namespace {

constexpr char kSource[] = "loaded";
constexpr char kLoadedFromLabel[] = "pylzyns8_loaded_from8_7_22";
constexpr char kPathLabel[] = "pylzyns8_path8_7_22";
constexpr char kFallbackDir[] = "/usr/local/tov/pyl8_64/lib64";
constexpr char kFallbackFile[] = "libpyl8zyns_64.so";
constexpr char kDisableAutopath[] = "ZYN_DISABLE_AUTOPATH";
constexpr size_t kPathBufferSize = 4096;
static_assert(kPathBufferSize >= PATH_MAX, "realpath needs PATH_MAX bytes");

void Note(const char *function, const char *key, const char *value) { TraceNote(kSource, function, key, value); }

// Frees a malloc'd buffer when it goes out of scope.
struct MallocText {
  char *text = nullptr;
  explicit MallocText(char *t) : text(t) {}
  MallocText(const MallocText &) = delete;
  MallocText &operator=(const MallocText &) = delete;
  ~MallocText() { free(text); }
};

// Copies at most kPathBufferSize - 1 characters of src into dst, terminated.
void CopyPath(char *dst, const char *src) { snprintf(dst, kPathBufferSize, "%s", src); }

// Resolves name into resolved with realpath and traces the outcome.
bool Resolve(const char *name, char *resolved) {
  bool ok = realpath(name, resolved) != nullptr;
  Note(kLoadedFromLabel, "realpath rv", ok ? resolved : "NULL");
  return ok;
}

// Finds and resolves the library's own file; false when it is not used.
bool ResolveOwnFile(char *file_name, char *resolved, bool *found_unresolved) {
  Dl_info info = {};
  // Asking for the address of a function in this file makes dladdr name the object that holds it,
  // whichever program loaded it. It returns 0 on failure.
  int rv = dladdr(reinterpret_cast<void *>(&pylzyns8_loaded_from8_7_22), &info);
  char rv_text[16];
  snprintf(rv_text, sizeof rv_text, "%0x", static_cast<unsigned>(rv));
  Note(kLoadedFromLabel, "dladdr rv", rv_text);
  const char *disable = getenv(kDisableAutopath);
  // Being set is enough: an empty value or "0" also turns the own-file lookup off.
  if (disable != nullptr) {
    Note(kLoadedFromLabel, kDisableAutopath, disable);
    return false;
  }
  if (rv == 0 || info.dli_fname == nullptr) return false;
  CopyPath(file_name, info.dli_fname);
  Note(kLoadedFromLabel, "foundit", file_name);
  if (Resolve(file_name, resolved)) return true;
  *found_unresolved = true;
  return false;
}

// Resolves the fallback install file into resolved.
bool ResolveFallback(char *file_name, char *resolved) {
  snprintf(file_name, kPathBufferSize, "%s/%s", kFallbackDir, kFallbackFile);
  Note(kLoadedFromLabel, "fallback to install dir", file_name);
  return Resolve(file_name, resolved);
}

}  // namespace

char *pylzyns8_loaded_from8_7_22() {
  TraceEnter(kSource, kLoadedFromLabel);
  char *result = nullptr;
  // Both buffers are shared by the two attempts, so the fallback overwrites the texts of the
  // first.
  MallocText file_name(static_cast<char *>(malloc(kPathBufferSize)));
  MallocText resolved(static_cast<char *>(malloc(kPathBufferSize)));
  if (file_name.text != nullptr && resolved.text != nullptr) {
    bool found_unresolved = false;
    bool ok = ResolveOwnFile(file_name.text, resolved.text, &found_unresolved);
    if (!ok) ok = ResolveFallback(file_name.text, resolved.text);
    if (ok) {
      Note(kLoadedFromLabel, "realpath", resolved.text);
      // The caller gets its own copy, because resolved is freed when this function returns.
      result = strdup(resolved.text);
    } else if (found_unresolved) {
      // Neither path resolved: an empty text, not a partly resolved one.
      result = strdup("");
    }
  }
  Note(kLoadedFromLabel, "path", result != nullptr ? result : "NULL");
  TraceExit(kSource, kLoadedFromLabel);
  return result;
}

ZYN_API int pylzyns8_path(char *buffer, int length) {
  TraceEnter(kSource, kPathLabel);
  if (buffer == nullptr || length < 0) {
    TraceExitResult(kSource, kPathLabel, -1);
    return -1;
  }
  // Done before the lookup, so the buffer is terminated even when no directory is found.
  if (length > 0) buffer[0] = '\0';
  char directory[kPathBufferSize] = "";
  MallocText runtime_name(pylzyns8_loaded_from8_7_22());
  Note(kPathLabel, "runtimeName", runtime_name.text != nullptr ? runtime_name.text : "NULL");
  if (runtime_name.text != nullptr) CopyPath(directory, runtime_name.text);
  char *slash = strrchr(directory, '/');
  int written = 0;
  // An empty or missing path has no slash and leaves written at 0. So does a file directly under
  // the root, whose directory becomes an empty text once the slash is cut.
  if (slash != nullptr && length > 0) {
    *slash = '\0';
    // One byte is kept for the terminator. With length 10, the 12 characters of "/opt/zyn/lib" are
    // cut to the 9 of "/opt/zyn/", and 9 is returned.
    size_t n = strnlen(directory, static_cast<size_t>(length) - 1);
    memcpy(buffer, directory, n);
    buffer[n] = '\0';
    written = static_cast<int>(n);
  }
  Note(kPathLabel, "path", length > 0 ? buffer : "");
  TraceExitResult(kSource, kPathLabel, written);
  return written;
}

// The alias gives the same function a second symbol, so both names share one body.
extern "C" __attribute__((visibility("default"), alias("pylzyns8_path"))) int pylzyns_path(char *buffer, int length);
