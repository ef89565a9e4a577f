/*
 * Sorts the words after the command name into option values and positional arguments, looking each
 * option up in the caller's specs and stopping at the first error.
 */
#include "args.h"

namespace {

const OptionSpec *FindSpec(const std::vector<OptionSpec> &specs, const std::string &name) {
  for (const OptionSpec &spec : specs) {
    if (name == spec.name) return &spec;
  }
  return nullptr;
}

}  // namespace

bool Args::Parse(const std::vector<std::string> &argv, const std::vector<OptionSpec> &specs, std::string *error) {
  for (size_t i = 0; i < argv.size(); i++) {
    const std::string &arg = argv[i];
    // A lone "--" and words with a single dash count as positional.
    if (arg.rfind("--", 0) != 0 || arg == "--") {
      positional_.push_back(arg);
      continue;
    }
    size_t eq = arg.find('=');
    // In "--slot=1" eq is 6, so the name is the 4 characters from index 2.
    std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    const OptionSpec *spec = FindSpec(specs, name);
    if (spec == nullptr) {
      *error = "unknown option --" + name;
      return false;
    }
    if (spec->value == nullptr) {
      if (eq != std::string::npos) {
        *error = "--" + name + " takes no value";
        return false;
      }
      values_[name] = "";
    } else if (eq != std::string::npos) {
      values_[name] = arg.substr(eq + 1);
    } else if (i + 1 < argv.size()) {
      // The next word is taken as it stands, even if it begins with "--".
      values_[name] = argv[++i];
    } else {
      *error = "--" + name + " needs a value (" + spec->value + ")";
      return false;
    }
  }
  return true;
}

std::string Args::Get(const std::string &name, const std::string &fallback) const {
  auto it = values_.find(name);
  return it == values_.end() ? fallback : it->second;
}
