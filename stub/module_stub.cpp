/*
 * Finds a generation's shared library, opens it and keeps it open while contexts use it. Load runs
 * Search, which either reuses the open module or passes directories to TryCandidate until
 * CallEntrySymbol obtains a module context. Attach, SetValue and Cleanup then work through that
 * context's function table. Handle, reference count and attach failure are static per generation,
 * so the new and legacy modules do not share them. A successful Load must be paired with one
 * Cleanup, and the last Cleanup closes the module.
 */
#include "module_stub.h"

#include <dlfcn.h>
#include <errno.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "zyn_thunks.h"

using namespace zyn::abi;  // NOLINT: the stub implements the module interface

namespace {

constexpr size_t kMaxDirectory = 4095;  // longest directory a load accepts
// With kPathBuffer at 4096, a candidate of 4068 characters leaves 27 for the file name and one for
// the terminator.
constexpr size_t kMaxCandidate = 4068;  // longest search candidate, leaving room for the file
constexpr size_t kPathBuffer = 4096;

// Minor codes of the stub's own failures.
enum StubMinor : int32_t {
  kMinorEntrySymbol = 3,       // the entry symbol is missing or gave no module context
  kMinorValueBeforeInit = 14,  // a value set without a module context
};

void SetMode(StatusRecord *status, int mode) {
  if (status != nullptr) status->mode = mode;
}

void FillOk(StatusRecord *status) { FillStatus(status, kStatusOk, kMinorNone, "OK"); }

}  // namespace

// The module search order: the directory, then each usable LD_LIBRARY_PATH
// piece followed by its parent, then the directory once more.
std::vector<std::string> StubSearchCandidates(const char *directory) {
  std::vector<std::string> candidates{directory};
  const char *path = getenv("LD_LIBRARY_PATH");
  if (path == nullptr) return candidates;
  const char *piece = path;
  while (*piece != '\0') {
    const char *end = strchr(piece, ':');
    size_t len = end != nullptr ? static_cast<size_t>(end - piece) : strlen(piece);
    // Pieces of zero or one character are skipped. With directory /d and
    // LD_LIBRARY_PATH=/a/b:x:/opt/c the list is /d, /a/b, /a, /opt/c, /opt, /d.
    if (len >= 2) {
      std::string dir(piece, len);
      candidates.push_back(dir);
      size_t slash = dir.rfind('/');
      if (slash != std::string::npos) candidates.push_back(dir.substr(0, slash));
    }
    if (end == nullptr) break;
    piece = end + 1;
  }
  candidates.push_back(directory);
  return candidates;
}

void AppendStatusText(StatusRecord *status, const char *text) {
  if (status == nullptr) return;
  size_t used = strnlen(status->description, sizeof(status->description));
  // One free byte would hold only the terminator, so at least two are needed. strncat writes its
  // terminator after the room characters, which is why room leaves one byte out.
  if (sizeof(status->description) - used < 2) return;
  size_t room = sizeof(status->description) - 1 - used;
  strncat(status->description, text, room);
}

template <typename Traits>
typename ModuleStub<Traits>::State ModuleStub<Traits>::state_{};

// Stays OK until an attach fails. It lives outside the module and no unload resets it, so a failed
// generation stays refused for the rest of the process.
template <typename Traits>
StatusRecord ModuleStub<Traits>::attach_failure_{kStatusOk, kMinorNone, "O.K.", 0};

// Resolves and calls the module's entry symbol; true when it gave a context.
template <typename Traits>
bool ModuleStub<Traits>::CallEntrySymbol(StubContext *sc, StatusRecord *status, const char *directory) {
  constexpr const char *kSymbol = Traits::kGeneration.entry_symbol;
  auto entry = reinterpret_cast<EntryFunction>(dlsym(state_.handle, kSymbol));
  if (entry == nullptr) {
    FillStatus(status, kStatusError, kMinorEntrySymbol, "Symbol not found in library");
  } else {
    sc->module_ctx = entry(nullptr, status, directory, nullptr, nullptr);
    if (sc->module_ctx != nullptr) return true;
    // The module's own error is kept as it is; the text below is used only when the entry returned
    // null without reporting anything. This needs status to be OK before the call.
    if (status->major != kStatusOk) return false;
    FillStatus(status, kStatusError, kMinorEntrySymbol, "ZYN shared library not initialized");
  }
  AppendStatusText(status, "(");
  AppendStatusText(status, kSymbol);
  AppendStatusText(status, ") ");
  return false;
}

template <typename Traits>
bool ModuleStub<Traits>::TryCandidate(StubContext *sc, StatusRecord *status, const std::string &candidate) {
  sc->module_ctx = nullptr;
  if (candidate.size() > kMaxCandidate) return false;
  char path[kPathBuffer];
  snprintf(path, sizeof(path), "%s%s", candidate.c_str(), Traits::kGeneration.file);
  void *handle = dlopen(path, RTLD_NOW);
  if (handle == nullptr) {
    // errno is saved first because dlerror may change it.
    int err = errno;
    const char *why = dlerror();
    FillStatus(status, kStatusSystemError, err,
               why != nullptr ? why : "Unknown failure during dlopen(), dlerror() reports no error");
    // This call may invalidate the text that why points to, so it must come after FillStatus.
    dlerror();
    return false;
  }
  state_.handle = handle;
  // Drop an earlier candidate's failure, so that the entry's outcome is judged
  // and reported for this candidate alone.
  FillStatus(status, kStatusOk, kMinorNone, "");
  if (CallEntrySymbol(sc, status, candidate.c_str())) {
    FillOk(status);
    state_.loaded = true;
    return true;
  }
  // Closing and clearing the handle lets the next candidate start afresh; a handle left set would
  // send a later Search into the reuse branch.
  dlclose(state_.handle);
  state_.handle = nullptr;
  if (status->major != kStatusOk) state_.last_failure = *status;
  return false;
}

