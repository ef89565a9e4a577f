// Every table entry of both module files is filled.
#include <dlfcn.h>

#include <string>

#include "module_fixture.h"
#include "zyn_module_abi.h"

namespace {

// The module file read directly: every table entry but the unused one is filled.
struct ModuleFile {
  const char *path;
  zyn::abi::Generation generation;
};

class Table : public testing::TestWithParam<ModuleFile> {};

TEST_P(Table, EveryEntryIsFilled) {
  const ModuleFile &m = GetParam();
  // RTLD_NOW binds the symbols at load, so an unresolved reference shows up here as a null handle.
  // RTLD_LOCAL keeps one module file's symbols out of the other's lookups.
  void *handle = dlopen(m.path, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  auto entry = reinterpret_cast<zyn::abi::EntryFunction>(dlsym(handle, m.generation.entry_symbol));
  ASSERT_NE(entry, nullptr);
  StatusRecord status{};
  void *mctx = entry(nullptr, &status, nullptr, nullptr, nullptr);
  ASSERT_NE(mctx, nullptr) << status.description;
  EXPECT_EQ(status.major, 0);
  // The context starts with a pointer to the table, so the table's address is read through one
  // dereference.
  const auto *table = *static_cast<const zyn::abi::TableRow *const *>(mctx);
  // last_entry is inclusive and comes from the generation, so each module file is walked to its
  // own end.
  for (int k = 0; k <= m.generation.last_entry; ++k) {
    if (k == zyn::abi::kEntryUnused) continue;
    const char *name = static_cast<const char *>(table[k].tag);
    // EXPECT lets the loop run on, so one run names every empty entry. A missing tag is replaced
    // by a text because a null char pointer must not be streamed.
    EXPECT_NE(table[k].fn, nullptr) << "entry " << k << " " << (name != nullptr ? name : "(no name)");
  }
  // Only the entry symbol is exported.
  EXPECT_EQ(dlsym(handle, "Mod_BN_add"), nullptr);
  // Cleanup is code inside the module, so it has to run before dlclose.
  auto cleanup = reinterpret_cast<int (*)(void *, StatusRecord *)>(table[zyn::abi::kEntryCleanup].fn);
  ASSERT_NE(cleanup, nullptr);
  cleanup(mctx, &status);
  EXPECT_EQ(status.major, 0);
  dlclose(handle);
}

INSTANTIATE_TEST_SUITE_P(Modules, Table,
                         testing::Values(ModuleFile{ZYN_NEW_MODULE_FILE, zyn::abi::kNewGeneration},
                                         ModuleFile{ZYN_LEGACY_MODULE_FILE, zyn::abi::kLegacyGeneration}),
                         [](const testing::TestParamInfo<ModuleFile> &info) {
                           return std::string(info.param.generation.number == 85 ? "New" : "Legacy");
                         });

}  // namespace
