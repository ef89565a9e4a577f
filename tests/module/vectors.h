// Reads the "name = value" blocks of a vector file in tests/data; blocks are
// separated by blank lines, lines starting with # are comments.
#pragma once

#include <fstream>
#include <map>
#include <string>
#include <vector>

using Vector = std::map<std::string, std::string>;

inline std::vector<Vector> LoadVectors(const std::string &file) {
  std::ifstream in(std::string(ZYN_TEST_DATA_DIR) + "/" + file);
  std::vector<Vector> blocks;
  Vector current;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] == '#') continue;
    size_t eq = line.find(" =");
    if (eq == std::string::npos) {
      if (!current.empty()) blocks.push_back(current);
      current.clear();
      continue;
    }
    std::string value = line.substr(eq + 2);
    if (!value.empty() && value[0] == ' ') value.erase(0, 1);
    current[line.substr(0, eq)] = value;
  }
  if (!current.empty()) blocks.push_back(current);
  return blocks;
}
