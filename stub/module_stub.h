// The module stub: loads one crypto module generation for the whole process,
// hands each FacadeContext a StubContext and calls the module's table.
#pragma once

#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "pylzyns.h"
#include "zyn_module_abi.h"

// StubContext is one FacadeContext's hold on a module generation: the module
// context that the module's entry call returned.
struct StubContext {
  void *module_ctx;
};

// The function of table entry `entry` of the module behind sc, or null when
// the module context, its table or the entry is missing.
inline void *TableFunction(const StubContext *sc, int entry) {
  if (sc == nullptr || sc->module_ctx == nullptr) return nullptr;
  const zyn::abi::TableRow *table = *static_cast<const zyn::abi::TableRow *const *>(sc->module_ctx);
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

// What differs between the two module generations: the interface facts, and
// whether it is the legacy one (whose SetValue answers 0 without a module
// context and whose random-seed entry takes no module context).
struct NewModuleTraits {
  static constexpr zyn::abi::Generation kGeneration = zyn::abi::kNewGeneration;
  static constexpr bool kLegacy = false;
};

struct LegacyModuleTraits {
  static constexpr zyn::abi::Generation kGeneration = zyn::abi::kLegacyGeneration;
  static constexpr bool kLegacy = true;
};

// ModuleStub<Traits> holds one generation's process-wide state. No function
// throws.
template <typename Traits>
class ModuleStub {
 public:
  // Load returns a new StubContext for the module found below directory, or
  // null; status receives the outcome.
  static StubContext *Load(StatusRecord *status, const char *directory) noexcept;
  // Attach returns the module's attach result, or -2.
  static int Attach(StubContext *sc, StatusRecord *status) noexcept;
  // SetValue forwards a value to the module: its result, 0 or 2.
  static int SetValue(StubContext *sc, StatusRecord *status, int id, const void *value) noexcept;
  // Cleanup releases sc and unloads the module with the last one: 1, 2 or -2.
  static int Cleanup(StubContext *sc, StatusRecord *status) noexcept;

 private:
  static bool CallEntrySymbol(StubContext *sc, StatusRecord *status, const char *directory);
  static bool TryCandidate(StubContext *sc, StatusRecord *status, const std::string &candidate);
  static bool Search(StubContext *sc, StatusRecord *status, const char *directory);

  struct State {
    void *handle = nullptr;
    bool loaded = false;
    std::mutex mutex;  // guards ref_count and the unload
    int ref_count = 0;
    StatusRecord last_failure{};
  };
  static State state_;
  static StatusRecord attach_failure_;
};

using NewStub = ModuleStub<NewModuleTraits>;
using LegacyStub = ModuleStub<LegacyModuleTraits>;

// The directories a load searches, in order. May throw std::bad_alloc.
std::vector<std::string> StubSearchCandidates(const char *directory);

// Appends text to the status description only while at least two of its
// bytes are still free.
void AppendStatusText(StatusRecord *status, const char *text);
