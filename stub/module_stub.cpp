#include "module_stub.h"

#include <dlfcn.h>
#include <errno.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "zyn_thunks.h"

namespace {

constexpr size_t kMaxDirectory = 4095;  // longest directory a load accepts
constexpr size_t kMaxCandidate = 4068;  // longest search candidate, leaving room for the suffix
constexpr size_t kPathBuffer = 4096;

using EntryFunction = void *(*)(void *, StatusRecord *, const char *, void *, void *);

// Serialises the lazy creation of each stub's own mutex.
pthread_mutex_t g_mutex_creation = PTHREAD_MUTEX_INITIALIZER;

void SetMode(StatusRecord *status, int mode) {
  if (status != nullptr) status->mode = mode;
}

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

void FillStatus(StatusRecord *status, int major, int minor, const char *text) {
  if (status == nullptr) return;
  status->major = major;
  status->minor = minor;
  strncpy(status->description, text, sizeof(status->description) - 1);
  status->description[sizeof(status->description) - 1] = '\0';
}

// Appends text only while at least two description bytes are still free.
void AppendStatusText(StatusRecord *status, const char *text) {
  if (status == nullptr) return;
  size_t used = strnlen(status->description, sizeof(status->description));
  if (sizeof(status->description) - used < 2) return;
  size_t room = sizeof(status->description) - 1 - used;
  strncat(status->description, text, room);
}

template <typename Traits>
typename ModuleStub<Traits>::State ModuleStub<Traits>::state_{};

template <typename Traits>
StatusRecord ModuleStub<Traits>::attach_failure_{0, 0, "O.K.", 0};

template <typename Traits>
bool ModuleStub<Traits>::EnsureMutex(StatusRecord *status) {
  pthread_mutex_lock(&g_mutex_creation);
  bool ok = true;
  if (!state_.mutex_created) {
    int rc = pthread_mutex_init(&state_.mutex, nullptr);
    if (rc != 0 && !Traits::kLegacy) {
      FillStatus(status, 4, 15, "Failed to create Mutex");
      ok = false;
    } else {
      state_.mutex_created = 1;
    }
  }
  pthread_mutex_unlock(&g_mutex_creation);
  return ok;
}

// Resolves and calls the module's entry symbol; true when it gave a context.
template <typename Traits>
bool ModuleStub<Traits>::CallEntrySymbol(StubContext *sc, StatusRecord *status, const char *directory) {
  auto entry = reinterpret_cast<EntryFunction>(dlsym(state_.handle, Traits::kSymbol));
  if (entry == nullptr) {
    FillStatus(status, 2, 3, "Symbol not found in library");
  } else {
    sc->module_ctx = entry(nullptr, status, directory, nullptr, nullptr);
    if (sc->module_ctx != nullptr) return true;
    if (status->major != 0) return false;
    FillStatus(status, 2, 3, "ZYN shared library not initialized");
  }
  AppendStatusText(status, "(");
  AppendStatusText(status, Traits::kSymbol);
  AppendStatusText(status, ") ");
  return false;
}

template <typename Traits>
bool ModuleStub<Traits>::TryCandidate(StubContext *sc, StatusRecord *status, const char *candidate, char *path) {
  sc->module_ctx = nullptr;
  if (strlen(candidate) > kMaxCandidate) return false;
  snprintf(path, kPathBuffer, "%s%s", candidate, Traits::kSuffix);
  void *handle = dlopen(path, RTLD_NOW);
  if (handle == nullptr) {
    int err = errno;
    const char *why = dlerror();
    status->description[0] = '\0';
    FillStatus(status, 4, err, why != nullptr ? why : "Unknown failure during dlopen(), dlerror() reports no error");
    dlerror();
    return false;
  }
  state_.handle = handle;
  // Drop an earlier candidate's failure, so that the entry's outcome is judged
  // and reported for this candidate alone.
  FillStatus(status, 0, 0, "");
  if (CallEntrySymbol(sc, status, candidate)) {
    FillStatus(status, 0, 0, "OK");
    state_.loaded = 1;
    return true;
  }
  dlclose(state_.handle);
  state_.handle = nullptr;
  if (status->major != 0) state_.last_failure = *status;
  return false;
}

template <typename Traits>
StubContext *ModuleStub<Traits>::Load(StatusRecord *status, const char *directory) {
  if (!EnsureMutex(status)) return nullptr;
  if (status == nullptr) return nullptr;
  *status = attach_failure_;
  if (status->major != 0) return nullptr;
  if (directory == nullptr) directory = "";
  if (strnlen(directory, kMaxDirectory + 1) > kMaxDirectory) {
    FillStatus(status, 2, 9, "Parameter is too large");
    SetMode(status, -1);
    return nullptr;
  }
  char *path = static_cast<char *>(calloc(1, kPathBuffer));
  auto *sc = static_cast<StubContext *>(calloc(1, sizeof(StubContext)));
  if (path == nullptr || sc == nullptr) {
    free(path);
    free(sc);
    FillStatus(status, 4, 15, "Malloc failed");
    return nullptr;
  }
  bool found = false;
  if (state_.handle != nullptr) {
    if (state_.loaded) {
      found = CallEntrySymbol(sc, status, nullptr);
    } else if (state_.last_failure.major != 0) {
      *status = state_.last_failure;
    }
    if (!found) {
      free(sc);
      free(path);
      return nullptr;
    }
  } else {
    for (const std::string &candidate : StubSearchCandidates(directory)) {
      if (TryCandidate(sc, status, candidate.c_str(), path)) break;
    }
  }
  free(path);
  if (status->major != 0) {
    free(sc);
    return nullptr;
  }
  pthread_mutex_lock(&state_.mutex);
  state_.ref_count++;
  pthread_mutex_unlock(&state_.mutex);
  return sc;
}

template <typename Traits>
int ModuleStub<Traits>::Attach(StubContext *sc, StatusRecord *status) {
  if (sc == nullptr) return -2;
  if (sc->module_ctx == nullptr) {
    FillStatus(status, 2, 0, "ZYN_Attach called with NULL ZYN context");
    return -2;
  }
  if (TableFunction(sc, 4) == nullptr) {
    FillStatus(status, 2, 0, "ZYN_Attach called with unititialized ZYN context");
    return -2;
  }
  int result = CallEntry<true, int>(sc, 4, -2, status);
  if (static_cast<uint32_t>(result) > 1 && status != nullptr) attach_failure_ = *status;
  return result;
}

template <typename Traits>
int ModuleStub<Traits>::SetValue(StubContext *sc, StatusRecord *status, int id, const void *value) {
  if (status == nullptr) return 2;
  FillStatus(status, 0, 0, "OK");
  if (sc == nullptr || sc->module_ctx == nullptr) {
    FillStatus(status, 2, 14, "Attempted to set an initialization value when ZYN was in an uninitialized state");
    return Traits::kLegacy ? 0 : 2;
  }
  return CallEntry<true, int>(sc, 2, 0, status, id, value);
}

template <typename Traits>
int ModuleStub<Traits>::Cleanup(StubContext *sc, StatusRecord *status) {
  if (status == nullptr) return -2;
  FillStatus(status, 0, 0, "OK");
  if (sc == nullptr) {
    FillStatus(status, 2, 10, "ZYN has not been initialized");
    SetMode(status, -1);
    return 2;
  }
  if (state_.handle != nullptr) {
    if constexpr (Traits::kLegacy) {
      LegacyThunk_CleanupEntry(sc, status);
    } else {
      NewThunk_CleanupEntry(sc, status);
    }
  }
  memset(sc, 0, sizeof(*sc));
  pthread_mutex_lock(&state_.mutex);
  state_.ref_count--;
  pthread_mutex_unlock(&state_.mutex);
  free(sc);

  pthread_mutex_lock(&state_.mutex);
  if (state_.ref_count <= 0 && state_.handle != nullptr) {
    dlclose(state_.handle);
    state_.handle = nullptr;
    state_.loaded = 0;
    state_.ref_count = 0;
    pthread_mutex_unlock(&state_.mutex);
    if constexpr (!Traits::kLegacy) {
      pthread_mutex_lock(&g_mutex_creation);
      pthread_mutex_destroy(&state_.mutex);
      state_.mutex_created = 0;
      pthread_mutex_unlock(&g_mutex_creation);
    }
  } else {
    pthread_mutex_unlock(&state_.mutex);
  }
  return status->major != 0 ? -2 : 1;
}

template class ModuleStub<NewModuleTraits>;
template class ModuleStub<LegacyModuleTraits>;
