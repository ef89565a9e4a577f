// The interface between the library's module stubs and a crypto module: the
// entry symbol, the function table, the lifecycle entries, the value
// identifiers and the status record they fill. The stubs, the crypto modules,
// the test fixtures and the generated thunks all take these facts from here.
// Private to the build: not installed.
#pragma once

#include <cstdint>
#include <cstring>

#include "pylzyns.h"

// The entry symbols of the two generations, as identifiers for the modules
// that define them; the stubs look them up by the names in Generation.
#define ZYN_NEW_ENTRY_SYMBOL N_lib_init
#define ZYN_LEGACY_ENTRY_SYMBOL lib_init
#define ZYN_ABI_NAME(symbol) ZYN_ABI_NAME_TEXT(symbol)
#define ZYN_ABI_NAME_TEXT(symbol) #symbol

namespace zyn::abi {

// One 16-byte row of a module's function table. The module writes the
// entry's name into tag; the stub reads only fn.
struct TableRow {
  const void *tag;
  void *fn;
};
static_assert(sizeof(TableRow) == 16);

// The entry symbol: (unused, status, directory, unused, unused). It returns a
// new module context, or null with the reason in status. The first word of a
// module context points at the module's table.
using EntryFunction = void *(*)(void *, StatusRecord *, const char *, void *, void *);

// A module generation: where its file lies below the install directory, the
// symbol the stub calls and the last entry of its table.
struct Generation {
  const char *directory;  // below the install directory
  const char *file;       // below the generation's directory
  const char *entry_symbol;
  int last_entry;
  int number;  // what value kValueGeneration answers
  constexpr int EntryCount() const { return last_entry + 1; }
};
inline constexpr Generation kNewGeneration{"/N", "/zyn/zynlib/libzynlib085.so", ZYN_ABI_NAME(ZYN_NEW_ENTRY_SYMBOL), 303,
                                           85};
inline constexpr Generation kLegacyGeneration{"/C", "/zyn/zynlib/libzynlib084.so",
                                              ZYN_ABI_NAME(ZYN_LEGACY_ENTRY_SYMBOL), 280, 84};

// The lifecycle entries and the others that the stubs and the facade call by
// hand; the catalogue gives every entry its number.
enum LifecycleEntry : int {
  kEntryGetStatus = 0,    // (ctx, status)
  kEntryUnused = 1,       // always null
  kEntrySetValue = 2,     // (ctx, status, id, value)
  kEntryGetValue = 3,     // (ctx, status, id, buffer, length)
  kEntryAttach = 4,       // (ctx, status)
  kEntryCleanup = 5,      // (ctx, status): releases the context
  kEntrySelfTest = 6,     // (ctx, status)
  kEntryRandomSeed = 87,  // (ctx, status, length, buffer); the legacy module takes no ctx
};

// Integer value identifiers of the get-value entry (4-byte answers). The
// text identifiers are the public ZYN_FIPS_APPROVED_MODE, ZYN_VALUE_*.
enum IntegerValue : int {
  kValueGeneration = 8,   // 85 new module, 84 legacy module
  kValueFipsMode = 11,    // 1 when FIPS approved mode is on
  kValueEntryCount = 12,  // number of table entries
  kValueAttached = 15,    // 1 once attached
  kValueSelfTest = 16,    // last self-test: -1 never run, 0 failed, 1 passed
  kValueVersionMajor = 18,
  kValueVersionMinor = 19,
};

inline constexpr bool IsIntegerValue(int id) {
  switch (id) {
    case kValueGeneration:
    case kValueFipsMode:
    case kValueEntryCount:
    case kValueAttached:
    case kValueSelfTest:
    case kValueVersionMajor:
    case kValueVersionMinor: return true;
    default: return false;
  }
}

// Major codes of a StatusRecord.
enum StatusMajor : int32_t {
  kStatusOk = 0,
  kStatusWarning = 1,
  kStatusError = 2,
  kStatusSystemError = 4,  // the minor code is the errno value
  kStatusNotInitialized = -2,
};

// Minor codes that the stubs, the facade and the modules share.
enum StatusMinor : int32_t {
  kMinorNone = 0,
  kMinorTruncated = 8,
  kMinorBadSize = 9,  // a parameter too large or too small
  kMinorNotInitialized = 10,
  kMinorNoMemory = 15,
};

// FillStatus sets major, minor and the description (truncated to 255
// characters; the rest of the description is zeroed). A null status is left.
inline void FillStatus(StatusRecord *status, int32_t major, int32_t minor, const char *text) {
  if (status == nullptr) return;
  status->major = major;
  status->minor = minor;
  strncpy(status->description, text, sizeof(status->description) - 1);
  status->description[sizeof(status->description) - 1] = '\0';
}

}  // namespace zyn::abi
