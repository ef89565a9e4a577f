// Access to the recording fixture modules from tests.
#pragma once

#include <dlfcn.h>

#include <cstdint>
#include <string>

#include "pylzyns.h"
#include "zyn_module_abi.h"

struct FixtureRecord {
  int entry;
  int calls;
  int entry_calls;
  int null_dir_calls;
  char last_dir[4096];
  uint64_t args[13];
  void *module_ctx;
  int cleanups;
};

inline std::string FixtureDir(const std::string &variant) { return std::string(ZYN_FIXTURE_DIR) + "/" + variant; }

inline std::string FixtureFile(const std::string &variant, bool legacy) {
  const zyn::abi::Generation &generation = legacy ? zyn::abi::kLegacyGeneration : zyn::abi::kNewGeneration;
  return FixtureDir(variant) + generation.directory + generation.file;
}

// The record of a fixture module that is loaded now, or null when it is not.
inline FixtureRecord *LoadedRecord(const std::string &variant, bool legacy) {
  void *handle = dlopen(FixtureFile(variant, legacy).c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return nullptr;
  auto *record = static_cast<FixtureRecord *>(dlsym(handle, "fixture_record"));
  dlclose(handle);
  return record;
}

// A context on the fixture modules of one variant, attached in the given mode.
struct AttachedContext {
  StatusRecord status{};
  FacadeContext *zyn = nullptr;
  int attach = 0;
  AttachedContext(const std::string &variant, bool fips) {
    zyn = ZYN_Init(&status, FixtureDir(variant).c_str());
    ZYN_SetValue(zyn, &status, ZYN_FIPS_APPROVED_MODE, fips ? "on" : "off");
    attach = ZYN_Attach(zyn, &status);
  }
  ~AttachedContext() { ZYN_Cleanup(zyn, &status); }
  AttachedContext(const AttachedContext &) = delete;
  AttachedContext &operator=(const AttachedContext &) = delete;
};
