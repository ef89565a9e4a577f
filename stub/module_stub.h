// The module stub: loads one crypto module generation for the whole process,
// hands each FacadeContext a StubContext and calls the module's table.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <type_traits>

#include "pylzyns.h"

// StubContext is one FacadeContext's hold on a module generation: the module
// context that the module's entry call returned.
struct StubContext {
  void *module_ctx;
};

// One 16-byte row of a module's function table; the first word is not read.
struct ModuleTableEntry {
  const void *tag;
  void *fn;
};

// The function of table entry `entry` of the module behind sc, or null when
// the module context, its table or the entry is missing.
inline void *TableFunction(const StubContext *sc, int entry) {
  if (sc == nullptr || sc->module_ctx == nullptr) return nullptr;
  const ModuleTableEntry *table = *static_cast<ModuleTableEntry *const *>(sc->module_ctx);
  return table != nullptr ? table[entry].fn : nullptr;
}

// CallEntry calls table entry `entry` of the module behind sc, with the
// module context first when kCtxFirst, and returns `fail` when the module
// context or the entry is missing.
template <bool kCtxFirst, typename R, typename... A>
R CallEntry(const StubContext *sc, int entry, std::type_identity_t<R> fail, A... args) {
  void *fn = TableFunction(sc, entry);
  if (fn == nullptr) return fail;
  if constexpr (kCtxFirst) {
    return reinterpret_cast<R (*)(void *, A...)>(fn)(sc->module_ctx, args...);
  } else {
    return reinterpret_cast<R (*)(A...)>(fn)(args...);
  }
}

template <bool kCtxFirst, typename... A>
void CallEntryVoid(const StubContext *sc, int entry, A... args) {
  void *fn = TableFunction(sc, entry);
  if (fn == nullptr) return;
  if constexpr (kCtxFirst) {
    reinterpret_cast<void (*)(void *, A...)>(fn)(sc->module_ctx, args...);
  } else {
    reinterpret_cast<void (*)(A...)>(fn)(args...);
  }
}

// What differs between the two module generations.
struct NewModuleTraits {
  static constexpr const char *kSuffix = "/zyn/zynlib/libzynlib085.so";
  static constexpr const char *kSymbol = "N_lib_init";
  static constexpr bool kLegacy = false;
};

struct LegacyModuleTraits {
  static constexpr const char *kSuffix = "/zyn/zynlib/libzynlib084.so";
  static constexpr const char *kSymbol = "lib_init";
  static constexpr bool kLegacy = true;
};

// ModuleStub<Traits> holds one generation's process-wide state.
template <typename Traits>
class ModuleStub {
 public:
  // Load returns a new StubContext for the module found below directory, or
  // null; status receives the outcome.
  static StubContext *Load(StatusRecord *status, const char *directory);
  // Attach returns the module's attach result, or -2.
  static int Attach(StubContext *sc, StatusRecord *status);
  // SetValue forwards a value to the module: its result, 0 or 2.
  static int SetValue(StubContext *sc, StatusRecord *status, int id, const void *value);
  // Cleanup releases sc and unloads the module with the last one: 1, 2 or -2.
  static int Cleanup(StubContext *sc, StatusRecord *status);

 private:
  static bool EnsureMutex(StatusRecord *status);
  static bool CallEntrySymbol(StubContext *sc, StatusRecord *status, const char *directory);
  static bool TryCandidate(StubContext *sc, StatusRecord *status, const char *candidate, char *path);

  struct State {
    void *handle;
    int loaded;
    pthread_mutex_t mutex;
    int mutex_created;
    int ref_count;
    StatusRecord last_failure;
  };
  static State state_;
  static StatusRecord attach_failure_;
};

using NewStub = ModuleStub<NewModuleTraits>;
using LegacyStub = ModuleStub<LegacyModuleTraits>;

// The directories a load searches, in order.
#include <string>
#include <vector>
std::vector<std::string> StubSearchCandidates(const char *directory);

// Status helpers shared by the facade and the stubs.
void FillStatus(StatusRecord *status, int major, int minor, const char *text);
void AppendStatusText(StatusRecord *status, const char *text);