// Loads the module from the first candidate directory that has it, or
// reuses the module already loaded; false when that failed.
template <typename Traits>
bool ModuleStub<Traits>::Search(StubContext *sc, StatusRecord *status, const char *directory) {
  if (state_.handle != nullptr) {
    // A loaded module is asked for another context with a null directory, so no path is searched
    // or opened again.
    if (state_.loaded) return CallEntrySymbol(sc, status, nullptr);
    if (state_.last_failure.major != kStatusOk) *status = state_.last_failure;
    return false;
  }
  std::vector<std::string> candidates;
  try {
    candidates = StubSearchCandidates(directory);
  } catch (const std::bad_alloc &) {
    FillStatus(status, kStatusSystemError, kMinorNoMemory, "Malloc failed");
    return false;
  }
  for (const std::string &candidate : candidates) {
    if (TryCandidate(sc, status, candidate)) break;
  }
  return status->major == kStatusOk;
}

template <typename Traits>
StubContext *ModuleStub<Traits>::Load(StatusRecord *status, const char *directory) noexcept {
  if (status == nullptr) return nullptr;
  *status = attach_failure_;
  if (status->major != kStatusOk) return nullptr;
  if (directory == nullptr) directory = "";
  if (strnlen(directory, kMaxDirectory + 1) > kMaxDirectory) {
    FillStatus(status, kStatusError, kMinorBadSize, "Parameter is too large");
    SetMode(status, -1);
    return nullptr;
  }
  auto *sc = new (std::nothrow) StubContext{};
  if (sc == nullptr) {
    FillStatus(status, kStatusSystemError, kMinorNoMemory, "Malloc failed");
    return nullptr;
  }
  // On reuse the entry may return a context and still set an error, and no FillOk follows on that
  // path; the second test rejects that case.
  if (!Search(sc, status, directory) || status->major != kStatusOk) {
    delete sc;
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(state_.mutex);
  state_.ref_count++;
  return sc;
}

template <typename Traits>
int ModuleStub<Traits>::Attach(StubContext *sc, StatusRecord *status) noexcept {
  if (sc == nullptr) return -2;
  if (sc->module_ctx == nullptr) {
    FillStatus(status, kStatusError, kMinorNone, "ZYN_Attach called with NULL ZYN context");
    return -2;
  }
  if (TableFunction(sc, kEntryAttach) == nullptr) {
    FillStatus(status, kStatusError, kMinorNone, "ZYN_Attach called with unititialized ZYN context");
    return -2;
  }
  int result = Thunk_AttachEntry<Traits>(sc, status);
  // The cast turns negative results into large numbers, so everything except 0 and 1 is latched: 5
  // is, and so is -2, which becomes 4294967294. The early returns above do not latch.
  if (static_cast<uint32_t>(result) > 1 && status != nullptr) attach_failure_ = *status;
  return result;
}

template <typename Traits>
int ModuleStub<Traits>::SetValue(StubContext *sc, StatusRecord *status, int id, const void *value) noexcept {
  if (status == nullptr) return 2;
  FillOk(status);
  if (sc == nullptr || sc->module_ctx == nullptr) {
    FillStatus(status, kStatusError, kMinorValueBeforeInit,
               "Attempted to set an initialization value when ZYN was in an uninitialized state");
    return Traits::kLegacy ? 0 : 2;
  }
  return Thunk_SetValueEntry<Traits>(sc, status, id, value);
}

template <typename Traits>
int ModuleStub<Traits>::Cleanup(StubContext *sc, StatusRecord *status) noexcept {
  if (status == nullptr) return -2;
  FillOk(status);
  if (sc == nullptr) {
    FillStatus(status, kStatusError, kMinorNotInitialized, "ZYN has not been initialized");
    SetMode(status, -1);
    return 2;
  }
  // The thunk needs both sc and the module's code, so it runs before the delete and the dlclose.
  // From here on sc is gone even when the result is -2.
  if (state_.handle != nullptr) Thunk_CleanupEntry<Traits>(sc, status);
  delete sc;
  std::lock_guard<std::mutex> lock(state_.mutex);
  state_.ref_count--;
  if (state_.ref_count <= 0 && state_.handle != nullptr) {
    dlclose(state_.handle);
    state_.handle = nullptr;
    state_.loaded = false;
    state_.ref_count = 0;
  }
  return status->major != kStatusOk ? -2 : 1;
}

template class ModuleStub<NewModuleTraits>;
template class ModuleStub<LegacyModuleTraits>;
