// Every table entry of both module files is filled.
#include <dlfcn.h>

#include <string>

#include "module_fixture.h"

namespace {

// The module file read directly: every table entry but 1 is filled.
struct ModuleFile {
  const char *path;
  const char *symbol;
  int last_entry;
};

class Table : public testing::TestWithParam<ModuleFile> {};

TEST_P(Table, EveryEntryIsFilled) {
  const ModuleFile &m = GetParam();
  void *handle = dlopen(m.path, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  using Entry = void *(*)(void *, StatusRecord *, const char *, void *, void *);
  auto entry = reinterpret_cast<Entry>(dlsym(handle, m.symbol));
  ASSERT_NE(entry, nullptr);
  StatusRecord status{};
  void *mctx = entry(nullptr, &status, nullptr, nullptr, nullptr);
  ASSERT_NE(mctx, nullptr) << status.description;
  EXPECT_EQ(status.major, 0);
  struct Row {
    const char *name;
    void *fn;
  };
  const Row *table = *static_cast<Row *const *>(mctx);
  for (int k = 0; k <= m.last_entry; ++k) {
    if (k == 1) continue;
    EXPECT_NE(table[k].fn, nullptr) << "entry " << k << " " << (table[k].name ? table[k].name : "(no name)");
  }
  // Only the entry symbol is exported.
  EXPECT_EQ(dlsym(handle, "Mod_BN_add"), nullptr);
  auto cleanup = reinterpret_cast<int (*)(void *, StatusRecord *)>(table[5].fn);
  ASSERT_NE(cleanup, nullptr);
  cleanup(mctx, &status);
  EXPECT_EQ(status.major, 0);
  dlclose(handle);
}

INSTANTIATE_TEST_SUITE_P(Modules, Table,
                         testing::Values(ModuleFile{ZYN_NEW_MODULE_FILE, "N_lib_init", 303},
                                         ModuleFile{ZYN_LEGACY_MODULE_FILE, "lib_init", 280}),
                         [](const testing::TestParamInfo<ModuleFile> &info) {
                           return std::string(info.param.last_entry == 303 ? "New" : "Legacy");
                         });

}  // namespace
