// The built library finds its own directory wherever it is loaded from.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "scratch_dir.h"

namespace fs = std::filesystem;

namespace {

using PathFunction = int (*)(char *, int);
constexpr char kLibraryName[] = "libpyl8zyns_64.so";

// The library opened from one path, with both exported names resolved.
struct LoadedLibrary {
  explicit LoadedLibrary(const std::string &file) {
    handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    // All three pointers stay null after a failed open. Returning here also matters because
    // glibc's dlsym treats a null handle as a search of the global scope.
    if (handle == nullptr) return;
    path8 = reinterpret_cast<PathFunction>(dlsym(handle, "pylzyns8_path"));
    path = reinterpret_cast<PathFunction>(dlsym(handle, "pylzyns_path"));
  }
  ~LoadedLibrary() {
    if (handle != nullptr) dlclose(handle);
  }
  void *handle = nullptr;
  PathFunction path8 = nullptr;
  PathFunction path = nullptr;
};

// canonical resolves symbolic links, so the result is the directory of the actual file.
std::string RealBuildDir() { return fs::canonical(ZYN_LIBRARY_FILE).parent_path().string(); }

// Where the test puts the library before loading it.
enum class Layout { kBuildTree, kFileSymlink, kCopyBelowDirSymlink };

struct LayoutCase {
  const char *name;
  Layout layout;
};

void PrintTo(const LayoutCase &c, std::ostream *os) { *os << c.name; }

class LoadedFromTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(LoadedFromTest, GivesTheRealDirectory) {
  ScratchDir dir;
  std::string load_path = ZYN_LIBRARY_FILE;
  std::string expected = RealBuildDir();
  switch (GetParam().layout) {
    case Layout::kBuildTree: break;
    // The link sits in a scratch directory, but expected stays the build directory, because the
    // library must report where the link's target lies.
    case Layout::kFileSymlink:
      fs::create_directories(dir.File("opt/p/lib64"));
      load_path = dir.File("opt/p/lib64/") + kLibraryName;
      fs::create_symlink(fs::canonical(ZYN_LIBRARY_FILE), load_path);
      break;
    // Here the file itself is a copy and a parent directory is the link. Loading through
    // link/lib64 must give real/p/lib64, not the path used for loading.
    case Layout::kCopyBelowDirSymlink:
      fs::create_directories(dir.File("real/p/lib64"));
      fs::copy_file(ZYN_LIBRARY_FILE, dir.File("real/p/lib64/") + kLibraryName);
      fs::create_symlink(dir.File("real/p"), dir.File("link"));
      load_path = dir.File("link/lib64/") + kLibraryName;
      expected = dir.File("real/p/lib64");
      break;
  }
  LoadedLibrary lib(load_path);
  ASSERT_NE(lib.handle, nullptr) << dlerror();
  ASSERT_NE(lib.path8, nullptr);
  ASSERT_NE(lib.path, nullptr);
  char buffer[4096];
  ASSERT_EQ(lib.path8(buffer, sizeof buffer), static_cast<int>(expected.size()));
  EXPECT_EQ(buffer, expected);
  char second[4096];
  ASSERT_EQ(lib.path(second, sizeof second), static_cast<int>(expected.size()));
  EXPECT_EQ(second, expected);
}

INSTANTIATE_TEST_SUITE_P(Layouts, LoadedFromTest,
                         ::testing::Values(LayoutCase{"BuildTree", Layout::kBuildTree},
                                           LayoutCase{"FileSymlink", Layout::kFileSymlink},
                                           LayoutCase{"CopyBelowDirSymlink", Layout::kCopyBelowDirSymlink}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(LoadedPathTest, BothNamesAreOneFunction) {
  LoadedLibrary lib(ZYN_LIBRARY_FILE);
  ASSERT_NE(lib.handle, nullptr) << dlerror();
  // Equal addresses show that the two names are aliases rather than two functions with the same
  // answers.
  EXPECT_EQ(lib.path8, lib.path);
}

// Buffer lengths and bad arguments give the same answer under both names.
TEST(LoadedPathTest, BufferLengthsAndBadArguments) {
  LoadedLibrary lib(ZYN_LIBRARY_FILE);
  ASSERT_NE(lib.handle, nullptr) << dlerror();
  const std::string dir = RealBuildDir();
  // Length 10 below must truncate, which needs a directory of at least 10 characters.
  ASSERT_GT(dir.size(), 9u);
  for (PathFunction f : {lib.path8, lib.path}) {
    char buffer[16];
    memset(buffer, 'x', sizeof buffer);
    // Length 10 holds 9 characters and the terminator at index 9, so index 10 keeps its x.
    EXPECT_EQ(f(buffer, 10), 9);
    EXPECT_EQ(std::string(buffer), dir.substr(0, 9));
    EXPECT_EQ(buffer[10], 'x');

    memset(buffer, 'x', sizeof buffer);
    // One byte holds only the terminator, so the result is 0 with an empty string; length 0 also
    // gives 0 but writes nothing.
    EXPECT_EQ(f(buffer, 1), 0);
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(buffer[1], 'x');

    memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(f(buffer, 0), 0);
    EXPECT_EQ(buffer[0], 'x');

    EXPECT_EQ(f(nullptr, 10), -1);
    EXPECT_EQ(f(buffer, -1), -1);
    EXPECT_EQ(buffer[0], 'x');
  }
}

TEST(LoadedPathTest, DisabledAutopathWithoutFallbackGivesNothing) {
  // An installed copy at this path could be found as the fallback, and the empty result could then
  // not be tested.
  if (fs::exists("/usr/local/tov/pyl8_64/lib64/libpyl8zyns_64.so")) GTEST_SKIP() << "fallback install exists";
  // Set before the library is opened, so that it is in place whenever the library reads it.
  setenv("ZYN_DISABLE_AUTOPATH", "", 1);
  LoadedLibrary lib(ZYN_LIBRARY_FILE);
  ASSERT_NE(lib.handle, nullptr) << dlerror();
  char buffer[64];
  memset(buffer, 'x', sizeof buffer);
  // Finding no directory is not reported like a bad argument: the result is 0 with an empty
  // string, not -1.
  EXPECT_EQ(lib.path8(buffer, sizeof buffer), 0);
  EXPECT_EQ(buffer[0], '\0');
}

}  // namespace
