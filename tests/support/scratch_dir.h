// A fresh directory below /tmp that a test works in and removes afterwards.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Owns the directory: it exists from construction until the destructor deletes it with everything
// inside.
class ScratchDir {
 public:
  ScratchDir() {
    // A writable array, because mkdtemp replaces the X characters in place.
    char templ[] = "/tmp/zyn_test_XXXXXX";
    const char *made = mkdtemp(templ);
    // Resolving symbolic links lets the path match what the system reports as current directory.
    // An empty path marks a failed creation.
    path_ = made != nullptr ? std::filesystem::canonical(made).string() : std::string();
  }
  ~ScratchDir() {
    // Leaves the directory before deleting it, so the process is not left in a removed one.
    if (entered_) (void)!chdir(previous_.c_str());
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  // A copy would delete the same directory a second time.
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;

  // Enter makes the directory the current working directory until destruction.
  bool Enter() {
    // Saved before the change. Call Enter once: a second call would record the scratch directory
    // itself as the place to return to.
    previous_ = std::filesystem::current_path().string();
    entered_ = chdir(path_.c_str()) == 0;
    return entered_;
  }
  const std::string &path() const { return path_; }
  std::string File(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
  std::string previous_;
  bool entered_ = false;
};

inline void WriteFile(const std::string &name, const std::string &content) {
  std::ofstream(name, std::ios::binary) << content;
}

// Binary mode keeps any '\r' in the lines; a missing file gives an empty list.
inline std::vector<std::string> ReadLines(const std::string &name) {
  std::ifstream in(name, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline std::vector<uint8_t> ReadFileBytes(const std::string &path) {
  std::vector<uint8_t> bytes;
  FILE *f = fopen(path.c_str(), "rb");
  if (f == nullptr) return bytes;
  // An int, so that a 0xFF byte stays distinct from EOF.
  int c;
  while ((c = fgetc(f)) != EOF) bytes.push_back(static_cast<uint8_t>(c));
  fclose(f);
  return bytes;
}

inline void WriteFileBytes(const std::string &path, const std::vector<uint8_t> &bytes) {
  FILE *f = fopen(path.c_str(), "wb");
  if (f == nullptr) return;
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
}
